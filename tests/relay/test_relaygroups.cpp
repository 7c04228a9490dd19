// The key-exchange groups of sorvel-relay's TLS, read from real handshakes with OpenSSL's
// own tools: what its origin fetches offer, and what its https listener accepts, whatever
// the host's OpenSSL configuration lists (here P-384 first).

#include "peers.h"
#include "relaywire.h"
#include "tlstrace.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace {

const QStringList OwnGroups{"ecdh_x25519", "secp256r1"};

// Posts the enciphered envelope to the relay; the relay's answer does not matter here.
void post(const QByteArray &url, const QByteArray &envelope)
{
    const QByteArray body = encipherEnvelope(envelope, defaultKeyTable());
    CURL *e = curl_easy_init();
    curl_easy_setopt(e, CURLOPT_URL, url.constData());
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.constData());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, +[](char *, size_t s, size_t n, void *) { return s * n; });
    curl_easy_setopt(e, CURLOPT_TIMEOUT, 20L);
    curl_easy_perform(e);
    curl_easy_cleanup(e);
}

} // namespace

TEST(RelayTlsGroups, OriginFetchesOfferOnlyX25519AndP256)
{
    auto origin = TraceServer::start();
    ASSERT_TRUE(origin);
    auto relay = StandaloneRelayProcess::start("AllowPrivateTargets=1\r\nCaFile=" + origin->caFile().toLocal8Bit() + "\r\n");
    ASSERT_TRUE(relay);
    post(relay->url(), "GET|https://127.0.0.1:" + QByteArray::number(origin->port()) + "/|");
    EXPECT_EQ(TracedGroups(origin->trace(), "ClientHello"), OwnGroups) << origin->trace().constData();
}

TEST(RelayTlsGroups, HttpsListenerAcceptsOnlyX25519AndP256)
{
    auto certs = TestCertificates::make("127.0.0.1");
    ASSERT_TRUE(certs);
    auto relay = StandaloneRelayProcess::start("AllowPrivateTargets=1\r\n", certs->certPem, certs->keyPem);
    ASSERT_TRUE(relay);
    const QByteArray target = "127.0.0.1:" + QByteArray::number(relay->port());
    // A client that prefers P-384, as this host's configuration does: the server asks for
    // another key share, and takes X25519.
    const QByteArray trace = TraceClient(target, "P-384:P-521:P-256:X25519");
    EXPECT_TRUE(trace.contains("Server Temp Key: X25519")) << trace.constData();
    EXPECT_EQ(trace.count("ClientHello"), 2);
    // A client whose first share is P-256 is served with it, and told the server's list.
    const QByteArray p256 = TraceClient(target, "P-256:X25519:P-384");
    EXPECT_EQ(TracedGroups(p256, "EncryptedExtensions"), OwnGroups) << p256.constData();
    // A client with P-384 alone finds no group in common.
    EXPECT_FALSE(TraceClient(target, "P-384").contains("EncryptedExtensions"));
}
