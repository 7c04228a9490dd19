#include "tlsstream.h"

#include "platform.h"

#include <QTcpSocket>

#include <algorithm>
#include <cstring>

namespace sorvel::tls {

namespace {

// Plaintext deciphered ahead of the reader at most; beyond it the ciphertext stays in the
// socket, whose own bounded buffer then stops reading, and the client waits.
constexpr qsizetype PlainBound = 256 * 1024;
// Ciphertext taken from the socket at a time.
constexpr qint64 CipherPiece = 64 * 1024;
// Plaintext deciphered at a time (a record is at most 16 KiB).
constexpr qsizetype PlainPiece = 16 * 1024;

} // namespace

ServerTlsStream::ServerTlsStream(QTcpSocket *socket, std::shared_ptr<const ServerContext> context, QObject *parent)
    : QIODevice(parent), m_socket(socket), m_session(std::move(context))
{
    m_handshakeTimer.setSingleShot(true);
    m_handshakeTimer.setInterval(HandshakeTimeoutMs);
    connect(&m_handshakeTimer, &QTimer::timeout, this, [this] {
        if (m_failed || m_session.state() != ServerSession::State::Handshaking)
            return;
        setErrorString(QStringLiteral("the TLS handshake did not finish in %1 s").arg(m_handshakeTimer.interval() / 1000.0));
        onFailure();
    });
    open(QIODevice::ReadWrite | QIODevice::Unbuffered);
}

ServerTlsStream::~ServerTlsStream() = default;

void ServerTlsStream::start()
{
    if (!m_socket)
        return;
    connect(m_socket, &QTcpSocket::readyRead, this, &ServerTlsStream::onSocketReadyRead);
    connect(m_socket, &QTcpSocket::bytesWritten, this, &ServerTlsStream::onSocketBytesWritten);
    m_handshakeTimer.start();
    // What the socket holds already is read from the event loop, so that no signal reaches
    // the caller before it has returned.
    notifyLater();
}

bool ServerTlsStream::isEncrypted() const
{
    return m_announced && !m_failed;
}

qint64 ServerTlsStream::bytesAvailable() const
{
    return qint64(m_plain.size() - m_plainPos) + QIODevice::bytesAvailable();
}

qint64 ServerTlsStream::bytesToWrite() const
{
    return (m_socket ? m_socket->bytesToWrite() : 0) + m_session.unsent() + m_session.pendingOutput();
}

void ServerTlsStream::onSocketReadyRead()
{
    if (m_failed)
        return;
    afterStep(refill());
}

void ServerTlsStream::onSocketBytesWritten(qint64 n)
{
    shutDownIfSent();
    emit bytesWritten(n);
}

bool ServerTlsStream::refill()
{
    bool added = false;
    while (!m_failed) {
        while (m_plain.size() - m_plainPos < PlainBound) {
            if (m_plainPos > 0 && m_plainPos >= m_plain.size() / 2) {
                m_plain.remove(0, m_plainPos);
                m_plainPos = 0;
            }
            const qsizetype old = m_plain.size();
            m_plain.resize(old + PlainPiece);
            const qsizetype n = m_session.read(m_plain.data() + old, PlainPiece);
            m_plain.resize(old + n);
            if (n <= 0)
                break;
            added = true;
        }
        if (m_session.state() == ServerSession::State::Failed || m_plain.size() - m_plainPos >= PlainBound || !m_socket)
            break;
        const qint64 available = m_socket->bytesAvailable();
        if (available <= 0)
            break;
        const QByteArray cipher = m_socket->read(std::min(available, CipherPiece));
        if (cipher.isEmpty())
            break;
        m_session.feed(cipher.constData(), cipher.size());
    }
    if (m_plain.size() == m_plainPos && m_plainPos > 0) {
        m_plain = QByteArray(); // an idle connection holds no buffer
        m_plainPos = 0;
    }
    return added;
}

// After ciphertext came in: what the session answers goes out, then the owner hears of a
// failure, the finished handshake, or new plaintext.
void ServerTlsStream::afterStep(bool added)
{
    if (m_failed)
        return;
    push();
    if (m_session.state() == ServerSession::State::Failed) {
        setErrorString(m_session.error());
        onFailure();
        return;
    }
    const QPointer<ServerTlsStream> self(this);
    if (!m_announced && m_session.state() != ServerSession::State::Handshaking) {
        m_announced = true;
        m_handshakeTimer.stop();
        emit encrypted();
        if (!self || m_failed)
            return;
    }
    if (added || bytesAvailable() > 0)
        emit readyRead();
}

void ServerTlsStream::notifyLater()
{
    if (m_notifyQueued)
        return;
    m_notifyQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_notifyQueued = false;
            if (!m_failed)
                afterStep(refill());
        },
        Qt::QueuedConnection);
}

