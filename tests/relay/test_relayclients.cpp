// Hostile clients of the standalone relay, served in-process on loopback: clients without
// the password that post large bodies, a flood of connections, a client that never reads.

#include "curlworkers.h"
#include "procstats.h"
#include "rawhttpclient.h"
#include "relayserver.h"
#include "relaywire.h"
#include "stuborigin.h"

#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace sorvel::net;
using namespace sorvel::relay;

namespace {

const QByteArray Credentials = "Authorization: Basic dXNlcjpwNHNz\r\n"; // user:p4ss

class RelayClients : public ::testing::Test
{
protected:
    void start(bool withPassword, int stallMs = 60'000)
    {
        config.keyTable = defaultKeyTable();
        config.allowPrivateTargets = true;
        if (withPassword) {
            config.user = "user";
            config.password = "p4ss";
        }
        server = std::make_unique<RelayServer>(config, workers);
        server->setAnswerStallMs(stallMs);
        QString error;
        ASSERT_TRUE(server->listen(QHostAddress::LocalHost, 0, error)) << error.toStdString();
    }

    static QByteArray postHead(qint64 length, const QByteArray &extra = {})
    {
        return "POST /rel HTTP/1.0\r\nHost: relay\r\n" + extra + "Content-Length: " + QByteArray::number(length)
               + "\r\n\r\n";
    }

    RelayConfig config;
    CurlWorkers workers{2};
    std::unique_ptr<RelayServer> server;
};

// The 401 comes as soon as the header is whole, before any body byte; what the client still
// sends (up to 64 MiB) is read and dropped, so it gets the answer and a clean end, never a
// reset, also when it posts its whole body first and only then reads, as the proxy does.
TEST_F(RelayClients, UnauthenticatedPostIsRefusedBeforeItsBody)
{
    start(true);
    struct Case
    {
        const char *name;
        QByteArray extraHeader;
        qint64 bodyBeforeAnswer; // sent before the client reads
        qint64 bodyAfterAnswer;  // sent after the 401 arrived
    };
    const std::vector<Case> cases = {
        {"no credentials, header only", {}, 0, 32 * 1024 * 1024},
        {"wrong password", "Authorization: Basic dXNlcjp3cm9uZw==\r\n", 0, 1024 * 1024},
        {"whole body first, then reading", {}, 4 * 1024 * 1024, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const qint64 length = 64 * 1024 * 1024;
        RawHttpClient client(server->port());
        ASSERT_TRUE(client.send(postHead(length, c.extraHeader)));
        if (c.bodyBeforeAnswer) {
            ASSERT_TRUE(client.send(QByteArray(c.bodyBeforeAnswer, 'b')));
        }
        ASSERT_TRUE(client.readUntil([](const QByteArray &r) { return r.contains("\r\n\r\n"); }, 5000));
        EXPECT_TRUE(client.received().startsWith("HTTP/1.0 401 Unauthorized\r\n")) << client.received().toStdString();
        EXPECT_TRUE(client.received().contains("WWW-Authenticate: Basic realm=\"sorvel-relay\"\r\n"));
        if (c.bodyAfterAnswer) {
            EXPECT_TRUE(client.send(QByteArray(c.bodyAfterAnswer, 'b'))) << "the relay keeps reading after its 401";
        }
        EXPECT_TRUE(client.readToEnd(5000));
        EXPECT_FALSE(client.wasReset());
        EXPECT_TRUE(client.received().endsWith("the relay requires its user name and password\n"));
    }
    // With the password, the same relay serves (a body that is no envelope gets its 400).
    RawHttpClient client(server->port());
    ASSERT_TRUE(client.send(postHead(3, Credentials) + "abc"));
    ASSERT_TRUE(client.readToEnd(5000));
    EXPECT_FALSE(client.received().startsWith("HTTP/1.0 401")) << client.received().toStdString();
}

// After its answer the relay drains at most 64 MiB: a client that goes on sending is cut off.
TEST_F(RelayClients, DrainAfterTheAnswerIsBounded)
{
    start(true);
    RawHttpClient client(server->port());
    ASSERT_TRUE(client.send(postHead(1024LL * 1024 * 1024)));
    ASSERT_TRUE(client.readUntil([](const QByteArray &r) { return r.contains("\r\n\r\n"); }, 5000));
    const QByteArray piece(4 * 1024 * 1024, 'x');
    int sent = 0;
    while (sent < 40 && client.send(piece))
        ++sent;
    EXPECT_LT(sent, 40) << "160 MiB taken after the answer";
    EXPECT_GE(sent, 15) << "less than 60 MiB taken after the answer";
    EXPECT_TRUE(spinUntil([&] { return server->openConnections() == 0; }, 5000));
}

// 30 clients without the password, each posting 16 MiB of a declared 64 MiB: the relay holds
// none of it (it held every byte before, 480 MiB in all, only to answer 401 at the end).
TEST_F(RelayClients, UnauthenticatedBodiesAreNeverHeld)
{
    if (underAddressSanitizer())
        GTEST_SKIP() << "memory figures mean nothing under AddressSanitizer";
    start(true);
    std::vector<std::unique_ptr<RawHttpClient>> clients;
    for (int i = 0; i < 30; ++i) {
        clients.push_back(std::make_unique<RawHttpClient>(server->port()));
        ASSERT_TRUE(clients.back()->send(postHead(64 * 1024 * 1024)));
    }
    const long long before = residentKiB();
    const QByteArray piece(1024 * 1024, 'b');
    for (int mib = 0; mib < 16; ++mib)
        for (auto &c : clients)
            ASSERT_TRUE(c->send(piece));
    const long long grown = residentKiB() - before;
    for (auto &c : clients) {
        ASSERT_TRUE(c->readUntil([](const QByteArray &r) { return r.contains("\r\n\r\n"); }, 5000));
        EXPECT_TRUE(c->received().startsWith("HTTP/1.0 401"));
    }
    EXPECT_LT(grown, 128 * 1024) << "KiB grown while 480 MiB of unauthenticated body arrived";
}

// 256 open connections at most: the next one gets 503 and is closed; once one goes, a new
// connection is served again.
TEST_F(RelayClients, ConnectionsAreCappedAt256)
{
    start(false);
    std::vector<std::unique_ptr<RawHttpClient>> idle;
    for (int i = 0; i < MaxClientConnections; ++i)
        idle.push_back(std::make_unique<RawHttpClient>(server->port()));
    ASSERT_TRUE(spinUntil([&] { return server->openConnections() == MaxClientConnections; }, 10000))
        << server->openConnections();

    RawHttpClient over(server->port());
    ASSERT_TRUE(over.readToEnd(5000));
    EXPECT_TRUE(over.received().startsWith("HTTP/1.0 503 Service Unavailable\r\n")) << over.received().toStdString();
    over.close();
    EXPECT_TRUE(spinUntil([&] { return server->openConnections() == MaxClientConnections; }, 5000));

    idle.front()->close();
    ASSERT_TRUE(spinUntil([&] { return server->openConnections() < MaxClientConnections; }, 5000));
    RawHttpClient again(server->port());
    ASSERT_TRUE(again.send("GET / HTTP/1.0\r\n\r\n"));
    ASSERT_TRUE(again.readToEnd(5000));
    EXPECT_TRUE(again.received().startsWith("HTTP/1.0 405")) << again.received().toStdString();
    again.close();
    idle.clear();
    EXPECT_TRUE(spinUntil([&] { return server->openConnections() == 0; }, 5000));
}

// A client that sends its request and then reads nothing of a large answer is dropped once
// the answer has made no progress for the stall time (shortened here).
TEST_F(RelayClients, ClientThatStopsReadingIsDropped)
{
    start(false, 400);
    StubOrigin origin(StubOrigin::okReply(QByteArray(32 * 1024 * 1024, 'z'), "application/octet-stream"));
    const QByteArray envelope = encipherEnvelope("GET|" + origin.url("/big") + "|Accept: */*\r\n", config.keyTable);
    RawHttpClient client(server->port());
    ASSERT_TRUE(client.send(postHead(envelope.size()) + envelope));
    ASSERT_TRUE(origin.waitForRequests(1));
    EXPECT_TRUE(spinUntil([&] { return server->openConnections() == 0; }, 15000))
        << "the connection of a client that reads nothing stays open";
    client.readToEnd(10000);
    EXPECT_LT(client.received().size(), 32 * 1024 * 1024) << "the answer was cut off";
}

} // namespace
