#pragma once
// The listening front end, in two halves: the listener (THttpServer), which only listens on
// 127.0.0.1 in the GUI thread, and the acceptor (HttpAcceptor), one in each worker thread,
// which takes connections from the listener's descriptor and serves them there. A connection
// reads requests in proxy form, takes in request bodies, answers CONNECT itself (unless it
// is intercepted), and hands every other request, with its body complete, to the request
// handling.

#include "answerwriter.h"
#include "outputqueue.h"
#include "httpsintercept.h"
#include "requestreader.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>

class QTcpServer;
class QTcpSocket;
class QTimer;
namespace sorvel::net { class SocketAcceptor; class AcceptGroup; }

namespace sorvel::proxy {

class HttpAcceptor;
class HttpsInterceptor;
class UploadSpool;

// Raised when the server cannot listen; the message says why.
class ESocketError : public std::runtime_error
{
public:
    explicit ESocketError(const std::string &message) : std::runtime_error(message) {}
};

// One browser connection, in the thread of its acceptor: reads one request at a time and
// takes its answer through the AnswerWriter interface. The socket stays inside.
class TMyHttpConnection : public QObject, public AnswerWriter
{
    Q_OBJECT
public:
    // Takes over `socket`; created by the acceptor for each accepted connection.
    TMyHttpConnection(QTcpSocket *socket, HttpAcceptor *acceptor);
    ~TMyHttpConnection() override;

    const TRequestRecord &request() const;

    // The body of the current POST: while it arrives, and once complete until the request's
    // transaction takes it (takePostBody), which then owns and releases it. The next POST
    // begins with a fresh one.
    const PostBody &postBody() const { return m_reader.postBody(); }
    PostBody takePostBody() { return m_reader.takePostBody(); }

    // The answer to the request handed over (see AnswerWriter). The next request on the
    // connection is read only after end(). Each does nothing when no request is waiting for
    // an answer (answered already, or the connection has closed). A writer call never calls
    // back into its caller: a connection that fails meanwhile reports aborted() afterwards.
    void writeHead(QByteArray head) override;
    bool writeBody(QByteArray piece) override;
    void end(bool mayKeepAlive) override;
    void writeWhole(QByteArray head, QByteArray body, bool mayKeepAlive) override;
    void abort() override;
    void setDrainedHandler(std::function<void()> drained) override;

    // Answer hand-over of a whole answer: sends `answer` byte for byte, then shuts down the
    // sending side unless keep-alive is on and `mayKeepAlive` is true.
    void SendStream(QByteArray answer, bool mayKeepAlive = true);
    // The same for an answer in two pieces (header and a large body), sent without joining
    // them, so that a large body is never copied.
    void SendStream(QByteArray head, QByteArray body, bool mayKeepAlive);

    // Whether a request handed to the request handling still waits for its answer.
    bool awaitingAnswer() const { return m_phase == Phase::AwaitingAnswer; }

signals:
    // The browser closed the connection, or the service aborted it, while a request handed
    // to the request handling had not been answered. The object is deleted later.
    void aborted();

private:
    friend class HttpAcceptor;
    void guarded(const std::function<void()> &handler);
    void onReadyRead();
    void onBytesWritten();
    void onSocketGone();
    // Called by the acceptor once the connection is registered.
    void start();
    void resume();
    void scheduleResume();
    void process();
    bool readMore();
    void discardInput();
    void dispatch();
    void answerRequest();
    void interceptConnect();
    void onTlsError();
    void HttpServer1GetDocument();
    void HttpServer1PostDocument();
    bool HttpServer1PostedData();
    void answerOwn(QByteArray answer, bool close);
    void answerAndClose(QByteArray answer);
    void enqueue(QByteArray answer, bool close);
    QByteArray headed(QByteArray first);
    void pump();
    void halfClose();
    void finish(bool abortSocket);
    void abortConnection();

    QTcpSocket *m_socket = nullptr;
    QPointer<HttpAcceptor> m_acceptor;
    QTimer *m_graceTimer = nullptr;
    QTimer *m_spoolStall = nullptr; // runs while a spooled upload arrives
    void onSpoolStalled();
    RequestReader m_reader;

