#pragma once
// The listening front end: accepts browser connections on 127.0.0.1, reads requests in
// proxy form, takes in POST bodies, answers HEAD and unsupported methods itself, and hands
// every GET and every complete POST to the request handling.

#include <QByteArray>
#include <QByteArrayList>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <stdexcept>

class QTcpServer;
class QTcpSocket;

// Raised when the server cannot listen; the message says why.
class ESocketError : public std::runtime_error
{
public:
    explicit ESocketError(const std::string &message) : std::runtime_error(message) {}
};

// What the front end read of one request.
struct TRequestRecord
{
    QByteArray method;  // first token, upper case
    QByteArray path;    // second token up to its first "?"
    QByteArray query;   // after the first "?" (may hold more "?")
    QByteArray version; // third token, upper case, trimmed; "HTTP/1.0" when absent
    QByteArrayList headers; // every header line as sent, without line ends
    qint64 declaredLength = 0; // "Content-Length", 0 when absent, not a number or negative
    bool keepAlive = false;
};

class TMyHttpConnection : public QObject
{
    Q_OBJECT
public:
    const TRequestRecord &request() const;

    // Body of the current POST: the bytes received so far. Held until the answer step of a
    // POST route releases it, or until the next POST or the connection's end.
    QByteArray FPostBuf;
    qint32 FPostLen = 0;
    void ReleasePostBuf();

    // Answer hand-over: sends `answer` byte for byte, then shuts down the sending side
    // unless keep-alive is on and `mayKeepAlive` is true. The next request on the connection
    // is read only after this.
    void SendStream(QByteArray answer, bool mayKeepAlive = true);

signals:
    // The browser closed the connection, or the service aborted it, while a request handed
    // to the request handling had not been answered. The object is deleted later.
    void aborted();
};

class THttpServer : public QObject
{
    Q_OBJECT
public:
    explicit THttpServer(QObject *parent = nullptr);
    ~THttpServer() override;

    // Listening address; 127.0.0.1 unless a test says otherwise.
    void setAddr(const QHostAddress &addr);
    // Stores the port; when listening and the port changes, listens anew at once.
    // Port 0 lets the system choose (tests only).
    void setPort(quint16 port);
    // The port actually listened on (the chosen one after port 0).
    quint16 serverPort() const;
    bool isListening() const;

    // Listens with the system's maximum backlog; nothing happens when already listening.
    // Raises ESocketError when it cannot listen.
    void Start();
    // Closes the listener, then aborts every open browser connection.
    void Stop();

signals:
    // A GET at the end of its header, or a POST whose body is complete.
    void requestReady(TMyHttpConnection *connection);
};
