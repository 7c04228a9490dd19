#pragma once
// OpenSSL's own tools as the other end of a handshake, with their message trace: what the
// programs under test offer is read from the wire, not from their code.

#include "peers.h"

#include <QByteArray>
#include <QStringList>
#include <memory>
#include <functional>

class QTcpSocket;

// The groups of the first supported_groups extension after `message` ("ClientHello": what a
// client offers; "EncryptedExtensions": what a TLS 1.3 server accepts), as the trace names
// them ("ecdh_x25519", "secp256r1", ...), in their order.
QStringList TracedGroups(const QByteArray &trace, const QByteArray &message);

// `openssl s_server -trace` on a loopback port of its own with a certificate for 127.0.0.1
// from its own test CA, answering a small page to each connection.
class TraceServer
{
public:
    static std::unique_ptr<TraceServer> start();
    quint16 port() const { return m_port; }
    QString caFile() const { return m_certs->caFile(); }
    QByteArray trace() const;

private:
    QTemporaryDir m_dir;
    std::unique_ptr<TestCertificates> m_certs;
    quint16 m_port = 0;
    ChildProcess m_process;
};

// `openssl s_client -trace` to `target` ("host:port"), through the HTTP proxy at
// 127.0.0.1:`proxyPort` by CONNECT when that is not 0, offering the groups `groups` in that
// order; its whole output. The event loop runs meanwhile.
QByteArray TraceClient(const QByteArray &target, const QByteArray &groups, quint16 proxyPort = 0);

// `openssl s_client` to `target`, through the proxy at 127.0.0.1:`proxyPort` by CONNECT when
// that is not 0, with `options` added ("-tls1_2", ...): it saves the session the server gives
// to `sessionOut` and offers the one in `sessionIn` (each when not empty), sends `input`, and
// runs until the server closes. Its whole output.
QByteArray SessionClient(const QByteArray &target, quint16 proxyPort, const QStringList &options,
                         const QString &sessionIn, const QString &sessionOut, const QByteArray &input);
// How s_client's handshake went: "New" (a full handshake) or "Reused" (a session resumed);
// empty when it reports none.
QByteArray SessionOutcome(const QByteArray &clientOutput);
// The first half of the ClientHello that `openssl s_client` sends: a handshake that stops
// part of the way. Empty when it could not be caught.
QByteArray HalfAClientHello();

// Sends `bytes` on `s`, a connection to a TLS server that has not begun its handshake, as a
// hostile client would. With `serverCloses`, the server must close the connection; without,
// it must hold it (a stalled handshake) while `whileHeld` checks that others are served, and
// the client then goes.
void ExpectHostileHelloHandled(QTcpSocket &s, const QByteArray &bytes, bool serverCloses,
                               const std::function<void()> &whileHeld);