    // Where the connection is in its life. Reading: requests are read (one at a time).
    // AwaitingAnswer: a request handed over waits for its answer (the writer calls).
    // Closing: the last answer is queued, input is dropped; once it has left, the sending
    // side is shut down (ShutDown) and the browser's close ends it (Closed, deleted later).
    enum class Phase { Reading, AwaitingAnswer, Closing, ShutDown, Closed };
    Phase m_phase = Phase::Reading;
    bool closing() const { return m_phase == Phase::Closing || m_phase == Phase::ShutDown; }
    bool closed() const { return m_phase == Phase::Closed; }

    OutputQueue m_output; // answers handed over and not yet given to the socket
    bool m_pumping = false;

    bool m_headPending = false;   // the answer's first bytes (its head) are still to come
    bool m_closeKnown = false;    // the answer is known to be the connection's last
    int m_inWriter = 0;           // inside a writer call: aborted() waits until it returns
    bool m_drainWanted = false;   // writeBody said "no more now"
    std::function<void()> m_drained;
    bool m_resumeScheduled = false;
    bool m_waitingForOutput = false;

    // An intercepted CONNECT: the requests after it come through TLS from `m_tunnel`.
    std::shared_ptr<HttpsInterceptor> m_interceptor;
    QByteArray m_tunnel;      // "host:port" as the browser named it
    ConnectTarget m_tunnelTarget; // the same, parsed: requests inside name this origin only
    bool m_tlsUp = false;     // the handshake has completed
    bool m_tlsReported = false;
};

// The listener: listens with the system's maximum backlog and never accepts by itself; the
// acceptors take its connections from its descriptor.
class THttpServer : public QObject
{
    Q_OBJECT
public:
    explicit THttpServer(QObject *parent = nullptr);
    ~THttpServer() override;

    // Listening address; 127.0.0.1 unless a test says otherwise.
    void setAddr(const QHostAddress &addr);
    // Stores the port; when listening and the port changes, listens anew at once (a new
    // descriptor: acceptors must stop watching the old one first).
    // Port 0 lets the system choose (tests only).
    void setPort(quint16 port);
    // The port actually listened on (the chosen one after port 0).
    quint16 serverPort() const;
    bool isListening() const;

    // Listens; nothing happens when already listening. Raises ESocketError when it cannot.
    void Start();
    // Closes the listener (the acceptors abort the connections they serve).
    void Stop();

    // The listening socket's descriptor, or -1 when not listening.
    qintptr listeningDescriptor() const;

private:
    void listenOrThrow();

    QTcpServer *m_listener = nullptr;
    QHostAddress m_addr{QHostAddress::LocalHost};
    quint16 m_port = 8080;
};

// The acceptor: takes connections from a listener's descriptor and serves them in the thread
// it lives in, which owns their sockets.
class HttpAcceptor : public QObject
{
    Q_OBJECT
public:
    explicit HttpAcceptor(QObject *parent = nullptr);
    ~HttpAcceptor() override; // closes its connections without aborted()

    // Takes connections from `listeningDescriptor` (see THttpServer::listeningDescriptor);
    // -1 stops taking them.
    void acceptFrom(qintptr listeningDescriptor);
    // Takes turns with the other acceptors of `group` (see net::AcceptGroup), from the next
    // acceptFrom() on.
    void setAcceptGroup(std::shared_ptr<net::AcceptGroup> group);
    // Stops taking connections, then aborts every open one.
    void Stop();

    // The browser connections that are open now.
    QList<TMyHttpConnection *> connections() const;

    // CONNECT is intercepted with TLS through `interceptor` for connections accepted from
    // now on; null: CONNECT gets the 501 of every other method.
    void setInterceptor(std::shared_ptr<HttpsInterceptor> interceptor);

signals:
    // A GET at the end of its header, or a POST whose body is complete.
    void requestReady(TMyHttpConnection *connection);
    // The TLS handshake of an intercepted CONNECT to `target` ("host:port") failed.
    void tlsFailed(const QByteArray &target, const QByteArray &reason);
    // The body of a POST to `path` could not be spooled; the browser got the error answer.
    void spoolFailed(const QByteArray &path, const QByteArray &reason);
    // A request inside an intercepted tunnel named another origin than the tunnel's; the
    // browser got 400 and the connection closes.
    void foreignOrigin(const QByteArray &method);
    // The last open browser connection of this acceptor has gone.
    void allClosed();

private:
    friend class TMyHttpConnection;
    void serve(QTcpSocket *socket);

    net::SocketAcceptor *m_accept = nullptr;
    QSet<TMyHttpConnection *> m_connections;
    std::shared_ptr<HttpsInterceptor> m_interceptor;
};

} // namespace sorvel::proxy
