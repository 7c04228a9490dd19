#include "serverengine.h"

#include "localca.h"
#include "tlsgroups.h"

#include <QFile>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <vector>

namespace sorvel::tls {

namespace {

// The newest error OpenSSL queued in this thread, and the queue emptied: libcurl shares the
// thread and must not find our errors there.
QString takeSslError(const char *fallback)
{
    unsigned long code = 0;
    unsigned long last = 0;
    while ((code = ERR_get_error()) != 0)
        last = code;
    if (last == 0)
        return QString::fromLatin1(fallback);
    char text[256];
    ERR_error_string_n(last, text, sizeof text);
    return QString::fromLatin1(text);
}

// A key file is never asked for a pass phrase (on a terminal, or anywhere else).
int noPassPhrase(char *, int, int, void *)
{
    return 0;
}

// The cipher choice Qt's OpenSSL backend made for every socket's context: the ciphers
// OpenSSL's default list offers, without anonymous key exchange or fewer than 128 bits, as
// the TLS 1.2 list and the TLS 1.3 suites apart.
struct CipherChoice
{
    QByteArray below13;
    QByteArray tls13;
};

const CipherChoice &defaultCiphers()
{
    static const CipherChoice choice = [] {
        CipherChoice c;
        SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
        SSL *ssl = ctx ? SSL_new(ctx) : nullptr;
        const STACK_OF(SSL_CIPHER) *list = ssl ? SSL_get_ciphers(ssl) : nullptr;
        for (int i = 0; list && i < sk_SSL_CIPHER_num(list); ++i) {
            const SSL_CIPHER *cipher = sk_SSL_CIPHER_value(list, i);
            const QByteArray name = SSL_CIPHER_get_name(cipher);
            const QByteArray lower = name.toLower();
            if (lower.startsWith("adh") || lower.startsWith("exp-adh") || lower.startsWith("aecdh"))
                continue;
            if (SSL_CIPHER_get_bits(cipher, nullptr) < 128)
                continue;
            QByteArray &into = qstrcmp(SSL_CIPHER_get_version(cipher), "TLSv1.3") == 0 ? c.tls13 : c.below13;
            if (!into.isEmpty())
                into += ':';
            into += name;
        }
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        ERR_clear_error();
        return c;
    }();
    return choice;
}

// http/1.1 when the client offers it; otherwise no protocol is named at all.
int selectAlpn(SSL *, const unsigned char **out, unsigned char *outLength, const unsigned char *offered,
               unsigned int offeredLength, void *)
{
    static const unsigned char ours[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    unsigned char *chosen = nullptr;
    unsigned char chosenLength = 0;
    if (SSL_select_next_proto(&chosen, &chosenLength, ours, sizeof ours, offered, offeredLength)
        != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;
    *out = chosen;
    *outLength = chosenLength;
    return SSL_TLSEXT_ERR_OK;
}

constexpr unsigned char SessionIdContext[] = "sorvel-server";

struct Chain
{
    std::vector<X509 *> certs;
    ~Chain()
    {
        for (X509 *c : certs)
            X509_free(c);
    }
};

} // namespace

std::shared_ptr<const ServerContext> ServerContext::fromPem(const QByteArray &chainPem, const QByteArray &keyPem,
                                                            QString &error, long cachedSessions)
{
    Chain chain;
    {
        BIO *bio = BIO_new_mem_buf(chainPem.constData(), int(chainPem.size()));
        while (bio) {
            X509 *cert = PEM_read_bio_X509(bio, nullptr, noPassPhrase, nullptr);
            if (!cert)
                break;
            chain.certs.push_back(cert);
        }
        BIO_free(bio);
        ERR_clear_error(); // the end of the input reads as an error
    }
    if (chain.certs.empty()) {
        error = QStringLiteral("no PEM certificate");
        return nullptr;
    }
    EVP_PKEY *key = nullptr;
    if (BIO *bio = BIO_new_mem_buf(keyPem.constData(), int(keyPem.size()))) {
        key = PEM_read_bio_PrivateKey(bio, nullptr, noPassPhrase, nullptr);
        BIO_free(bio);
    }
    ERR_clear_error();
    if (!key) {
        error = QStringLiteral("no PEM private key");
        return nullptr;
    }
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) {
        EVP_PKEY_free(key);
        error = takeSslError("cannot make a TLS context");
        return nullptr;
    }
    std::shared_ptr<ServerContext> context(new ServerContext(ctx));
    const bool certified = SSL_CTX_use_certificate(ctx, chain.certs[0]) == 1
                           && SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
    EVP_PKEY_free(key);
    if (!certified) {
        ERR_clear_error();
        error = QStringLiteral("the certificate does not belong to the key");
        return nullptr;
    }
    for (size_t i = 1; i < chain.certs.size(); ++i)
        if (SSL_CTX_add1_chain_cert(ctx, chain.certs[i]) != 1) {
            error = takeSslError("cannot add a certificate of the chain");
            return nullptr;
        }

    // The protocol floor and the options of Qt's default server configuration (TLS 1.2 or
    // later, no compression, no insecure renegotiation, the server's cipher order).
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_ALL | SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1
                                 | SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS | SSL_OP_NO_COMPRESSION
                                 | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_clear_options(ctx, SSL_OP_ALLOW_UNSAFE_LEGACY_RENEGOTIATION | SSL_OP_NO_TICKET);
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS); // an idle connection holds no record buffers
    const CipherChoice &ciphers = defaultCiphers();
    if ((!ciphers.below13.isEmpty() && SSL_CTX_set_cipher_list(ctx, ciphers.below13.constData()) != 1)
        || (!ciphers.tls13.isEmpty() && SSL_CTX_set_ciphersuites(ctx, ciphers.tls13.constData()) != 1)) {
        error = takeSslError("cannot set the ciphers");
        return nullptr;
    }
    if (SSL_CTX_set1_groups_list(ctx, OwnGroups) != 1) {
        error = takeSslError("cannot set the key-exchange groups");
        return nullptr;
    }
    SSL_CTX_set_dh_auto(ctx, 1); // DHE for RSA keys, with a group as strong as the key
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr); // clients present no certificate
    SSL_CTX_set_alpn_select_cb(ctx, selectAlpn, nullptr);
    // Resumption: a session cache for session ids, and tickets (TLS 1.2 and 1.3) under keys
    // this context made at random and keeps for its life.
    SSL_CTX_set_session_id_context(ctx, SessionIdContext, sizeof SessionIdContext - 1);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
    SSL_CTX_sess_set_cache_size(ctx, std::max(cachedSessions, 1L));
    ERR_clear_error();
    return context;
}

