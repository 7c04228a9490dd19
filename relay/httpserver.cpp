#include "httpserver.h"

#include "bytetext.h"

#include <QFile>
#include <QNetworkProxy>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

namespace {

// Qt copies what it is given into its write buffer; feeding it in pieces keeps a large
// answer from existing twice in memory.
constexpr qint64 kWriteChunk = 256 * 1024;
// Bytes Qt may hold for a connection that is not being read (a request is being handled);
// beyond that the socket simply stops reading and the browser waits.
constexpr qint64 kSocketReadBuffer = 1024 * 1024;
// A request line plus header lines beyond this is refused: it cannot be a browser's request.
constexpr qint64 kMaxHeaderCost = 16 * 1024 * 1024;
// Charged per header line on top of its bytes, so that a flood of tiny lines is bounded by
// the memory the list of lines really takes.
constexpr qint64 kHeaderLineCharge = 32;
// The next request of a kept-alive connection is read once the answers before it have
// mostly been given to the socket, so a browser that does not read cannot pile them up.
constexpr qint64 kMaxPendingOutput = 1024 * 1024;
// After our half-close the browser has this long to close its side.
constexpr int kGraceMs = 10 * 1000;
// First capacity of a POST body buffer; it then grows with the bytes that arrive, never
// with the declared length alone.
constexpr qint64 kFirstBodyCapacity = 64 * 1024;

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

QByteArrayView skipLeadingBlanks(QByteArrayView v)
{
    qsizetype i = 0;
    while (i < v.size() && isBlank(v[i]))
        ++i;
    return v.sliced(i);
}

QByteArrayView trimTrailingBlanks(QByteArrayView v)
{
    qsizetype n = v.size();
    while (n > 0 && isBlank(v[n - 1]))
        --n;
    return v.first(n);
}

// The value of a header line whose name (given with its colon) matches, ignoring case;
// false when the line is another header.
bool headerValue(QByteArrayView line, QByteArrayView nameColon, QByteArrayView &value)
{
    if (!bytetext::startsWithNoCase(line, nameColon))
        return false;
    value = trimTrailingBlanks(skipLeadingBlanks(line.sliced(nameColon.size())));
    return true;
}

// A decimal integer with an optional sign; 0 when the text is not one or is negative.
// Values too large for 64 bits are held at the largest value.
qint64 declaredLengthOf(QByteArrayView v)
{
    bool negative = false;
    if (!v.isEmpty() && (v[0] == '+' || v[0] == '-')) {
        negative = v[0] == '-';
        v = v.sliced(1);
    }
    if (v.isEmpty())
        return 0;
    qint64 value = 0;
    for (char c : v) {
        if (c < '0' || c > '9')
            return 0;
        const int d = c - '0';
        if (value > (std::numeric_limits<qint64>::max() - d) / 10)
            value = std::numeric_limits<qint64>::max();
        else
            value = value * 10 + d;
    }
    return negative ? 0 : value;
}

QByteArray plainAnswer(QByteArrayView statusLine, QByteArrayView contentType, QByteArrayView body,
                       bool connectionClose)
{
    QByteArray a;
    a.reserve(statusLine.size() + body.size() + 96);
    a += statusLine;
    a += "\r\nContent-Type: ";
    a += contentType;
    a += "\r\nContent-Length: ";
    a += QByteArray::number(body.size());
    if (connectionClose)
        a += "\r\nConnection: close";
    a += "\r\n\r\n";
    a += body;
    return a;
}

QByteArray errorAnswer(QByteArrayView status)
{
    return plainAnswer(QByteArray("HTTP/1.0 ") + status.toByteArray(), "text/plain", status, true);
}

int systemListenBacklog()
{
    QFile f(QStringLiteral("/proc/sys/net/core/somaxconn"));
    if (f.open(QIODevice::ReadOnly)) {
        bool ok = false;
        const int n = f.readAll().trimmed().toInt(&ok);
        if (ok && n > 0)
            return n;
    }
    return SOMAXCONN;
}

const QByteArray kHeadPage =
    "<html><head><title>404 Not Found</title></head>"
    "<body><h1>404 Not Found</h1><p>This proxy does not answer HEAD requests.</p></body></html>";

} // namespace

// ---------------------------------------------------------------------------------------
// TMyHttpConnection

