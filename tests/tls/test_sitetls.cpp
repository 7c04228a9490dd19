// A site's server TLS configuration is built once, when its certificate is issued, and
// handed out again for every later tunnel to the host: no PEM is parsed again.

#include "localca.h"
#include "tlsgroups.h"

#include <QSslEllipticCurve>
#include <QSslKey>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace sorvel::tls;

TEST(SiteTls, OneConfigurationPerCachedSite)
{
    QTemporaryDir dir;
    QString error;
    auto ca = LocalCa::openOrCreate(dir.path(), error);
    ASSERT_TRUE(ca) << error.toStdString();
    const auto first = ca->siteCertificate("site.example");
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->serverTls) << first->serverTlsError.toStdString();
    // The configuration presents the site's own certificate and the CA's, with its key.
    const QList<QSslCertificate> chain = first->serverTls->localCertificateChain();
    ASSERT_EQ(chain.size(), 2);
    EXPECT_EQ(chain[0].toPem(), first->certPem);
    EXPECT_FALSE(first->serverTls->privateKey().isNull());
    EXPECT_EQ(first->serverTls->ellipticCurves().size(), 2);
    // A cached host gets the very same site object, and with it the same configuration.
    const auto again = ca->siteCertificate("SITE.example");
    EXPECT_EQ(again.get(), first.get());
    EXPECT_TRUE(*again->serverTls == *first->serverTls);
    // Another host has its own.
    const auto other = ca->siteCertificate("other.example");
    ASSERT_TRUE(other && other->serverTls);
    EXPECT_NE(other->serverTls->localCertificate(), first->serverTls->localCertificate());
}