std::shared_ptr<const ServerContext> ServerContext::fromFiles(const QString &certPath, const QString &keyPath,
                                                              QString &error)
{
    if (!CheckPrivateKeyFile(keyPath, error))
        return nullptr;
    QFile certFile(certPath);
    QFile keyFile(keyPath);
    if (!certFile.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read %1: %2").arg(certPath, certFile.errorString());
        return nullptr;
    }
    if (!keyFile.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read %1: %2").arg(keyPath, keyFile.errorString());
        return nullptr;
    }
    QByteArray keyPem = keyFile.read(1024 * 1024);
    QString why;
    auto context = fromPem(certFile.read(1024 * 1024), keyPem, why);
    OPENSSL_cleanse(keyPem.data(), size_t(keyPem.size()));
    if (!context) {
        error = QStringLiteral("%1 or %2: %3").arg(certPath, keyPath, why);
        return nullptr;
    }
    return context;
}

ServerContext::~ServerContext()
{
    SSL_CTX_free(m_ctx);
}

QByteArray ServerContext::chainPem() const
{
    QByteArray pem;
    BIO *bio = BIO_new(BIO_s_mem());
    if (!bio)
        return pem;
    if (X509 *leaf = SSL_CTX_get0_certificate(m_ctx))
        PEM_write_bio_X509(bio, leaf);
    STACK_OF(X509) *rest = nullptr;
    SSL_CTX_get0_chain_certs(m_ctx, &rest);
    for (int i = 0; rest && i < sk_X509_num(rest); ++i)
        PEM_write_bio_X509(bio, sk_X509_value(rest, i));
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    pem = QByteArray(data, int(size));
    BIO_free(bio);
    return pem;
}

QByteArray ServerContext::cipherNames() const
{
    QByteArray names;
    const STACK_OF(SSL_CIPHER) *list = SSL_CTX_get_ciphers(m_ctx);
    for (int i = 0; list && i < sk_SSL_CIPHER_num(list); ++i) {
        if (!names.isEmpty())
            names += ':';
        names += SSL_CIPHER_get_name(sk_SSL_CIPHER_value(list, i));
    }
    return names;
}