TMyHttpConnection::TMyHttpConnection(QTcpSocket *socket, THttpServer *server)
    : QObject(server), m_socket(socket), m_server(server)
{
    m_socket->setParent(this);
    m_socket->setProxy(QNetworkProxy::NoProxy);
    m_socket->setReadBufferSize(kSocketReadBuffer);
    m_graceTimer = new QTimer(this);
    m_graceTimer->setSingleShot(true);
    m_graceTimer->setInterval(kGraceMs);
    connect(m_graceTimer, &QTimer::timeout, this, [this] { finish(true); });
    connect(m_socket, &QTcpSocket::readyRead, this, &TMyHttpConnection::onReadyRead);
    connect(m_socket, &QTcpSocket::bytesWritten, this, &TMyHttpConnection::onBytesWritten);
    connect(m_socket, &QTcpSocket::disconnected, this, &TMyHttpConnection::onSocketGone);
    connect(m_socket, &QTcpSocket::stateChanged, this, [this](QAbstractSocket::SocketState s) {
        if (s == QAbstractSocket::UnconnectedState)
            onSocketGone();
    });
    // Bytes may have arrived with the connection itself.
    scheduleResume();
}

TMyHttpConnection::~TMyHttpConnection()
{
    m_socket->disconnect(this);
    if (m_server)
        m_server->m_connections.remove(this);
}

const TRequestRecord &TMyHttpConnection::request() const
{
    return m_request;
}

void TMyHttpConnection::ReleasePostBuf()
{
    FPostBuf = QByteArray();
    FPostLen = 0;
}

void TMyHttpConnection::SendStream(QByteArray answer, bool mayKeepAlive)
{
    SendStream(QByteArray(), std::move(answer), mayKeepAlive);
}

void TMyHttpConnection::SendStream(QByteArray head, QByteArray body, bool mayKeepAlive)
{
    if (m_closed || !m_awaitingAnswer)
        return;
    m_awaitingAnswer = false;
    const bool keep = m_request.keepAlive && mayKeepAlive;
    if (!head.isEmpty()) {
        m_outPending += head.size();
        m_out.push_back(std::move(head));
    }
    enqueue(std::move(body), !keep);
    if (keep)
        scheduleResume();
}

// Reading goes on from the event loop, never from inside the hand-over: the answer step
// still works on this request (it releases the POST body after SendStream).
void TMyHttpConnection::scheduleResume()
{
    if (m_resumeScheduled || m_closed)
        return;
    m_resumeScheduled = true;
    QMetaObject::invokeMethod(this, &TMyHttpConnection::resume, Qt::QueuedConnection);
}

void TMyHttpConnection::resume()
{
    m_resumeScheduled = false;
    process();
}

void TMyHttpConnection::onReadyRead()
{
    if (m_closed)
        return;
    if (m_state == State::Closing) {
        discardInput();
        return;
    }
    // While a request is being handled its successors stay in the socket's buffer.
    if (m_awaitingAnswer || m_resumeScheduled)
        return;
    process();
}

void TMyHttpConnection::discardInput()
{
    m_socket->skip(m_socket->bytesAvailable());
    m_in = QByteArray();
    m_inPos = m_scanFrom = 0;
}

void TMyHttpConnection::process()
{
    // One request at a time: after a hand-over this returns, and reading goes on from the
    // event loop once the answer has been handed over.
    while (!m_closed && !m_awaitingAnswer && !m_resumeScheduled) {
        if (m_state == State::Closing) {
            discardInput();
            return;
        }
        if (m_outPending > kMaxPendingOutput) {
            m_waitingForOutput = true;
            return;
        }
        if (m_discard > 0) {
            const qint64 fromBuffer = std::min<qint64>(m_discard, m_in.size() - m_inPos);
            m_inPos += fromBuffer;
            m_scanFrom = m_inPos;
            m_discard -= fromBuffer;
            if (m_discard > 0)
                m_discard -= m_socket->skip(std::min(m_discard, m_socket->bytesAvailable()));
            if (m_discard > 0)
                return;
        }
        if (m_state == State::Body) {
            HttpServer1PostedData();
            if (m_state == State::Body)
                return; // waiting for the rest of the body
            continue;   // handed over (or refused)
        }
        QByteArrayView line;
        if (!takeLine(line))
            return;
        if (m_state == State::RequestLine)
            handleRequestLine(line);
        else
            handleHeaderLine(line);
    }
}

