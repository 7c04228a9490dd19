#include "curlmulti.h"

#include "platform.h"

#include <QSocketNotifier>
#include <QThreadStorage>

#include <utility>
#include <vector>

namespace sorvel::net {

// One per socket that libcurl asks us to watch; both notifiers follow libcurl's `what`
// on every call, and both are disabled before deletion so that a reused descriptor
// number registers afresh.
struct CurlMulti::Socket
{
    QSocketNotifier read;
    QSocketNotifier write;
    Socket(curl_socket_t fd, CurlMulti *owner)
        : read(fd, QSocketNotifier::Read), write(fd, QSocketNotifier::Write)
    {
        read.setEnabled(false);
        write.setEnabled(false);
        QObject::connect(&read, &QSocketNotifier::activated, owner,
                         [owner, fd] { owner->act(fd, CURL_CSELECT_IN); });
        QObject::connect(&write, &QSocketNotifier::activated, owner,
                         [owner, fd] { owner->act(fd, CURL_CSELECT_OUT); });
    }
    ~Socket()
    {
        read.setEnabled(false);
        write.setEnabled(false);
    }
};

CurlMulti &CurlMulti::forThread()
{
    static QThreadStorage<CurlMulti *> storage;
    if (!storage.hasLocalData())
        storage.setLocalData(new CurlMulti);
    return *storage.localData();
}

CurlMulti::CurlMulti()
{
    static const bool initialised = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    Q_UNUSED(initialised);
    m_multi = curl_multi_init();
    curl_multi_setopt(m_multi, CURLMOPT_SOCKETFUNCTION, &CurlMulti::socketCallback);
    curl_multi_setopt(m_multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(m_multi, CURLMOPT_TIMERFUNCTION, &CurlMulti::timerCallback);
    curl_multi_setopt(m_multi, CURLMOPT_TIMERDATA, this);
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, [this] { act(CURL_SOCKET_TIMEOUT, 0); });
}

CurlMulti::~CurlMulti()
{
    // Remove the handles and clean up while the socket structs can still be released by
    // the callbacks that cleanup may raise.
    for (auto &[easy, transfer] : m_transfers)
        if (transfer.running)
            curl_multi_remove_handle(m_multi, easy);
    m_transfers.clear();
    curl_multi_cleanup(m_multi);
    closeDeferred();
}

void CurlMulti::limitConnections(long perHost, long total)
{
    curl_multi_setopt(m_multi, CURLMOPT_MAX_HOST_CONNECTIONS, perHost);
    curl_multi_setopt(m_multi, CURLMOPT_MAXCONNECTS, total);
}

void CurlMulti::add(CURL *easy, Done done)
{
    const quint64 serial = m_nextSerial++;
    m_transfers[easy] = Transfer{std::move(done), serial, true};
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &CurlMulti::closeSocketCallback);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    if (curl_multi_add_handle(m_multi, easy) != CURLM_OK) {
        // Report through the normal path so the caller never sees a synchronous completion.
        m_transfers[easy].running = false;
        QMetaObject::invokeMethod(this, [this, easy, serial] { deliver(easy, serial, CURLE_FAILED_INIT); },
                                  Qt::QueuedConnection);
        return;
    }
    // Start connecting now instead of on the next pass of the event loop (libcurl has just
    // asked for a 0 ms timeout); not from inside libcurl, which must not be re-entered.
    if (m_depth == 0) {
        ++m_adding;
        act(CURL_SOCKET_TIMEOUT, 0);
        --m_adding;
    }
}

void CurlMulti::remove(CURL *easy)
{
    auto it = m_transfers.find(easy);
    if (it == m_transfers.end())
        return;
    const bool running = it->second.running;
    m_transfers.erase(it);
    if (running) {
        curl_multi_remove_handle(m_multi, easy);
        closeDeferred();
    }
}

int CurlMulti::closeSocketCallback(void *clientp, curl_socket_t fd)
{
    auto *self = static_cast<CurlMulti *>(clientp);
    if (self->m_closing)
        self->m_closing(fd);
    self->m_closeLater.push_back(fd);
    return 0;
}

