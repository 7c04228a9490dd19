#pragma once
// The server side of TLS, on OpenSSL directly: a context per certificate (its session cache
// and ticket keys, so that clients resume), and a session engine per connection that works
// on bytes in memory only. Ciphertext goes in and out, plaintext in and out; nothing here
// touches a socket, and every failure is a value.

#include <QByteArray>
#include <QString>

#include <memory>

struct ssl_ctx_st;
struct ssl_st;
struct bio_st;

namespace sorvel::tls {

// One server certificate chain with its key and everything OpenSSL derives from them. Built
// once and shared by every connection that presents the certificate, in any thread.
class ServerContext
{
public:
    // TLS 1.2 or later; the cipher choice and options Qt's default server configuration
    // gave; our own key-exchange groups (tlsgroups.h); http/1.1 by ALPN; no client
    // certificate asked. `chainPem` is the server's certificate first, then its issuers.
    // Null with the reason when either does not parse or they do not belong together.
    // `cachedSessions`: how many sessions it remembers for clients that resume by session id
    // (TLS 1.2 without tickets); tickets take no room here.
    static std::shared_ptr<const ServerContext> fromPem(const QByteArray &chainPem, const QByteArray &keyPem,
                                                        QString &error, long cachedSessions = 1024);
    // The same from PEM files; the key file must pass CheckPrivateKeyFile (owner only).
    static std::shared_ptr<const ServerContext> fromFiles(const QString &certPath, const QString &keyPath,
                                                          QString &error);

    ~ServerContext();
    ServerContext(const ServerContext &) = delete;
    ServerContext &operator=(const ServerContext &) = delete;

    // The server's own certificate and its issuers as sent, PEM.
    QByteArray chainPem() const;
    // The TLS 1.2 cipher list and the TLS 1.3 suites it allows, in OpenSSL's names and order.
    QByteArray cipherNames() const;

    ssl_ctx_st *native() const { return m_ctx; }

private:
    explicit ServerContext(ssl_ctx_st *ctx) : m_ctx(ctx) {}
    ssl_ctx_st *m_ctx;
};

// One connection's TLS as the server, over memory buffers: feed() what the peer sent, then
// take() what must go back to it, after every call. Plaintext is written at any time (it
// waits for the handshake) and read once the handshake is done.
class ServerSession
{
public:
    enum class State {
        Handshaking,
        Open,       // the handshake is done: application data flows
        PeerClosed, // the peer's close alert arrived: no more will come from it
        Failed,     // a fatal error; error() says which, and take() may hold the alert
    };

    explicit ServerSession(std::shared_ptr<const ServerContext> context);
    ~ServerSession();
    ServerSession(const ServerSession &) = delete;
    ServerSession &operator=(const ServerSession &) = delete;

    State state() const { return m_state; }
    QString error() const { return m_error; }
    bool resumed() const;

    // Ciphertext from the peer; the handshake goes on as far as it can. Returns the state.
    State feed(const char *data, qsizetype size);
    // Decrypted bytes, at most `max`: 0 when none is ready now.
    qsizetype read(char *into, qsizetype max);
    // Ciphertext that has arrived and not yet been decrypted.
    qsizetype undecrypted() const;
    // Plaintext to send: queued while the handshake runs, enciphered once it is done.
    void write(const char *data, qsizetype size);
    // Plaintext written and not yet enciphered (the handshake has not finished).
    qsizetype unsent() const { return m_early.size(); }
    // Our close alert; nothing more may be written after it.
    void close();

    // Ciphertext for the peer, taken out.
    QByteArray take();
    qsizetype pendingOutput() const;

private:
    void advance();
    void fail(const char *what);
    void sendEarly();

    std::shared_ptr<const ServerContext> m_context;
    ssl_st *m_ssl = nullptr;
    bio_st *m_in = nullptr;  // ciphertext from the peer
    bio_st *m_out = nullptr; // ciphertext for the peer
    State m_state = State::Handshaking;
    QString m_error;
    QByteArray m_early; // plaintext written before the handshake finished
    bool m_closed = false;
};

} // namespace sorvel::tls