// Next line of the input without its line end; false when no full line is there yet.
bool TMyHttpConnection::takeLine(QByteArrayView &line)
{
    for (;;) {
        const qsizetype lf = bytetext::findSeparator(m_in, '\n', m_scanFrom);
        if (lf >= 0) {
            qsizetype end = lf;
            if (end > m_inPos && m_in[end - 1] == '\r')
                --end;
            line = QByteArrayView(m_in.constData() + m_inPos, end - m_inPos);
            if (m_state == State::Header)
                m_headerCost += lf + 1 - m_inPos + kHeaderLineCharge;
            m_inPos = lf + 1;
            m_scanFrom = m_inPos;
            return true;
        }
        m_scanFrom = m_in.size();
        const qint64 cost = (m_state == State::Header ? m_headerCost : 0) + (m_in.size() - m_inPos);
        if (cost > kMaxHeaderCost) {
            answerAndClose(errorAnswer("400 Bad Request"));
            return false;
        }
        const qint64 avail = m_socket->bytesAvailable();
        if (avail <= 0)
            return false;
        compactInput();
        const qsizetype old = m_in.size();
        m_in.resize(old + avail);
        const qint64 n = m_socket->read(m_in.data() + old, avail);
        m_in.resize(old + std::max<qint64>(n, 0));
        if (n <= 0)
            return false;
    }
}

void TMyHttpConnection::compactInput()
{
    if (m_inPos == 0)
        return;
    if (m_inPos >= m_in.size()) {
        m_in.clear();
    } else {
        m_in.remove(0, m_inPos);
    }
    m_scanFrom -= m_inPos;
    m_inPos = 0;
}

void TMyHttpConnection::handleRequestLine(QByteArrayView line)
{
    // Empty lines before a request (such as the line end some browsers send after a POST
    // body) are skipped.
    if (line.isEmpty())
        return;

    QByteArrayView tokens[3];
    int count = 0;
    qsizetype i = 0;
    while (i < line.size() && count < 3) {
        while (i < line.size() && isBlank(line[i]))
            ++i;
        const qsizetype start = i;
        while (i < line.size() && !isBlank(line[i]))
            ++i;
        if (i > start)
            tokens[count++] = line.sliced(start, i - start);
    }

    m_request = TRequestRecord();
    m_headerCost = line.size() + kHeaderLineCharge;
    if (count < 2) {
        // Nothing to serve and no sure way to tell where the next request starts.
        answerAndClose(errorAnswer("400 Bad Request"));
        return;
    }
    m_request.method = bytetext::toUpperAscii(tokens[0]);
    const qsizetype q = bytetext::findSeparator(tokens[1], '?');
    if (q >= 0) {
        m_request.path = tokens[1].first(q).toByteArray();
        m_request.query = tokens[1].sliced(q + 1).toByteArray();
    } else {
        m_request.path = tokens[1].toByteArray();
    }
    m_request.version = count == 3 ? bytetext::toUpperAscii(tokens[2]).trimmed() : QByteArray("HTTP/1.0");
    m_state = State::Header;
}

void TMyHttpConnection::handleHeaderLine(QByteArrayView line)
{
    if (line.isEmpty()) {
        endOfHeader();
        return;
    }
    m_request.headers.append(line.toByteArray());
    QByteArrayView value;
    if (headerValue(line, "Content-Length:", value)) {
        m_request.declaredLength = declaredLengthOf(value);
    } else if (headerValue(line, "Connection:", value)) {
        if (m_request.version == "HTTP/1.0")
            m_request.keepAlive = bytetext::equalsNoCase(value, "keep-alive");
        else if (m_request.version == "HTTP/1.1")
            m_request.keepAlive = !bytetext::equalsNoCase(value, "close");
    }
}

void TMyHttpConnection::endOfHeader()
{
    m_state = State::RequestLine;
    m_headerCost = 0;
    const QByteArray &method = m_request.method;
    if (method == "POST") {
        HttpServer1PostDocument();
        return;
    }
    // A body sent with a request that takes none is skipped, so that the next request on a
    // kept-alive connection is read from where it really starts.
    m_discard = m_request.declaredLength;
    if (method == "GET") {
        HttpServer1GetDocument();
    } else if (method == "HEAD") {
        // A HEAD answer carries no body on a connection that stays open: the browser would
        // read the page as the start of its next answer.
        QByteArray a = plainAnswer(m_request.version + " 404 Not Found", "text/html", kHeadPage, false);
        if (m_request.keepAlive)
            a.chop(kHeadPage.size());
        answerOwn(std::move(a), !m_request.keepAlive);
    } else {
        answerOwn(plainAnswer(m_request.version + " 501 Unimplemented", "text/plain", "501 Unimplemented", false),
                  !m_request.keepAlive);
    }
}

void TMyHttpConnection::dispatch()
{
    m_awaitingAnswer = true;
    if (m_server)
        emit m_server->requestReady(this);
}