void CurlMulti::closeDeferred()
{
    for (const curl_socket_t fd : std::exchange(m_closeLater, {}))
        sorvel::platform::CloseSocket(fd);
}

int CurlMulti::socketCallback(CURL *, curl_socket_t fd, int what, void *userp, void *socketp)
{
    auto *self = static_cast<CurlMulti *>(userp);
    auto *sock = static_cast<Socket *>(socketp);
    if (what == CURL_POLL_REMOVE) {
        if (!sock)
            return 0;
        curl_multi_assign(self->m_multi, fd, nullptr);
        delete sock;
        return 0;
    }
    if (!sock) {
        sock = new Socket(fd, self);
        curl_multi_assign(self->m_multi, fd, sock);
    }
    sock->read.setEnabled(what & CURL_POLL_IN);
    sock->write.setEnabled(what & CURL_POLL_OUT);
    return 0;
}

int CurlMulti::timerCallback(CURLM *, long timeoutMs, void *userp)
{
    auto *self = static_cast<CurlMulti *>(userp);
    self->m_dueNow = timeoutMs == 0;
    if (timeoutMs < 0)
        self->m_timer.stop();
    else
        self->m_timer.start(int(timeoutMs)); // 0 ms still waits for the next loop pass
    return 0;
}

void CurlMulti::act(curl_socket_t fd, int events)
{
    int running = 0;
    m_dueNow = false;
    ++m_depth;
    curl_multi_socket_action(m_multi, fd, events, &running);
    --m_depth;
    drainMessages();
    closeDeferred();
    // libcurl asks for a 0 ms timeout when a transfer can go on at once, above all when a
    // kept connection has just been given back and a transfer waits for it. Going on now
    // keeps that connection busy; through the timer it would idle for a whole pass of the
    // event loop, behind every other socket of this thread. A few rounds at most, so that
    // a driver that keeps asking still lets the loop run.
    for (int round = 0; round < DueNowRounds && m_dueNow && m_depth == 0; ++round) {
        m_dueNow = false;
        m_timer.stop();
        ++m_depth;
        curl_multi_socket_action(m_multi, CURL_SOCKET_TIMEOUT, 0, &running);
        --m_depth;
        drainMessages();
        closeDeferred();
    }
}

void CurlMulti::drainMessages()
{
    struct Ended
    {
        CURL *easy;
        quint64 serial;
        CURLcode rc;
    };
    std::vector<Ended> ended;
    int left = 0;
    while (CURLMsg *msg = curl_multi_info_read(m_multi, &left)) {
        if (msg->msg != CURLMSG_DONE)
            continue;
        CURL *easy = msg->easy_handle;
        const CURLcode rc = msg->data.result; // copied before the handle is removed
        curl_multi_remove_handle(m_multi, easy);
        auto it = m_transfers.find(easy);
        if (it == m_transfers.end())
            continue;
        it->second.running = false;
        ended.push_back({easy, it->second.serial, rc});
    }
    // Completion runs outside libcurl, since the callback may start or cancel transfers, and
    // never inside add(), whose caller must not see its transfer end before add() returns.
    // Otherwise it runs now: a pass of the event loop later would add to every fetch's time.
    // deliver() skips a transfer that an earlier callback cancelled.
    for (const Ended &e : ended) {
        if (m_adding > 0)
            QMetaObject::invokeMethod(this, [this, e] { deliver(e.easy, e.serial, e.rc); }, Qt::QueuedConnection);
        else
            deliver(e.easy, e.serial, e.rc);
    }
}

void CurlMulti::deliver(CURL *easy, quint64 serial, CURLcode rc)
{
    // A transfer cancelled (or its handle reused) after completion was queued is skipped.
    auto it = m_transfers.find(easy);
    if (it == m_transfers.end() || it->second.serial != serial || it->second.running)
        return;
    Done done = std::move(it->second.done);
    m_transfers.erase(it);
    if (done)
        done(rc);
}

CURLSH *ThreadTlsSessionShare()
{
    struct Share
    {
        CURLSH *h = curl_share_init();
        Share() { curl_share_setopt(h, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION); }
        ~Share() { curl_share_cleanup(h); }
    };
    static thread_local Share share;
    return share.h;
}

} // namespace sorvel::net
