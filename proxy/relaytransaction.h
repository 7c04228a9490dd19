#pragma once
// One browser request on its worker thread, from the moment its connection hands it over to
// its finish(): the one owner of its connection (guarded), its plan, its upstream client and
// its answer. Every end (answer sent, refusal, browser gone, fetches aborted, service
// stopped) goes through finish(), which runs once.

#include "answerassembly.h"
#include "answerstream.h"
#include "keptcall.h"
#include "postbody.h"
#include "relayhealth.h"
#include "routeplan.h"

#include <QByteArrayList>
#include <QObject>
#include <QPointer>
#include <memory>
#include <vector>

namespace sorvel::net { class CurlMulti; }

namespace sorvel::proxy {

namespace relayhealth {
class TRelayHealth;
}
class THttpCli;
class TMyHttpConnection;
class UploadSource;

// What a transaction needs of the worker thread it lives in.
class TransactionHost
{
public:
    virtual net::CurlMulti &multi() = 0;
    // With kept connections: the thread that runs this call on its share of the connections
    // of `key` (relay URL or origin, with its proxy, CA file and credentials; they never
    // serve another key), one of the key's few owners, and the way back to this thread.
    // `oneOwner`: the key's calls share one multiplexed connection, so one thread owns it.
    struct KeptRoute
    {
        KeptOwner *owner = nullptr;
        PostFn toHere;
        // Set when this thread is the owner: the key's driver, to run the call on directly.
        std::shared_ptr<net::CurlMulti> here;
        int connections = 0;      // the owner's share of the key's connections
        KeptLoads::Ticket ticket; // counts the call at its owner while the fetch runs
    };
    virtual KeptRoute keptRoute(const QByteArray &key, bool oneOwner) = 0;
    // A fetch has gone upstream, or an answer has gone to the browser: hints for the
    // thread's wake policy.
    virtual void fetchStarted() = 0;
    virtual void answered() = 0;
    // The transaction `id` has finished: the host destroys it and, when `report`, hands
    // `lines` to the log.
    virtual void transactionEnded(quint64 id, QByteArrayList lines, bool report) = 0;
    // Lines of a request that goes on (a relay that could not be reached, and the next one).
    virtual void logLines(QByteArrayList lines) { Q_UNUSED(lines); }
    // The relay URLs' cool-downs, told of every drawn relay's outcome; none: no failover.
    virtual relayhealth::TRelayHealth *relayHealth() { return nullptr; }
    // True the first time in the run that `what` is noted (from any thread): for lines
    // written once per relay URL.
    virtual bool firstNote(const QByteArray &what) { Q_UNUSED(what); return true; }

protected:
    ~TransactionHost() = default;
};

class RelayTransaction : public QObject
{
public:
    // Takes the request `connection` has just handed over.
    RelayTransaction(quint64 id, TMyHttpConnection *connection, TransactionHost &host);
    ~RelayTransaction() override; // ends a pending fetch silently

    quint64 id() const { return m_id; }
    bool fetching() const { return m_cli != nullptr || m_measuring; }

    // The plan from the GUI thread: refuses, or starts the fetch.
    void start(RoutePlan plan);
    // Ends the pending fetch as "Connection aborted on request"; the browser still gets the
    // answer that outcome makes.
    void abortFetch();

private:
    void fetch(const QByteArray &url);
    // The client's Abort and Resume, wherever its call runs.
    void abortUpstream();
    void resumeUpstream();
    void onFetchDone();
    FetchOutcome outcome();
    bool failOver(const FetchOutcome &outcome);
    // Tells the cool-downs what this fetch showed of its relay (when the plan draws relays);
    // the effect reported, Effect::None otherwise.
    relayhealth::Effect reportHealth(bool relayAnswer, bool aborted, bool refusedMethod);
    void onBrowserGone();
    void answer(const BrowserAnswer &answer);
    bool onBodyPiece(THttpCli &cli, QByteArrayView piece);
    void startStreaming();
    void writeStreamed(QByteArray bytes);
    void endStream(bool aborted);
    // The direct answer's head is refused (see answerhead): the transfer has been stopped;
    // the browser gets the error answer.
    void refuseHead();
    void finish(QByteArrayList lines);
    // Lines of a relay answer that came whole without its key check (once per relay URL).
    void noteUnchecked(QByteArrayList &lines);
    bool refusedMethod(const FetchOutcome &o) const;

    quint64 m_id;
    TransactionHost &m_host;
    QPointer<TMyHttpConnection> m_conn;
    bool m_planned = false;
    RoutePlan m_plan;
    std::shared_ptr<net::CurlMulti> m_keptHere; // outlives m_cli when it runs on it
    std::unique_ptr<THttpCli> m_cli;
    // With kept connections, m_cli's call runs in the thread that owns them, through this.
    std::unique_ptr<KeptCall> m_kept;
    KeptLoads::Ticket m_keptTicket; // the fetch as its owner's load
    PostBody m_postBody; // the browser's POST body, taken from the connection; released in finish()
    std::shared_ptr<UploadSource> m_upload; // the body of every fetch, when it was spooled
    bool m_measuring = false; // its length is being counted: the fetch starts after that
    // An answer too large to hold goes to the browser as it arrives.
    std::unique_ptr<AnswerStream> m_stream;
    bool m_streamPlainHttp = false; // a streamed relay answer: its plain text began as an HTTP answer
    // Relay routes: the one reading of the relay's body while it is held, for the receive
    // stream it fills (its plain answer, or the relay's own text).
    std::unique_ptr<RelayAnswerReader> m_relayReader;
    const QByteArray *m_readerFor = nullptr;
    qint64 m_relayReceived = 0;
    bool m_waitDrain = false;
    bool m_headChecked = false;
    QByteArrayList m_refusedHead;
    std::vector<bool> m_triedRelays;
    bool m_finished = false;
};

} // namespace sorvel::proxy