ServerSession::ServerSession(std::shared_ptr<const ServerContext> context) : m_context(std::move(context))
{
    m_ssl = m_context ? SSL_new(m_context->native()) : nullptr;
    m_in = BIO_new(BIO_s_mem());
    m_out = BIO_new(BIO_s_mem());
    if (!m_ssl || !m_in || !m_out) {
        BIO_free(m_in);
        BIO_free(m_out);
        m_in = m_out = nullptr;
        fail("cannot start a TLS session");
        return;
    }
    // An empty input buffer means "more later", never the end.
    BIO_set_mem_eof_return(m_in, -1);
    SSL_set_bio(m_ssl, m_in, m_out); // the session owns both from here
    SSL_set_accept_state(m_ssl);
}

ServerSession::~ServerSession()
{
    SSL_free(m_ssl); // frees the buffers too
}

bool ServerSession::resumed() const
{
    return m_ssl && SSL_session_reused(m_ssl) == 1;
}

void ServerSession::fail(const char *what)
{
    const bool during = m_state == State::Handshaking;
    m_state = State::Failed;
    const QString why = takeSslError(what);
    m_error = during ? QStringLiteral("Error during TLS handshake: %1").arg(why) : QStringLiteral("TLS error: %1").arg(why);
    m_early.clear();
}

ServerSession::State ServerSession::feed(const char *data, qsizetype size)
{
    if (m_state == State::Failed || !m_in)
        return m_state;
    while (size > 0) {
        const int piece = int(std::min<qsizetype>(size, INT_MAX / 2));
        const int n = BIO_write(m_in, data, piece);
        if (n <= 0) {
            fail("out of memory for TLS input");
            return m_state;
        }
        data += n;
        size -= n;
    }
    advance();
    return m_state;
}

void ServerSession::advance()
{
    if (m_state != State::Handshaking)
        return;
    const int r = SSL_do_handshake(m_ssl);
    if (r == 1) {
        m_state = State::Open;
        sendEarly();
        return;
    }
    const int why = SSL_get_error(m_ssl, r);
    if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE)
        return;
    fail("the TLS handshake failed");
}

void ServerSession::sendEarly()
{
    if (m_early.isEmpty())
        return;
    const QByteArray early = std::exchange(m_early, QByteArray());
    write(early.constData(), early.size());
}

qsizetype ServerSession::read(char *into, qsizetype max)
{
    if (m_state != State::Open || max <= 0)
        return 0;
    const int r = SSL_read(m_ssl, into, int(std::min<qsizetype>(max, INT_MAX)));
    if (r > 0)
        return r;
    switch (SSL_get_error(m_ssl, r)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        return 0;
    case SSL_ERROR_ZERO_RETURN:
        m_state = State::PeerClosed;
        ERR_clear_error();
        return 0;
    default:
        fail("a TLS record could not be read");
        return 0;
    }
}

qsizetype ServerSession::undecrypted() const
{
    return m_in ? qsizetype(BIO_ctrl_pending(m_in)) : 0;
}

void ServerSession::write(const char *data, qsizetype size)
{
    if (m_closed || size <= 0)
        return;
    if (m_state == State::Handshaking) {
        m_early.append(data, size);
        return;
    }
    if (m_state != State::Open)
        return; // the peer has gone: nothing reaches it any more
    while (size > 0) {
        const int piece = int(std::min<qsizetype>(size, 1 << 20));
        const int n = SSL_write(m_ssl, data, piece);
        if (n <= 0) {
            fail("a TLS record could not be written");
            return;
        }
        data += n;
        size -= n;
    }
}

void ServerSession::close()
{
    if (m_closed)
        return;
    m_closed = true;
    m_early.clear();
    if (m_state == State::Open || m_state == State::PeerClosed) {
        SSL_shutdown(m_ssl);
        ERR_clear_error();
    }
}

QByteArray ServerSession::take()
{
    QByteArray out;
    const qsizetype n = pendingOutput();
    if (n <= 0)
        return out;
    out.resize(n);
    const int got = BIO_read(m_out, out.data(), int(n));
    out.resize(std::max(got, 0));
    return out;
}

qsizetype ServerSession::pendingOutput() const
{
    return m_out ? qsizetype(BIO_ctrl_pending(m_out)) : 0;
}

} // namespace sorvel::tls
