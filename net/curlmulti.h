#pragma once
// Runs libcurl easy handles inside the Qt event loop of the calling thread, without a
// thread per transfer and without a nested event loop.

#include <QObject>
#include <QTimer>
#include <curl/curl.h>
#include <functional>
#include <unordered_map>
#include <vector>

namespace sorvel::net {

class CurlMulti : public QObject
{
    Q_OBJECT
public:
    using Done = std::function<void(CURLcode)>;

    // The driver of the calling thread, created on first use and kept for the thread's life.
    static CurlMulti &forThread();

    CurlMulti();
    ~CurlMulti() override;
    CurlMulti(const CurlMulti &) = delete;
    CurlMulti &operator=(const CurlMulti &) = delete;

    // Starts a transfer. `done` runs from the event loop (never inside a libcurl callback)
    // once the transfer ends; the handle then belongs to the caller again.
    void add(CURL *easy, Done done);

    // Cancels a transfer that has not finished; `done` is not called. Safe to call for a
    // handle that has already finished or was never added. Must not be called from inside
    // a libcurl callback.
    void remove(CURL *easy);

    int runningTransfers() const { return int(m_transfers.size()); }

    // For a driver whose transfers keep their connections: at most `perHost` connections to
    // one host and port (further transfers wait for one), `total` kept in all.
    void limitConnections(long perHost, long total);

    // Called with each socket of this driver's transfers as libcurl lets it go, before it is
    // closed (its number is not reused until then).
    void setSocketClosing(std::function<void(curl_socket_t)> closing) { m_closing = std::move(closing); }

private:
    struct Socket;
    static int socketCallback(CURL *easy, curl_socket_t fd, int what, void *userp, void *socketp);
    static int timerCallback(CURLM *multi, long timeoutMs, void *userp);
    // libcurl closes a finished transfer's connection before it reports the end; the close
    // (a FIN exchange, tens of microseconds) waits until the completion has run, so that the
    // answer it produces goes out first.
    static int closeSocketCallback(void *clientp, curl_socket_t fd);
    void closeDeferred();
    void act(curl_socket_t fd, int events);
    void drainMessages();
    void deliver(CURL *easy, quint64 serial, CURLcode rc);

    struct Transfer
    {
        Done done;
        quint64 serial = 0;
        bool running = true; // false once libcurl is done and its completion is due
    };

    // Rounds of libcurl's "at once" timeout run inside one act() before the timer takes over.
    static constexpr int DueNowRounds = 4;

    CURLM *m_multi = nullptr;
    QTimer m_timer;
    bool m_dueNow = false; // libcurl's last timeout was 0 ms
    quint64 m_nextSerial = 1;
    int m_depth = 0;  // inside curl_multi_socket_action
    int m_adding = 0; // inside add()
    std::unordered_map<CURL *, Transfer> m_transfers;
    std::vector<curl_socket_t> m_closeLater;
    std::function<void(curl_socket_t)> m_closing;
};

// The calling thread's libcurl share of TLS sessions: a later connection to a peer seen
// before by the same thread resumes its session, sparing most of a handshake. One share per
// thread, so it needs no lock; the thread's easy handles that are still alive keep it in use.
CURLSH *ThreadTlsSessionShare();

} // namespace sorvel::net
