#pragma once
// One browser connection of the front end, served in its acceptor's thread (httpacceptor.h):
// reads requests in proxy form, takes in request bodies, answers CONNECT itself (unless it is
// intercepted), and hands every other request, with its body complete, to the request
// handling.

#include "answerwriter.h"
#include "httpsintercept.h"
#include "outputqueue.h"
#include "requestreader.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>

class QIODevice;
class QTcpSocket;
class QTimer;
namespace sorvel::tls { class ServerTlsStream; }

namespace sorvel::proxy {

class HttpAcceptor;
class HttpsInterceptor;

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
    bool awaitingAnswer() const { return answerDue(); }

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
    // The answer's first bytes: with "Connection: close" where the connection ends after it
    // (`last`, or the request did not keep it alive) and the browser would not know.
    QByteArray headed(QByteArray first, bool last = false);
    void pump();
    void halfClose();
    void finish(bool abortSocket);
    void abortConnection();

    QTcpSocket *m_socket = nullptr;
    // What requests are read from and answers written to: the socket, or inside an
    // intercepted tunnel the TLS stream over it.
    QIODevice *m_io = nullptr;
    QMetaObject::Connection m_plainReadyRead;
    QPointer<HttpAcceptor> m_acceptor;
    QTimer *m_graceTimer = nullptr;
    QTimer *m_spoolStall = nullptr; // runs while a spooled upload arrives
    void onSpoolStalled();
    RequestReader m_reader;

    // Where the connection is in its life. Reading: requests are read (one at a time).
    // AwaitingAnswer: a request handed over waits for its answer (the writer calls), of
    // which nothing has come yet; Answering: its first bytes have been queued.
    // Closing: the last answer is queued, input is dropped; once it has left, the sending
    // side is shut down (ShutDown) and the browser's close ends it (Closed, deleted later).
    enum class Phase { Reading, AwaitingAnswer, Answering, Closing, ShutDown, Closed };
    Phase m_phase = Phase::Reading;
    // A request handed over has not been answered to its end.
    bool answerDue() const { return m_phase == Phase::AwaitingAnswer || m_phase == Phase::Answering; }
    bool closing() const { return m_phase == Phase::Closing || m_phase == Phase::ShutDown; }
    bool closed() const { return m_phase == Phase::Closed; }

    OutputQueue m_output; // answers handed over and not yet given to the socket
    bool m_pumping = false;

    // Guards and back-pressure, beside the phase: each holds in more than one phase.
    int m_inWriter = 0;           // inside a writer call: aborted() waits until it returns
    bool m_drainWanted = false;   // writeBody said "no more now"; m_drained is called once it has gone
    std::function<void()> m_drained;
    bool m_resumeScheduled = false; // process() is posted to the event loop
    bool m_waitingForOutput = false; // reading waits until the queued answers have mostly gone

    // An intercepted CONNECT: the requests after it come through TLS from `m_tunnel`.
    std::shared_ptr<HttpsInterceptor> m_interceptor;
    QByteArray m_tunnel;      // "host:port" as the browser named it
    ConnectTarget m_tunnelTarget; // the same, parsed: requests inside name this origin only
    tls::ServerTlsStream *m_tls = nullptr; // the tunnel's TLS, from the CONNECT's answer on
    bool m_tlsUp = false;     // the handshake has completed
    bool m_tlsReported = false;
};

} // namespace sorvel::proxy
