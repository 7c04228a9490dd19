// The server TLS engine on its own: a context keeps the cipher choice Qt's default server
// configuration made; a session run against an OpenSSL client in memory completes its
// handshake, carries data both ways and ends with close alerts, resumes with a second
// session of the same context only, and turns garbage into an error value that stops it; the stream over
// a socket closes a handshake that never finishes.

#include "peers.h"
#include "serverengine.h"
#include "tlsstream.h"

#include <QSignalSpy>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

using namespace sorvel::tls;

namespace {

std::shared_ptr<const ServerContext> testContext()
{
    static const auto certs = TestCertificates::make("127.0.0.1");
    if (!certs)
        return nullptr;
    QString error;
    auto context = ServerContext::fromPem(certs->certPem, certs->keyPem, error);
    EXPECT_TRUE(context) << error.toStdString();
    return context;
}

// An OpenSSL client over memory buffers, its bytes carried to and from a ServerSession.
struct MemoryClient
{
    explicit MemoryClient(const char *maxVersion = nullptr, SSL_SESSION *resume = nullptr)
    {
        ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        if (maxVersion && QByteArray(maxVersion) == "1.2")
            SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL);
        ssl = SSL_new(ctx);
        in = BIO_new(BIO_s_mem());
        out = BIO_new(BIO_s_mem());
        BIO_set_mem_eof_return(in, -1);
        SSL_set_bio(ssl, in, out);
        SSL_set_connect_state(ssl);
        if (resume)
            SSL_set_session(ssl, resume);
    }
    ~MemoryClient()
    {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }
    // Carries bytes both ways until neither side has any more.
    void exchange(ServerSession &server)
    {
        for (int round = 0; round < 20; ++round) {
            SSL_do_handshake(ssl);
            char buf[16384];
            int n = 0;
            bool moved = false;
            while ((n = BIO_read(out, buf, sizeof buf)) > 0) {
                server.feed(buf, n);
                moved = true;
            }
            const QByteArray back = server.take();
            if (!back.isEmpty()) {
                BIO_write(in, back.constData(), int(back.size()));
                moved = true;
            }
            // The client reads what came (tickets, data) so that it answers what it must.
            while ((n = SSL_read(ssl, buf, sizeof buf)) > 0)
                received.append(buf, n);
            if (!moved)
                break;
        }
        ERR_clear_error();
    }
    SSL_CTX *ctx = nullptr;
    SSL *ssl = nullptr;
    BIO *in = nullptr;
    BIO *out = nullptr;
    QByteArray received;
};

QByteArray readAll(ServerSession &s)
{
    QByteArray got;
    char buf[4096];
    qsizetype n = 0;
    while ((n = s.read(buf, sizeof buf)) > 0)
        got.append(buf, n);
    return got;
}

} // namespace

TEST(ServerContext, KeepsTheCipherChoiceOfQtsDefaultServerConfiguration)
{
    const auto context = testContext();
    ASSERT_TRUE(context);
    if (QSslSocket::activeBackend() != QStringLiteral("openssl"))
        GTEST_SKIP() << "Qt's TLS backend here is not OpenSSL: its cipher names differ";
    QByteArray qtNames;
    for (const QSslCipher &c : QSslConfiguration::defaultConfiguration().ciphers())
        qtNames += (qtNames.isEmpty() ? "" : ":") + c.name().toLatin1();
    EXPECT_EQ(context->cipherNames(), qtNames);
    EXPECT_FALSE(qtNames.isEmpty());
}