void TMyHttpConnection::HttpServer1GetDocument()
{
    dispatch();
}

void TMyHttpConnection::HttpServer1PostDocument()
{
    ReleasePostBuf();
    if (m_request.declaredLength > std::numeric_limits<qint32>::max()) {
        answerAndClose(errorAnswer("413 Request Entity Too Large"));
        return;
    }
    if (m_request.declaredLength == 0) {
        // Nothing to wait for: the request is handled at once with an empty body.
        dispatch();
        return;
    }
    m_state = State::Body;
    HttpServer1PostedData();
}

// Takes in the body bytes that are there, first those read together with the header, then
// from the socket straight into the body buffer; never more than the declared length.
void TMyHttpConnection::HttpServer1PostedData()
{
    qint64 remaining = m_request.declaredLength - FPostLen;
    if (remaining > 0 && m_inPos < m_in.size()) {
        const qint64 n = std::min<qint64>(remaining, m_in.size() - m_inPos);
        appendBody(m_in.constData() + m_inPos, n);
        m_inPos += n;
        m_scanFrom = m_inPos;
        remaining -= n;
    }
    if (m_inPos >= m_in.size()) {
        m_in = QByteArray();
        m_inPos = m_scanFrom = 0;
    }
    while (remaining > 0) {
        const qint64 avail = std::min(remaining, m_socket->bytesAvailable());
        if (avail <= 0)
            break;
        appendBody(nullptr, avail);
        const qint64 n = m_socket->read(FPostBuf.data() + FPostLen, avail);
        const qint64 got = std::max<qint64>(n, 0);
        FPostLen += qint32(got);
        FPostBuf.resize(FPostLen);
        if (got <= 0)
            break;
        remaining -= got;
    }
    if (remaining <= 0) {
        m_state = State::RequestLine;
        dispatch();
    }
}

// Makes room for n more body bytes, copying them in when `data` is given (otherwise the
// caller reads them into place and sets FPostLen itself).
void TMyHttpConnection::appendBody(const char *data, qint64 n)
{
    const qint64 need = qint64(FPostLen) + n;
    if (FPostBuf.capacity() < need) {
        const qint64 grown = std::max({need, qint64(FPostBuf.capacity()) * 2, kFirstBodyCapacity});
        FPostBuf.reserve(std::min(m_request.declaredLength, grown));
    }
    if (data) {
        FPostBuf.append(data, n);
        FPostLen = qint32(FPostBuf.size());
    } else {
        FPostBuf.resize(need);
    }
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
        m_closeAfterSend = true;
        m_state = State::Closing;
    }
    m_outPending += answer.size();
    m_out.push_back(std::move(answer));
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
    if (m_closed || m_pumping)
        return;
    m_pumping = true;
    for (;;) {
        while (!m_out.empty() && m_socket->bytesToWrite() < kWriteChunk) {
            QByteArray &front = m_out.front();
            const qint64 rest = front.size() - m_outPos;
            if (rest <= 0) {
                m_out.pop_front();
                m_outPos = 0;
                continue;
            }
            const qint64 n = std::min(rest, kWriteChunk);
            const qint64 w = m_socket->write(front.constData() + m_outPos, n);
            if (w <= 0) {
                m_pumping = false;
                return; // the socket has failed; its disconnect follows
            }
            m_outPos += w;
            m_outPending -= w;
        }
        // Straight to the system rather than on the next pass of the event loop, so that an
        // answer leaves as soon as it is handed over; what the system does not take yet
        // goes when the socket can take more (bytesWritten).
        const qint64 before = m_socket->bytesToWrite();
        if (before == 0)
            break;
        m_socket->flush();
        if (m_closed)
            return; // the flush found the connection gone
        if (m_out.empty() || m_socket->bytesToWrite() >= before)
            break;
    }
    m_pumping = false;
    if (m_waitingForOutput && m_outPending <= kMaxPendingOutput) {
        m_waitingForOutput = false;
        scheduleResume();
    }
    if (m_out.empty() && m_closeAfterSend && !m_shutDown && m_socket->bytesToWrite() == 0)
        halfClose();
}

// Everything has reached the system: only the sending side is shut down, so the browser
// reads the whole answer and then the end; the connection closes when the browser closes.
void TMyHttpConnection::halfClose()
{
    m_shutDown = true;
    const qintptr fd = m_socket->socketDescriptor();
    if (fd >= 0)
        ::shutdown(int(fd), SHUT_WR);
    m_graceTimer->start();
    discardInput();
}

