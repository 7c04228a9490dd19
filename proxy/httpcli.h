#pragma once
// The upstream HTTP client: one per request, never reused, one new upstream connection per
// request, HTTP/1.0; https URLs over verified TLS (through an upstream proxy by CONNECT).
// Built on libcurl's multi interface in the Qt event loop.

#include <QByteArray>
#include <QByteArrayList>
#include <QObject>
#include <curl/curl.h>
#include <functional>
#include <memory>

namespace sorvel::net { class CurlMulti; }

namespace sorvel::proxy {

class UploadSource;

// The reason of a call ended by Abort (status 404), also of a request whose browser left.
inline constexpr char AbortedOnRequest[] = "Connection aborted on request";

// How long a kept connection may stay idle before it is closed.
inline constexpr int KeptIdleSeconds = 30;
// At most this many connections kept per relay URL or origin.
inline constexpr int KeptPerHost = 6;

class THttpCli : public QObject
{
    Q_OBJECT
public:
    explicit THttpCli(QObject *owner = nullptr);
    THttpCli(net::CurlMulti &multi, QObject *owner);
    ~THttpCli() override; // cancels a pending transfer without any signal

    // Set before Get or Post.
    int Tag = 0;
    QByteArray URL;
    QByteArray Username;
    QByteArray Password;
    QByteArray Proxy;     // host of the upstream proxy; empty: none. A ":port" in it wins.
    QByteArray ProxyPort; // port text of the upstream proxy
    // https URLs: the peer is verified against this PEM bundle, or the system's when empty.
    QByteArray CaFile;
    bool NoCache = false;
    // Connections are kept for later calls (HTTP/1.1 keep-alive; HTTP/2 by ALPN where
    // AllowHttp2 and the URL is https), instead of one HTTP/1.0 connection per request.
    // Only a ResendSafe call may go on a kept connection: libcurl sends a request again on a
    // new one when a kept connection turns out closed.
    bool ReuseConnections = false;
    bool ResendSafe = false;
    bool AllowHttp2 = false;
    // The request's method; empty: GET, or POST for Post(). Post() sends the body with any
    // method; HEAD is read as header only, whatever length the answer names.
    QByteArray Method;
    QByteArray SendStream; // POST body
    // When set, the POST body instead of SendStream: read piece by piece while it is sent,
    // from its start again for every request of the call, with its exact length.
    std::shared_ptr<UploadSource> SendSource;
    // When not empty, "Authorization: " + this text goes with every request of the call
    // (not in a request that answers a Basic challenge, which carries its own line), and
    // never to a host other than the one of URL.
    QByteArray ExtraAuthorization;
    // Further header lines for every request of the call, after the fixed ones.
    QByteArrayList ExtraHeaders;
    // How long the connect may take, in milliseconds; 0: as long as the system allows.
    long ConnectTimeoutMs = 0;

    // Sees the request line and header lines just before they are sent (once for every
    // request of the call); may change them in place. An empty line, or one holding CR or LF,
    // is left out of the request.
    std::function<void(THttpCli *sender, const QByteArray &method, QByteArrayList &headers)> OnBeforeHeaderSend;
    // Raised when the first body byte of an answer arrives (again for every further answer
    // with a body in the same call); the handler attaches a fresh receive stream. It runs
    // inside the transfer: it may call Abort, but must not destroy the client.
    std::function<void(THttpCli *sender)> OnDocBegin;
    // When set, body bytes go to it instead of the receive stream, from inside the transfer.
    // False pauses the transfer without taking the piece; it comes again after Resume(). It
    // may call Abort, but must not destroy the client.
    std::function<bool(THttpCli *sender, QByteArrayView piece)> OnDocData;
    // Continues a transfer that OnDocData paused. Not from inside a handler.
    void Resume();
    // The receive stream; none until OnDocBegin attaches one. Body bytes are appended to it.
    std::unique_ptr<QByteArray> RcvdStream;
    // "Content-Length" of the answer whose body is beginning, or -1: lets OnDocBegin reserve.
    qint64 ContentLengthHint = -1;

    // Start the call; requestDone is emitted from the event loop when it has ended.
    void Get();
    void Post();
    bool isPending() const;

    // Ends a pending call now as failed with 404 "Connection aborted on request"; emits nothing.
    // Does nothing when no call is pending.
    void Abort();

    // The outcome.
    bool Failed = false;
    int StatusCode = 0;
    QByteArray ReasonPhrase;
    QByteArrayList RcvdHeader; // final answer's status line and header lines
    // The answer came but broke off before its end (the connection failed or closed early,
    // a chunk was cut): what was received is not the whole body.
    bool BrokenOff = false;
    // The call failed before its request was sent anywhere: the name did not resolve, the
    // connection was refused or not answered in time.
    bool ConnectFailed = false;
    // The call failed because the upstream proxy answered the tunnel's CONNECT with a status
    // other than 2xx: the request was not sent either.
    bool TunnelRefused = false;

signals:
    void requestDone();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace sorvel::proxy