TEST(ServerContext, RefusesWhatDoesNotParseOrBelongTogether)
{
    const auto a = TestCertificates::make("127.0.0.1");
    const auto b = TestCertificates::make("127.0.0.1");
    ASSERT_TRUE(a && b);
    const struct
    {
        const char *name;
        QByteArray chain;
        QByteArray key;
        const char *error;
    } rows[] = {
        {"no certificate", "not pem", a->keyPem, "no PEM certificate"},
        {"no key", a->certPem, "not pem", "no PEM private key"},
        {"another's key", a->certPem, b->keyPem, "the certificate does not belong to the key"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        QString error;
        EXPECT_FALSE(ServerContext::fromPem(row.chain, row.key, error));
        EXPECT_EQ(error.toStdString(), row.error);
        EXPECT_EQ(ERR_peek_error(), 0u); // nothing left behind for the thread's next TLS user
    }
}

TEST(ServerSession, HandshakeDataAndCloseAlertsBothWaysThenResumption)
{
    const auto context = testContext();
    ASSERT_TRUE(context);
    for (const char *version : {"1.3", "1.2"}) {
        SCOPED_TRACE(version);
        SSL_SESSION *saved = nullptr;
        {
            MemoryClient client(version);
            ServerSession server(context);
            // Written before the handshake: it waits, then goes.
            server.write("early", 5);
            EXPECT_EQ(server.unsent(), 5);
            client.exchange(server);
            ASSERT_EQ(server.state(), ServerSession::State::Open) << server.error().toStdString();
            EXPECT_FALSE(server.resumed());
            EXPECT_EQ(server.unsent(), 0);
            ASSERT_EQ(SSL_write(client.ssl, "GET / HTTP/1.1\r\n\r\n", 18), 18);
            client.exchange(server);
            EXPECT_EQ(readAll(server), "GET / HTTP/1.1\r\n\r\n");
            server.write("answer", 6);
            client.exchange(server);
            EXPECT_EQ(client.received, "earlyanswer");
            // Our close alert reaches the client; its own one ends what we read.
            server.close();
            client.exchange(server);
            EXPECT_EQ(SSL_get_shutdown(client.ssl) & SSL_RECEIVED_SHUTDOWN, SSL_RECEIVED_SHUTDOWN);
            SSL_shutdown(client.ssl);
            client.exchange(server);
            readAll(server);
            EXPECT_EQ(server.state(), ServerSession::State::PeerClosed);
            saved = SSL_get1_session(client.ssl);
        }
        ASSERT_TRUE(saved);
        {
            MemoryClient client(version, saved);
            ServerSession server(context);
            client.exchange(server);
            ASSERT_EQ(server.state(), ServerSession::State::Open) << server.error().toStdString();
            EXPECT_TRUE(server.resumed());
        }
        {
            // Another context of the same certificate has its own ticket keys and cache.
            QString error;
            const auto certs = TestCertificates::make("127.0.0.1");
            ASSERT_TRUE(certs);
            const auto other = ServerContext::fromPem(certs->certPem, certs->keyPem, error);
            ASSERT_TRUE(other);
            MemoryClient client(version, saved);
            ServerSession server(other);
            client.exchange(server);
            ASSERT_EQ(server.state(), ServerSession::State::Open) << server.error().toStdString();
            EXPECT_FALSE(server.resumed());
        }
        SSL_SESSION_free(saved);
    }
}

TEST(ServerSession, GarbageIsAnErrorValue)
{
    const auto context = testContext();
    ASSERT_TRUE(context);
    for (const QByteArray &garbage : {QByteArray(100, '\x17'), QByteArray("GET / HTTP/1.1\r\n\r\n"),
                                      QByteArray("\x16\x03\x01\xff\xff", 5) + QByteArray(10, 'x')}) {
        ServerSession server(context);
        EXPECT_EQ(server.feed(garbage.constData(), garbage.size()), ServerSession::State::Failed);
        EXPECT_TRUE(server.error().startsWith("Error during TLS handshake: ")) << server.error().toStdString();
        server.take(); // an alert, where OpenSSL makes one
        // Nothing more happens to a failed session.
        char buf[16];
        EXPECT_EQ(server.read(buf, sizeof buf), 0);
        server.write("x", 1);
        EXPECT_TRUE(server.take().isEmpty());
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

TEST(ServerTlsStream, AHandshakeThatNeverFinishesIsClosedAtItsLimit)
{
    const auto context = testContext();
    ASSERT_TRUE(context);
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, listener.serverPort());
    ASSERT_TRUE(listener.waitForNewConnection(5000));
    QTcpSocket *accepted = listener.nextPendingConnection();
    ServerTlsStream stream(accepted, context);
    stream.setHandshakeTimeout(300);
    QSignalSpy failed(&stream, &ServerTlsStream::failed);
    stream.start();
    ASSERT_TRUE(client.waitForConnected(5000));
    client.write("\x16\x03\x01\x01\x00", 5); // a record header, and then nothing
    EXPECT_TRUE(QTest::qWaitFor([&] { return client.state() == QAbstractSocket::UnconnectedState; }, 10000));
    EXPECT_EQ(failed.count(), 1);
    EXPECT_TRUE(stream.errorString().contains("did not finish")) << stream.errorString().toStdString();
    EXPECT_FALSE(stream.isEncrypted());
}
