// The resend rule as a table: every method against every way a request can fail upstream.
#include "resendrule.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <vector>

using namespace sorvel::proxy;

using sorvel::proxy::MaySendAgain;
using sorvel::proxy::SendFailure;

TEST(ResendRule, ByMethodAndHowItFailed)
{
    struct Row
    {
        QByteArray method;
        // ConnectFailed, TunnelRefused, ProxyGatewayError, KeptConnectionClosed, NoAnswer
        std::vector<bool> again;
    };
    const std::vector<SendFailure> columns = {SendFailure::ConnectFailed, SendFailure::TunnelRefused,
                                              SendFailure::ProxyGatewayError, SendFailure::KeptConnectionClosed,
                                              SendFailure::NoAnswer};
    const std::vector<Row> rows = {
        {"GET", {true, true, true, true, false}},
        {"HEAD", {true, true, true, true, false}},
        {"OPTIONS", {true, true, true, true, false}},
        {"POST", {true, true, false, false, false}},
        {"PUT", {true, true, false, false, false}},
        {"PATCH", {true, true, false, false, false}},
        {"DELETE", {true, true, false, false, false}},
        // Unknown, or not as the browser writes a method: treated as unsafe.
        {"PROPFIND", {true, true, false, false, false}},
        {"get", {true, true, false, false, false}},
        {"", {true, true, false, false, false}},
    };
    for (const Row &r : rows)
        for (size_t i = 0; i < columns.size(); ++i) {
            SCOPED_TRACE(r.method.constData() + std::string(" / column ") + std::to_string(i));
            EXPECT_EQ(MaySendAgain(r.method, columns[i]), r.again[i]);
        }
}
