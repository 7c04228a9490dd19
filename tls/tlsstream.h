#pragma once
// A server TLS connection as a byte stream: a QIODevice over a connected plain QTcpSocket,
// with a ServerSession (serverengine.h) between them. The stream's readyRead, read, write
// and bytesToWrite speak plaintext; the socket keeps its own descriptor, state and
// disconnected(), and carries the ciphertext. Both live in one thread.

#include "serverengine.h"

#include <QIODevice>
#include <QPointer>
#include <QTimer>

#include <memory>

class QTcpSocket;

namespace sorvel::tls {

// How long a client may take to finish its handshake before the connection is closed.
inline constexpr int HandshakeTimeoutMs = 30'000;

class ServerTlsStream : public QIODevice
{
    Q_OBJECT
public:
    // Serves TLS on `socket` as the server with `context`, from start() on. The socket stays
    // its owner's; the stream never deletes it.
    ServerTlsStream(QTcpSocket *socket, std::shared_ptr<const ServerContext> context, QObject *parent = nullptr);
    ~ServerTlsStream() override;

    // Begins the handshake with what the socket holds already.
    void start();
    void setHandshakeTimeout(int ms) { m_handshakeTimer.setInterval(ms); }

    // The handshake has finished and the connection has not failed.
    bool isEncrypted() const;
    // This connection resumed an earlier session.
    bool sessionReused() const { return m_session.resumed(); }

    // Our close alert, then the sending side of the connection is shut down once every
    // byte has reached the system. The socket stays open for reading until its peer closes.
    void closeWrite();

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override;
    // Ciphertext the socket still holds, and plaintext waiting for the handshake.
    qint64 bytesToWrite() const override;

signals:
    void encrypted();
    // The handshake or a record failed, or the handshake took too long (errorString() says
    // which); the stream then closes the socket (after sending the alert, if any).
    void failed();

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 size) override;

private:
    void onSocketReadyRead();
    void onSocketBytesWritten(qint64 n);
    // Takes ciphertext from the socket and deciphers it while the plaintext held is below
    // its bound; true when plaintext was added.
    bool refill();
    void push();
    void afterStep(bool added);
    void shutDownIfSent();
    void onFailure();
    void notifyLater();

    QPointer<QTcpSocket> m_socket;
    ServerSession m_session;
    QTimer m_handshakeTimer;
    QByteArray m_plain;      // deciphered and not yet read
    qsizetype m_plainPos = 0;
    bool m_announced = false; // encrypted() has been emitted
    bool m_failed = false;
    bool m_closeWrite = false; // the sending side shuts down once everything has left
    bool m_shutDown = false;
    bool m_notifyQueued = false;
};

} // namespace sorvel::tls
