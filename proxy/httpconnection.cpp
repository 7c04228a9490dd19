#include "httpconnection.h"

#include "eventguard.h"

#include "bytetext.h"
#include "closeline.h"
#include "httpacceptor.h"
#include "httpsintercept.h"
#include "ownanswer.h"
#include "platform.h"
#include "serverengine.h"
#include "tlsstream.h"

#include <QNetworkProxy>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>

namespace sorvel::proxy {

namespace {

// Bytes Qt may hold for a connection that is not being read (a request is being handled);
// beyond that the socket simply stops reading and the browser waits.
constexpr qint64 SocketReadBuffer = 1024 * 1024;
// The next request of a kept-alive connection is read once the answers before it have
// mostly been given to the socket, so a browser that does not read cannot pile them up.
constexpr qint64 MaxPendingOutput = 1024 * 1024;
// After our half-close the browser has this long to close its side.
constexpr int GraceMs = 10 * 1000;
// A spooled upload that brings no byte for this long ends: a slow sender must not hold a
// descriptor and a spool file for ever.
constexpr int SpoolStallMs = 60 * 1000;
QByteArray errorAnswer(QByteArrayView status)
{
    return common::ownanswer::build("HTTP/1.0 " + status.toByteArray(), "text/plain", status,
                            common::ownanswer::Framing::LengthAndClose);
}

// A POST body that could not be written to its spool (disk full, file too large, no
// temporary folder).
QByteArray spoolFailedAnswer(QByteArrayView reason)
{
    return common::ownanswer::build("HTTP/1.0 507 Insufficient Storage", "text/plain",
                            "507 Insufficient Storage: the upload could not be spooled (" + reason.toByteArray() + ")\n",
                            common::ownanswer::Framing::LengthAndClose);
}

} // namespace

TMyHttpConnection::TMyHttpConnection(QTcpSocket *socket, HttpAcceptor *acceptor)
    : QObject(acceptor), m_socket(socket), m_io(socket), m_acceptor(acceptor), m_interceptor(acceptor->m_interceptor)
{
    m_socket->setParent(this);
    m_socket->setProxy(QNetworkProxy::NoProxy);
    m_socket->setReadBufferSize(SocketReadBuffer);
    m_graceTimer = new QTimer(this);
    m_graceTimer->setSingleShot(true);
    m_graceTimer->setInterval(GraceMs);
    connect(m_graceTimer, &QTimer::timeout, this, [this] { finish(true); });
    m_spoolStall = new QTimer(this);
    m_spoolStall->setSingleShot(true);
    m_spoolStall->setInterval(SpoolStallMs);
    connect(m_spoolStall, &QTimer::timeout, this, [this] { guarded([this] { onSpoolStalled(); }); });
    m_plainReadyRead = connect(m_socket, &QTcpSocket::readyRead, this, [this] { guarded([this] { onReadyRead(); }); });
    connect(m_socket, &QTcpSocket::bytesWritten, this, [this] { guarded([this] { onBytesWritten(); }); });
    connect(m_socket, &QTcpSocket::disconnected, this, &TMyHttpConnection::onSocketGone);
    connect(m_socket, &QTcpSocket::stateChanged, this, [this](QAbstractSocket::SocketState s) {
        if (s == QAbstractSocket::UnconnectedState)
            onSocketGone();
    });
}

void TMyHttpConnection::start()
{
    // Bytes may have arrived with the connection itself; reading them now, not on the next
    // pass of the event loop, takes a pass off every request.
    process();
}

TMyHttpConnection::~TMyHttpConnection()
{
    m_socket->disconnect(this);
    if (m_tls)
        m_tls->disconnect(this);
    if (m_acceptor)
        if (m_acceptor->m_connections.remove(this) && m_acceptor->m_connections.isEmpty())
            emit m_acceptor->allClosed();
}

const TRequestRecord &TMyHttpConnection::request() const
{
    return m_reader.request();
}

void TMyHttpConnection::SendStream(QByteArray answer, bool mayKeepAlive)
{
    writeWhole(QByteArray(), std::move(answer), mayKeepAlive);
}

void TMyHttpConnection::SendStream(QByteArray head, QByteArray body, bool mayKeepAlive)
{
    writeWhole(std::move(head), std::move(body), mayKeepAlive);
}

void TMyHttpConnection::writeWhole(QByteArray head, QByteArray body, bool mayKeepAlive)
{
    if (!answerDue())
        return;
    // Known to be the connection's last answer: its first bytes say so.
    const bool last = !(m_reader.request().keepAlive && mayKeepAlive);
    if (!head.isEmpty())
        head = headed(std::move(head), last);
    else
        body = headed(std::move(body), last);
    writeHead(std::move(head));
    writeBody(std::move(body));
    end(mayKeepAlive);
}

// The first bytes of an answer begin with its head: where the connection is known to close
// after the answer, the head says so to a browser that would otherwise keep it.
QByteArray TMyHttpConnection::headed(QByteArray first, bool last)
{
    if (m_phase != Phase::AwaitingAnswer || first.isEmpty())
        return first;
    m_phase = Phase::Answering;
    const TRequestRecord &rq = m_reader.request();
    if ((last || !rq.keepAlive) && BrowserNeedsCloseLine(rq.version))
        return WithConnectionClose(std::move(first));
    return first;
}

void TMyHttpConnection::writeHead(QByteArray head)
{
    if (!answerDue() || head.isEmpty())
        return;
    head = headed(std::move(head));
    m_output.push(std::move(head));
}

bool TMyHttpConnection::writeBody(QByteArray piece)
{
    if (!answerDue())
        return false;
    if (!piece.isEmpty()) {
        piece = headed(std::move(piece));
        m_output.push(std::move(piece));
    }
    ++m_inWriter;
    pump();
    --m_inWriter;
    const bool more = !closed() && m_output.pending() <= MaxPendingOutput;
    m_drainWanted = !more && !closed();
    return more;
}

void TMyHttpConnection::end(bool mayKeepAlive)
{
    if (!answerDue())
        return;
    m_drainWanted = false;
    m_drained = nullptr;
    const bool keep = m_reader.request().keepAlive && mayKeepAlive;
    m_phase = keep ? Phase::Reading : Phase::Closing;
    pump();
    if (keep)
        scheduleResume();
}

void TMyHttpConnection::abort()
{
    if (!answerDue())
        return;
    m_phase = Phase::Closing; // ended by its own writer: nobody to tell
    finish(true);
}

void TMyHttpConnection::setDrainedHandler(std::function<void()> drained)
{
    m_drained = std::move(drained);
}

// Reading goes on from the event loop, never from inside the hand-over: the answer step
// still works on this request (it releases the POST body after SendStream).
void TMyHttpConnection::scheduleResume()
{
    if (m_resumeScheduled || closed())
        return;
    m_resumeScheduled = true;
    QMetaObject::invokeMethod(this, &TMyHttpConnection::resume, Qt::QueuedConnection);
}

void TMyHttpConnection::resume()
{
    m_resumeScheduled = false;
    guarded([this] { process(); });
}

// A handler of the socket's signals: an exception (an allocation failure above all) ends
// this connection, and never goes back into the event loop.
void TMyHttpConnection::guarded(const std::function<void()> &handler)
{
    try {
        handler();
    } catch (...) {
        common::ReportEndedByException(common::CurrentExceptionText());
        m_reader.dropInput();
        m_reader.takePostBody(); // released here
        m_output.clear();
        abortConnection();
    }
}

void TMyHttpConnection::onReadyRead()
{
    if (closed())
        return;
    if (closing()) {
        discardInput();
        return;
    }
    // While a request is being handled its successors stay in the socket's buffer.
    if (answerDue() || m_resumeScheduled)
        return;
    process();
}

void TMyHttpConnection::discardInput()
{
    m_io->skip(m_io->bytesAvailable());
    m_reader.dropInput();
}

void TMyHttpConnection::process()
{
    using Step = RequestReader::Step;
    // One request at a time: after a hand-over this returns, and reading goes on from the
    // event loop once the answer has been handed over.
    while (!closed() && !answerDue() && !m_resumeScheduled) {
        if (closing()) {
            discardInput();
            return;
        }
        if (m_output.pending() > MaxPendingOutput) {
            m_waitingForOutput = true;
            return;
        }
        switch (m_reader.next()) {
        case Step::NeedBytes:
            // The client waits for this before it sends its body.
            if (m_reader.takeContinueDue())
                enqueue("HTTP/1.1 100 Continue\r\n\r\n", false);
            if (!readMore())
                return;
            break;
        case Step::Request:
            answerRequest();
            break;
        case Step::Post:
            m_spoolStall->stop();
            HttpServer1PostDocument();
            break;
        case Step::BadRequest:
            answerAndClose(errorAnswer("400 Bad Request"));
            return;
        case Step::UnknownCoding:
            answerAndClose(errorAnswer("501 Not Implemented"));
            return;
        case Step::TooLarge:
            answerAndClose(errorAnswer("413 Request Entity Too Large"));
            return;
        case Step::HeaderTooLarge:
            answerAndClose(errorAnswer("431 Request Header Fields Too Large"));
            return;
        case Step::SpoolFailed:
            if (m_acceptor)
                emit m_acceptor->spoolFailed(m_reader.request().path, m_reader.spoolError());
            answerAndClose(spoolFailedAnswer(m_reader.spoolError()));
            return;
        }
    }
}

// Moves what the socket holds to where the reader wants it: skipped, straight into the POST
// body, or into the line input. False when the socket has nothing now.
bool TMyHttpConnection::readMore()
{
    if (const qint64 skip = m_reader.toSkip(); skip > 0) {
        const qint64 n = m_io->skip(std::min(skip, m_io->bytesAvailable()));
        if (n <= 0)
            return false;
        m_reader.skipped(n);
        return true;
    }
    if (m_reader.bodyWanted() > 0)
        return HttpServer1PostedData();
    const qint64 avail = m_io->bytesAvailable();
    if (avail <= 0)
        return false;
    char *space = m_reader.appendSpace(avail);
    const qint64 n = m_io->read(space, avail);
    m_reader.appended(n);
    return n > 0;
}

// A request other than POST, at the end of its header.
void TMyHttpConnection::answerRequest()
{
    const TRequestRecord &request = m_reader.request();
    const QByteArray &method = request.method;
    if (request.tunneled) {
        // Inside a tunnel only requests for its own origin are read; an upgrade (WebSocket)
        // or a nested CONNECT gets the answer of every method we do not serve.
        bool upgrade = false;
        for (const QByteArray &line : request.headers)
            upgrade = upgrade || common::bytetext::startsWithNoCase(line, "upgrade:");
        // Another origin's URL would be fetched under this tunnel's certificate and
        // connection: refused, as the request itself says it belongs elsewhere.
        if (!IsTunnelOrigin(request.path, m_tunnelTarget)) {
            if (m_acceptor)
                emit m_acceptor->foreignOrigin(method);
            answerAndClose(errorAnswer("400 Bad Request"));
            return;
        }
        if (upgrade || method == "CONNECT") {
            answerOwn(common::ownanswer::build(request.version + " 501 Unimplemented", "text/plain", "501 Unimplemented"),
                      !request.keepAlive);
            return;
        }
    } else if (method == "CONNECT" && m_interceptor) {
        interceptConnect();
        return;
    }
    if (method == "CONNECT") {
        const TRequestRecord &rq = m_reader.request();
        answerOwn(common::ownanswer::build(rq.version + " 501 Unimplemented", "text/plain", "501 Unimplemented"),
                  !rq.keepAlive);
        return;
    }
    // Every other method goes to the request handling, which serves the ones it knows and
    // answers the others (405) with its log line.
    HttpServer1GetDocument();
}

// CONNECT host:port while interception is on: "200 Connection established", then TLS as
// the server for that host, and the requests inside are read like any others.
void TMyHttpConnection::interceptConnect()
{
    const TRequestRecord &rq = m_reader.request();
    const QByteArray authority = rq.query.isEmpty() ? rq.path : rq.path + '?' + rq.query;
    const std::optional<ConnectTarget> target = ParseConnectTarget(authority);
    if (!target || m_tls) {
        answerAndClose(errorAnswer("400 Bad Request"));
        return;
    }
    m_tunnel = authority;
    m_tunnelTarget = *target;
    QString why;
    std::shared_ptr<const tls::ServerContext> context = m_interceptor->siteTls(target->host, why);
    if (!context) {
        m_tlsReported = true;
        if (m_acceptor)
            emit m_acceptor->tlsFailed(m_tunnel, why.toUtf8());
        answerAndClose(errorAnswer("502 Bad Gateway"));
        return;
    }
    // Bytes sent before our answer cannot be part of the handshake that follows it.
    if (m_reader.buffered() > 0 || m_socket->bytesAvailable() > 0) {
        answerAndClose(errorAnswer("400 Bad Request"));
        return;
    }
    m_reader.setOrigin(target->origin());
    // TLS sends an answer as several records: without this, each record after the first would
    // wait for the browser's delayed acknowledgement.
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    m_socket->write("HTTP/1.1 200 Connection established\r\n\r\n");
    m_socket->flush();
    // From here on requests come through TLS, with the site's context: the sessions of the
    // tunnels to the same host before this one can be resumed.
    m_tls = new tls::ServerTlsStream(m_socket, std::move(context), this);
    connect(m_tls, &tls::ServerTlsStream::encrypted, this, [this] { m_tlsUp = true; });
    connect(m_tls, &tls::ServerTlsStream::failed, this, &TMyHttpConnection::onTlsError);
    QObject::disconnect(m_plainReadyRead);
    connect(m_tls, &QIODevice::readyRead, this, [this] { guarded([this] { onReadyRead(); }); });
    m_io = m_tls;
    m_tls->start();
}

void TMyHttpConnection::onTlsError()
{
    if (m_tlsUp || m_tlsReported || closed())
        return;
    m_tlsReported = true;
    if (m_acceptor)
        emit m_acceptor->tlsFailed(m_tunnel, m_tls ? m_tls->errorString().toUtf8() : QByteArray("TLS failed"));
}

void TMyHttpConnection::dispatch()
{
    m_phase = Phase::AwaitingAnswer;
    if (m_acceptor)
        emit m_acceptor->requestReady(this);
}

void TMyHttpConnection::HttpServer1GetDocument()
{
    dispatch();
}

// A POST whose body is complete (postBody()).
void TMyHttpConnection::HttpServer1PostDocument()
{
    dispatch();
}

// Reads body bytes from the socket straight into the body buffer, never more than the
// declared length; false when the socket has none now.
bool TMyHttpConnection::HttpServer1PostedData()
{
    const qint64 avail = std::min(m_reader.bodyWanted(), m_io->bytesAvailable());
    if (avail <= 0)
        return false;
    char *space = m_reader.bodySpace(avail);
    const qint64 n = m_io->read(space, avail);
    m_reader.bodyReceived(n);
    if (n > 0 && m_reader.spool())
        m_spoolStall->start(); // progress: the full time again
    return n > 0;
}

// A spooled upload that has brought nothing for SpoolStallMs: 408, and the connection closes.
void TMyHttpConnection::onSpoolStalled()
{
    if (closed() || closing() || answerDue() || !m_reader.spool())
        return;
    if (m_acceptor)
        emit m_acceptor->spoolFailed(m_reader.request().path, "no progress in " + QByteArray::number(SpoolStallMs / 1000) + " s");
    answerAndClose(errorAnswer("408 Request Timeout"));
    m_reader.abandonSpool();
}

void TMyHttpConnection::answerOwn(QByteArray answer, bool close)
{
    enqueue(std::move(answer), close);
}

void TMyHttpConnection::answerAndClose(QByteArray answer)
{
    enqueue(std::move(answer), true);
    discardInput();
}

void TMyHttpConnection::enqueue(QByteArray answer, bool close)
{
    if (close) {
        if (!closing())
            m_phase = Phase::Closing;
        if (BrowserNeedsCloseLine(m_reader.request().version))
            answer = WithConnectionClose(std::move(answer));
    }
    m_output.push(std::move(answer));
    pump();
}

void TMyHttpConnection::onBytesWritten()
{
    pump();
}

// Gives the socket the next pieces of the answers while its own buffer runs low; once all
// has left, either half-closes or lets the next request be read.
void TMyHttpConnection::pump()
{
    // Flushing below reports bytesWritten at once, which calls back here: this loop
    // carries on instead.
    if (closed() || m_pumping)
        return;
    m_pumping = true;
    for (;;) {
        if (!m_output.giveTo(*m_io)) {
            m_pumping = false;
            return; // the socket has failed; its disconnect follows
        }
        // Straight to the system rather than on the next pass of the event loop, so that an
        // answer leaves as soon as it is handed over; what the system does not take yet
        // goes when the socket can take more (bytesWritten).
        const qint64 before = m_io->bytesToWrite();
        if (before == 0)
            break;
        m_socket->flush();
        if (closed())
            return; // the flush found the connection gone
        if (m_output.empty() || m_io->bytesToWrite() >= before)
            break;
    }
    m_pumping = false;
    if (m_waitingForOutput && m_output.pending() <= MaxPendingOutput) {
        m_waitingForOutput = false;
        scheduleResume();
    }
    if (m_drainWanted && m_output.pending() <= MaxPendingOutput) {
        m_drainWanted = false;
        if (m_drained)
            m_drained();
        if (closed())
            return;
    }
    if (m_output.empty() && m_phase == Phase::Closing && m_io->bytesToWrite() == 0)
        halfClose();
}

// Everything has reached the system: only the sending side is shut down, so the browser
// reads the whole answer and then the end; the connection closes when the browser closes.
void TMyHttpConnection::halfClose()
{
    m_phase = Phase::ShutDown;
    if (m_tls) {
        // TLS ends with its own close alert, then the sending side shuts down as below.
        m_tls->closeWrite();
        m_graceTimer->start();
        discardInput();
        return;
    }
    const qintptr fd = m_socket->socketDescriptor();
    if (fd >= 0)
        sorvel::platform::ShutdownWrite(fd);
    m_graceTimer->start();
    discardInput();
}

void TMyHttpConnection::onSocketGone()
{
    if (m_tls && !m_tlsUp && !m_tlsReported && !closed()) {
        m_tlsReported = true;
        if (m_acceptor)
            emit m_acceptor->tlsFailed(m_tunnel, "the browser closed the connection during the TLS handshake");
    }
    finish(false);
}

void TMyHttpConnection::abortConnection()
{
    finish(true);
}

void TMyHttpConnection::finish(bool abortSocket)
{
    if (closed())
        return;
    const bool wasAwaiting = answerDue();
    m_phase = Phase::Closed;
    m_graceTimer->stop();
    m_socket->disconnect(this);
    if (m_tls)
        m_tls->disconnect(this);
    if (abortSocket)
        m_socket->abort();
    m_output.clear();
    m_reader.dropInput();
    m_drained = nullptr;
    if (wasAwaiting) {
        // Posted before the deletion below, so it is delivered first.
        if (m_inWriter > 0)
            QMetaObject::invokeMethod(this, [this] { emit aborted(); }, Qt::QueuedConnection);
        else
            emit aborted();
    }
    deleteLater();
}

// The meta-object code of this file is compiled here, so that linking the front end does not
// pull in that of the other classes of the library.
#include "moc_httpconnection.cpp"

} // namespace sorvel::proxy
