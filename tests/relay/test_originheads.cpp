// sorvel-relay and origins whose answer heads a browser would read otherwise than the relay
// does: a lone CR inside a line, framings that disagree. The relay answers its own 502.

#include "curlmulti.h"
#include "relayfetch.h"
#include "relaywire.h"
#include "stuborigin.h"

#include <QTest>
#include <gtest/gtest.h>

using namespace sorvel::net;
using namespace sorvel::relay;

namespace {

TEST(RelayOriginHeads, RefusedWithTheRelaysOwn502)
{
    RelayConfig config;
    config.keyTable = defaultKeyTable();
    config.allowPrivateTargets = true;
    CurlMulti multi;
    struct Case
    {
        const char *name;
        QByteArray reply;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"lone CR in a header line", "HTTP/1.1 200 OK\r\nX-A: 1\rSet-Cookie: a=b\r\nContent-Length: 2\r\n\r\nok", true},
        {"lone CR in the status line", "HTTP/1.1 200 OK\rSet-Cookie: a=b\r\nContent-Length: 2\r\n\r\nok", true},
        {"two different lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 4\r\n\r\nokok", true},
        {"length beside chunked",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", true},
        {"the same length listed", "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\nSet-Cookie: a=b\r\n\r\nok", true},
        {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: 2x\r\nSet-Cookie: a=b\r\n\r\nok", true},
        {"length beside another coding",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: gzip\r\nSet-Cookie: a=b\r\n\r\nok", true},
        {"an ordinary answer", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StubOrigin origin(c.reply);
        RelayExchange exchange(config, multi);
        std::optional<RelayResult> result;
        exchange.start(encipherEnvelope("GET|" + origin.url("/x") + "|Accept: */*\r\n", config.keyTable),
                       [&](const RelayResult &r) { result = r; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, 20000));
        const auto plain = readRelayAnswer(result->body, config.keyTable);
        ASSERT_TRUE(plain);
        if (c.refused) {
            EXPECT_TRUE(plain->startsWith("HTTP/1.1 502 Bad Gateway\r\n")) << plain->constData();
            EXPECT_TRUE(plain->contains("the origin's answer head is refused")) << plain->constData();
            EXPECT_FALSE(plain->contains("Set-Cookie"));
        } else {
            EXPECT_TRUE(plain->startsWith("HTTP/1.1 200 OK\r\n")) << plain->constData();
        }
    }
}

} // namespace
