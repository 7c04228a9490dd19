// A site's server TLS context is built once, when its certificate is issued, and handed out
// again for every later tunnel to the host: no PEM is parsed again, and one context (its
// session cache and ticket keys) serves all of the host's tunnels.

#include "localca.h"
#include "serverengine.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace sorvel::tls;

TEST(SiteTls, OneContextPerCachedSite)
{
    QTemporaryDir dir;
    QString error;
    auto ca = LocalCa::openOrCreate(dir.path(), error);
    ASSERT_TRUE(ca) << error.toStdString();
    const auto first = ca->siteCertificate("site.example");
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->serverTls) << first->serverTlsError.toStdString();
    // The context presents the site's own certificate, then the CA's.
    EXPECT_EQ(first->serverTls->chainPem(), first->chainPem);
    EXPECT_TRUE(first->chainPem.startsWith(first->certPem));
    // A cached host gets the very same site object, and with it the same context.
    const auto again = ca->siteCertificate("SITE.example");
    EXPECT_EQ(again.get(), first.get());
    EXPECT_EQ(again->serverTls.get(), first->serverTls.get());
    // Another host has its own.
    const auto other = ca->siteCertificate("other.example");
    ASSERT_TRUE(other && other->serverTls);
    EXPECT_NE(other->serverTls.get(), first->serverTls.get());
    EXPECT_NE(other->serverTls->chainPem(), first->serverTls->chainPem());
}
