#pragma once
// The request handling: route selection, envelope and header filter, upstream fetch and
// answer assembly, and the listening service.

#include "cipher.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QObject>
#include <QPointer>
#include <cstdint>
#include <memory>
#include <unordered_map>

class IRequestEnv;
class THttpCli;
class THttpServer;
class TMyHttpConnection;

enum RouteKind : std::int8_t {
    rkRelayGet = 0,
    rkRelayPost = 1,
    rkDirect = 2,
    rkBypassGet = 3,
    rkBypassPost = 4,
};

inline bool isRelayRoute(RouteKind r) { return r == rkRelayGet || r == rkRelayPost; }

class TSorvelEngine : public QObject
{
    Q_OBJECT
public:
    explicit TSorvelEngine(IRequestEnv &env, QObject *parent = nullptr);
    ~TSorvelEngine() override;

    // Listens on the port of the setting "Port" (repaired to 8080 when it does not convert);
    // raises when it cannot listen or the port lies outside 1..65535.
    void StartService();
    // Closes the listener and aborts every browser connection (their fetches end too).
    void StopService();
    // Ends every pending fetch as "Connection aborted on request".
    void AbortPendingFetches();

    qint32 FRequestNo = 1;

    THttpServer &HttpServer1();
    int pendingFetches() const;

    // Called by the front end for every GET and every complete POST.
    void HandleRequest(TMyHttpConnection *client);

    // The next number of the relay choice's pseudo-random generator (0..32767).
    int NextRandom();

private:
    struct Transaction;
    void answer404(TMyHttpConnection *client, const QByteArray &version);
    void startFetch(std::unique_ptr<Transaction> t, QByteArrayList headers);
    void finishFetch(Transaction *t);
    QByteArray readRelayAnswer(Transaction *t, const QByteArray &received);
    void HttpCli1DocBegin(THttpCli *sender);

    IRequestEnv &m_env;
    std::unique_ptr<THttpServer> m_server;
    std::unordered_map<Transaction *, std::unique_ptr<Transaction>> m_pending;
    std::uint32_t m_randNext = 1;
};

// Helpers of the request handling, exposed for tests.
namespace sorvel {
// The extension of a target text: from its last ".", "\\" or ":" when that is a ".", lower case.
QByteArray ExtensionOf(QByteArrayView target);
bool IsDirectExtension(QByteArrayView extension);
// The "Content-Length" of an answer's header, or -1.
qint64 DeclaredLength(QByteArrayView answer);
// Whether the browser can tell where an answer ends from its header alone.
bool AnswerEndIsKnown(QByteArrayView answer);
// Whether an answer's end is known and its body is as long as its "Content-Length" says
// (a length that does not convert is no promise kept). For an answer in one piece, and for
// a header (up to its empty line) with the size of the body that follows it.
bool AnswerIsWhole(QByteArrayView answer);
bool HeaderFitsBody(QByteArrayView head, qint64 bodySize);

// What a relay's answer body reads as.
struct RelayAnswer
{
    bool ok = false;  // deciphered: `text` is the plain answer for the browser
    QByteArray text;  // otherwise the relay's own text (its error page), or empty
};
// Reads a relay's answer body: normalised by lines (it ends at the first zero byte, every
// line end becomes CR LF), then the payload between its first two "|" is deciphered from
// the key position of its first byte.
RelayAnswer ReadRelayAnswer(QByteArrayView received, const TKeyTable &table = KeyTable);
} // namespace sorvel