void TMyHttpConnection::onSocketGone()
{
    finish(false);
}

void TMyHttpConnection::abortConnection()
{
    finish(true);
}

void TMyHttpConnection::finish(bool abortSocket)
{
    if (m_closed)
        return;
    m_closed = true;
    m_graceTimer->stop();
    m_socket->disconnect(this);
    if (abortSocket)
        m_socket->abort();
    m_out.clear();
    m_outPending = 0;
    m_in = QByteArray();
    if (m_awaitingAnswer) {
        m_awaitingAnswer = false;
        emit aborted();
    }
    deleteLater();
}

// ---------------------------------------------------------------------------------------
// THttpServer

THttpServer::THttpServer(QObject *parent) : QObject(parent)
{
    m_listener = new QTcpServer(this);
    m_listener->setProxy(QNetworkProxy::NoProxy);
    m_listener->setListenBacklogSize(systemListenBacklog());
    connect(m_listener, &QTcpServer::newConnection, this, &THttpServer::onNewConnection);
}

THttpServer::~THttpServer()
{
    m_listener->close();
    // The request handling may already be gone: no aborted() from here.
    const QSet<TMyHttpConnection *> open = std::exchange(m_connections, {});
    for (TMyHttpConnection *c : open) {
        c->blockSignals(true);
        delete c;
    }
}

void THttpServer::setAddr(const QHostAddress &addr)
{
    m_addr = addr;
}

void THttpServer::setPort(quint16 port)
{
    if (port == m_port)
        return;
    m_port = port;
    if (m_listener->isListening()) {
        m_listener->close();
        listenOrThrow();
    }
}

quint16 THttpServer::serverPort() const
{
    return m_listener->isListening() ? m_listener->serverPort() : m_port;
}

bool THttpServer::isListening() const
{
    return m_listener->isListening();
}

void THttpServer::Start()
{
    if (m_listener->isListening())
        return;
    listenOrThrow();
}

void THttpServer::listenOrThrow()
{
    if (m_listener->listen(m_addr, m_port)) {
        if (m_acceptElsewhere)
            m_listener->pauseAccepting();
        return;
    }
    const QString why = m_listener->errorString();
    throw ESocketError(QStringLiteral("Cannot listen on %1:%2: %3")
                           .arg(m_addr.toString())
                           .arg(m_port)
                           .arg(why)
                           .toStdString());
}

void THttpServer::Stop()
{
    m_listener->close();
    const QSet<TMyHttpConnection *> open = m_connections;
    for (TMyHttpConnection *c : open)
        c->abortConnection();
}

QList<TMyHttpConnection *> THttpServer::connections() const
{
    QList<TMyHttpConnection *> list;
    for (TMyHttpConnection *c : m_connections)
        if (!c->m_closed)
            list.append(c);
    return list;
}

void THttpServer::onNewConnection()
{
    while (QTcpSocket *socket = m_listener->nextPendingConnection())
        m_connections.insert(new TMyHttpConnection(socket, this));
}

void THttpServer::setAcceptElsewhere(bool elsewhere)
{
    m_acceptElsewhere = elsewhere;
    if (m_listener->isListening()) {
        if (elsewhere)
            m_listener->pauseAccepting();
        else
            m_listener->resumeAccepting();
    }
}

qintptr THttpServer::listeningDescriptor() const
{
    return m_listener->isListening() ? m_listener->socketDescriptor() : -1;
}

void THttpServer::acceptFrom(qintptr listeningDescriptor)
{
    delete m_acceptNotifier;
    m_acceptNotifier = nullptr;
    m_acceptFd = listeningDescriptor;
    if (listeningDescriptor < 0)
        return;
    m_acceptNotifier = new QSocketNotifier(listeningDescriptor, QSocketNotifier::Read, this);
    connect(m_acceptNotifier, &QSocketNotifier::activated, this, &THttpServer::acceptOne);
}

// One connection per wake-up, so that a burst spreads over every server that accepts from
// the same descriptor; the notifier fires again while more are queued.
void THttpServer::acceptOne()
{
    const int fd = ::accept4(int(m_acceptFd), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        return; // another server took it, or the queue is empty
    auto *socket = new QTcpSocket;
    socket->setProxy(QNetworkProxy::NoProxy);
    if (!socket->setSocketDescriptor(fd)) {
        delete socket;
        ::close(fd);
        return;
    }
    m_connections.insert(new TMyHttpConnection(socket, this));
}

// The meta-object code of this file is compiled here, so that linking the front end does not
// pull in that of the other classes of the library.
#include "moc_httpserver.cpp"
