// The key-exchange groups of the proxy's TLS, read from real handshakes with OpenSSL's own
// tools: what its fetches offer an https relay, and what its intercepted tunnels accept,
// whatever the host's OpenSSL configuration lists (here P-384 first).

#include "engineharness.h"
#include "tlstrace.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace sorvel::settings;

namespace {

const QStringList OwnGroups{"ecdh_x25519", "secp256r1"};

} // namespace

TEST(TlsGroups, FetchesOfferOnlyX25519AndP256)
{
    auto server = TraceServer::start();
    ASSERT_TRUE(server);

    EngineHarness h;
    h.form.relayUrls = {"https://127.0.0.1:" + QByteArray::number(server->port()) + "/rel.cgi"};
    h.form.settings.setValue(SettingKey::CaFile, server->caFile().toLocal8Bit());
    RawHttpClient browser(h.port);
    ASSERT_TRUE(browser.send("GET http://h.invalid/page HTTP/1.0\r\n\r\n"));
    ASSERT_TRUE(spinUntil([&] { return server->trace().count("ClientHello") >= 1; }, 10000));
    EXPECT_EQ(TracedGroups(server->trace(), "ClientHello"), OwnGroups) << server->trace().constData();
}

TEST(TlsGroups, InterceptedTunnelsAcceptOnlyX25519AndP256)
{
    QTemporaryDir caDir;
    EngineHarness h;
    h.engine->StopService();
    h.form.settings.setValue(SettingKey::HttpsRelay, "1");
    h.engine->setCaFolder(caDir.path());
    h.engine->StartService();
    // A client that prefers P-384, as this host's configuration does: the server asks for
    // another key share, and takes X25519.
    const QByteArray trace = TraceClient("site.invalid:443", "P-384:P-521:P-256:X25519", h.port);
    EXPECT_TRUE(trace.contains("Server Temp Key: X25519")) << trace.constData();
    EXPECT_EQ(trace.count("ClientHello"), 2);
    // A client whose first share is P-256 is served with it, and told the server's list.
    const QByteArray p256 = TraceClient("site.invalid:443", "P-256:X25519:P-384", h.port);
    EXPECT_EQ(TracedGroups(p256, "EncryptedExtensions"), OwnGroups) << p256.constData();
    // A client with P-384 alone finds no group in common.
    const QByteArray p384 = TraceClient("site2.invalid:443", "P-384", h.port);
    EXPECT_FALSE(p384.contains("EncryptedExtensions")) << p384.constData();
}
