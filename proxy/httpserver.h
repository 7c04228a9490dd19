#pragma once
// The listening front end, in two halves: the listener (THttpServer, here), which only listens
// on 127.0.0.1 in the GUI thread, and the acceptors (HttpAcceptor, httpacceptor.h), one in each
// worker thread, which take connections from the listener's descriptor and serve them there.

#include <QHostAddress>
#include <QObject>
#include <stdexcept>
#include <string>

class QTcpServer;

namespace sorvel::proxy {

// Raised when the server cannot listen; the message says why.
class ESocketError : public std::runtime_error
{
public:
    explicit ESocketError(const std::string &message) : std::runtime_error(message) {}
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

} // namespace sorvel::proxy