qint64 ServerTlsStream::readData(char *data, qint64 maxSize)
{
    const qsizetype n = std::min<qsizetype>(qsizetype(maxSize), m_plain.size() - m_plainPos);
    if (n > 0) {
        std::memcpy(data, m_plain.constData() + m_plainPos, size_t(n));
        m_plainPos += n;
    }
    if (m_plainPos == m_plain.size() && m_plainPos > 0) {
        m_plain = QByteArray();
        m_plainPos = 0;
    }
    // Room again: more is deciphered now for a reader that reads on, and announced from the
    // event loop for one that waits for readyRead.
    if (!m_failed && m_socket
        && (m_session.undecrypted() > 0 || m_socket->bytesAvailable() > 0)) {
        const bool added = refill();
        push();
        if (added || m_session.state() == ServerSession::State::Failed)
            notifyLater();
    }
    return n;
}

qint64 ServerTlsStream::writeData(const char *data, qint64 size)
{
    if (m_failed || m_session.state() == ServerSession::State::Failed)
        return -1;
    if (m_closeWrite)
        return size; // after our close alert nothing more goes
    m_session.write(data, qsizetype(size));
    push();
    if (m_session.state() == ServerSession::State::Failed) {
        notifyLater();
        return -1;
    }
    return size;
}

// The session's ciphertext to the socket: straight to the system while nothing waits in
// the socket's own buffer, the rest through it (which then reports bytesWritten).
void ServerTlsStream::push()
{
    if (!m_socket || m_session.pendingOutput() == 0)
        return;
    const QByteArray out = m_session.take();
    if (m_socket->state() != QAbstractSocket::ConnectedState)
        return;
    qint64 sent = 0;
    if (m_socket->bytesToWrite() == 0) {
        const qintptr fd = m_socket->socketDescriptor();
        const QByteArrayView piece(out);
        if (fd >= 0)
            sent = sorvel::platform::SendPieces(fd, {&piece, 1});
    }
    if (sent < out.size())
        m_socket->write(out.constData() + sent, out.size() - sent);
}

void ServerTlsStream::closeWrite()
{
    if (m_closeWrite)
        return;
    m_closeWrite = true;
    m_session.close();
    push();
    shutDownIfSent();
}

void ServerTlsStream::shutDownIfSent()
{
    if (!m_closeWrite || m_shutDown || !m_socket || m_socket->bytesToWrite() > 0)
        return;
    m_shutDown = true;
    const qintptr fd = m_socket->socketDescriptor();
    if (fd >= 0)
        sorvel::platform::ShutdownWrite(fd);
}

void ServerTlsStream::onFailure()
{
    if (m_failed)
        return;
    m_failed = true;
    m_handshakeTimer.stop();
    m_plain = QByteArray();
    m_plainPos = 0;
    push(); // the alert, if the session made one
    const QPointer<ServerTlsStream> self(this);
    emit failed();
    if (!self || !m_socket)
        return;
    // The alert goes if it can go at once; a client that reads nothing is not waited for.
    if (m_socket->bytesToWrite() == 0)
        m_socket->disconnectFromHost();
    else
        m_socket->abort();
}

} // namespace sorvel::tls

#include "moc_tlsstream.cpp"
