#pragma once
// The request handling: route selection, envelope and header filter, upstream fetch and
// answer assembly, and the listening service.

#include <QObject>
#include <QPointer>
#include <cstdint>
#include <memory>

class IRequestEnv;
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

private:
    struct Transaction;
    void finishFetch(Transaction *t);
    void dropTransaction(Transaction *t);

    IRequestEnv &m_env;
    std::unique_ptr<THttpServer> m_server;
    std::vector<std::unique_ptr<Transaction>> m_pending;
    std::uint32_t m_randNext = 1;
};
