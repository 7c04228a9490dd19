// Hostile clients of the standalone relay, served in-process on loopback: clients without
// the password that post large bodies, a flood of connections, a client that never reads;
// and a burst of browsers through the proxy beyond the relay's connection cap.

#include "crowd.h"
#include "curlworkers.h"
#include "engineharness.h"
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
    void start(bool withPassword, int stallMs = 60'000, int cap = MaxClientConnections, int capWaitMs = 0)
    {
        config.keyTable = defaultKeyTable();
        config.allowPrivateTargets = true;
        if (withPassword) {
            config.user = "user";
            config.password = "p4ss";
        }
        server = std::make_unique<RelayServer>(config, workers);
        server->setAnswerStallMs(stallMs);
        server->setConnectionCap(cap);
        server->setCapWaitMs(capWaitMs);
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

// 256 open connections at most: the next one is not taken (it would have been answered 503
// at once before) but waits in the listening socket's queue, and is served as soon as one
// of the 256 goes.
TEST_F(RelayClients, ConnectionsBeyondTheCapWaitTheirTurn)
{
    start(false);
    std::vector<std::unique_ptr<RawHttpClient>> idle;
    for (int i = 0; i < MaxClientConnections; ++i)
        idle.push_back(std::make_unique<RawHttpClient>(server->port()));
    ASSERT_TRUE(spinUntil([&] { return server->openConnections() == MaxClientConnections; }, 10000))
        << server->openConnections();

    RawHttpClient over(server->port());
    ASSERT_TRUE(over.wasConnected()) << "the system queues it";
    ASSERT_TRUE(over.send("GET / HTTP/1.0\r\n\r\n"));
    EXPECT_FALSE(over.readUntil([](const QByteArray &r) { return !r.isEmpty(); }, 300))
        << "answered while the relay is full: " << over.received().toStdString();
    EXPECT_EQ(server->openConnections(), MaxClientConnections);

    idle.front()->close();
    ASSERT_TRUE(over.readToEnd(5000));
    EXPECT_TRUE(over.received().startsWith("HTTP/1.0 405")) << over.received().toStdString();
    over.close();
    idle.clear();
    EXPECT_TRUE(spinUntil([&] { return server->openConnections() == 0; }, 5000));
}

// A relay that stays full (here 4 connections that send nothing) while no connection ends
// for the wait (shortened) answers those that wait 503 and closes them, rather than leave
// them without an answer; its own connections are not touched. Through the proxy, the
// browser gets a 502 with the relay's words and the log says what the relay answered.
TEST_F(RelayClients, FullRelayTellsThoseWaitingAfterAWhile)
{
    constexpr int Cap = 4;
    start(false, 60'000, Cap, 300);
    std::vector<std::unique_ptr<RawHttpClient>> idle;
    for (int i = 0; i < Cap; ++i)
        idle.push_back(std::make_unique<RawHttpClient>(server->port()));
    ASSERT_TRUE(spinUntil([&] { return server->openConnections() == Cap; }, 5000)) << server->openConnections();
    std::vector<std::unique_ptr<RawHttpClient>> waiting;
    for (int i = 0; i < 3; ++i) {
        waiting.push_back(std::make_unique<RawHttpClient>(server->port()));
        ASSERT_TRUE(waiting.back()->send("GET / HTTP/1.0\r\n\r\n"));
    }
    for (auto &w : waiting) {
        ASSERT_TRUE(w->readToEnd(10000));
        EXPECT_TRUE(w->received().startsWith("HTTP/1.0 503 Service Unavailable\r\n")) << w->received().toStdString();
        EXPECT_TRUE(w->received().contains("Connection: close")) << w->received().toStdString();
    }
    waiting.clear();
    EXPECT_TRUE(spinUntil([&] { return server->openConnections() == Cap; }, 5000)) << server->openConnections();
    for (auto &c : idle)
        EXPECT_TRUE(c->isConnected());

    // Through the proxy the browser learns it from the answer and the log from its line.
    StubOrigin origin(StubOrigin::okReply("page", "text/plain"));
    EngineHarness h(2);
    h.form.relayUrls = {"http://127.0.0.1:" + QByteArray::number(server->port()) + "/rel.cgi"};
    const BrowserResult r = h.request("GET", origin.url("/p"));
    EXPECT_TRUE(r.received.startsWith("HTTP/1.0 502 Bad Gateway\r\n")) << r.received.constData();
    EXPECT_TRUE(r.received.contains("the relay is serving as many connections as it takes")) << r.received.constData();
    EXPECT_TRUE(spinUntil([&] { return h.form.linesStartingWith("RESP").size() >= 2; }, 5000));
    EXPECT_EQ(h.form.linesStartingWith("RESP"), QByteArrayList({"RESP 1:Err 503 Service Unavailable", "RESP 1:Err(Relay server)"}))
        << h.form.log.join('\n').constData();
}

// A full relay whose connections include kept ones waiting for their next request ends one
// of those for a new client, which is served at once (kept connections would
// otherwise hold their places for their 30 s idle time).
TEST_F(RelayClients, KeptIdleConnectionGivesWayToANewClient)
{
    constexpr int Cap = 2;
    start(false, 60'000, Cap);
    StubOrigin origin(StubOrigin::okReply("kept", "text/plain"));
    const QByteArray envelope = encipherEnvelope("GET|" + origin.url("/a") + "|Accept: */*\r\n", config.keyTable);
    const QByteArray post11 = "POST /rel HTTP/1.1\r\nHost: relay\r\nContent-Length: " + QByteArray::number(envelope.size())
                              + "\r\n\r\n" + envelope;
    // A whole answer, by its length: the connection stays open after it.
    const auto whole = [](const QByteArray &r) {
        const qsizetype end = r.indexOf("\r\n\r\n");
        const qsizetype at = r.indexOf("Content-Length: ");
        return end > 0 && at > 0 && at < end && r.size() - end - 4 == r.mid(at + 16, end - at - 16).split('\r')[0].toLongLong();
    };
    std::vector<std::unique_ptr<RawHttpClient>> kept;
    for (int i = 0; i < Cap; ++i) {
        kept.push_back(std::make_unique<RawHttpClient>(server->port()));
        ASSERT_TRUE(kept.back()->send(post11));
        ASSERT_TRUE(kept.back()->readUntil(whole, 5000)) << kept.back()->received().toStdString();
        ASSERT_TRUE(kept.back()->received().startsWith("HTTP/1.1 200 OK\r\n"));
    }
    ASSERT_TRUE(spinUntil([&] { return server->openConnections() == Cap; }, 5000)) << server->openConnections();

    RawHttpClient fresh(server->port());
    ASSERT_TRUE(fresh.send(post11));
    ASSERT_TRUE(fresh.readUntil(whole, 5000)) << fresh.received().toStdString();
    EXPECT_TRUE(fresh.received().startsWith("HTTP/1.1 200 OK\r\n"));
    // One of the kept connections made the room: it is closed without a word; the other
    // stays.
    int closed = -1;
    for (int round = 0; round < 100 && closed < 0; ++round)
        for (int k = 0; k < Cap && closed < 0; ++k) {
            const qsizetype had = kept[size_t(k)]->received().size();
            kept[size_t(k)]->readUntil([](const QByteArray &) { return false; }, 25);
            EXPECT_EQ(kept[size_t(k)]->received().size(), had) << "no word on a kept connection";
            if (kept[size_t(k)]->atEnd())
                closed = k;
        }
    ASSERT_GE(closed, 0) << "no kept connection made room";
    RawHttpClient &other = *kept[size_t(1 - closed)];
    EXPECT_TRUE(other.isConnected());
    EXPECT_FALSE(other.atEnd());
    EXPECT_LE(server->openConnections(), Cap);
}

// Many browsers at once through the proxy's relay route, more than the relay takes at once
// (its cap lowered to 8 here, 256 in use): every one is answered with its page, and the log
// holds no error. Before, the relay answered those beyond its cap 503 and the browsers got
// 502 ("the relay is serving as many connections as it takes").
TEST_F(RelayClients, BurstBeyondTheCapThroughTheProxyIsAnsweredWhole)
{
    constexpr int Cap = 8;
    constexpr int Browsers = 60;
    start(false, 60'000, Cap);
    StubOrigin origin(StubOrigin::okReply("page", "text/plain"));
    EngineHarness h(4);
    h.form.relayUrls = {"http://127.0.0.1:" + QByteArray::number(server->port()) + "/rel.cgi"};
    BrowserCrowd crowd(h.port);
    for (int i = 0; i < Browsers; ++i)
        crowd.add("GET " + origin.url("/p" + QByteArray::number(i)) + " HTTP/1.0\r\nHost: 127.0.0.1:" + QByteArray::number(origin.port())
                  + "\r\n\r\n");
    ASSERT_TRUE(crowd.runUntilAllEnded(60000)) << crowd.endedCount();
    int answered = 0;
    for (int i = 0; i < Browsers; ++i) {
        const QByteArray &r = crowd[i].received();
        if (r.startsWith("HTTP/1.1 200 OK") && r.endsWith("page"))
            ++answered;
        else
            ADD_FAILURE() << i << ": " << r.left(300).constData();
    }
    EXPECT_EQ(answered, Browsers);
    // The log lines follow the answers.
    EXPECT_TRUE(spinUntil([&] { return h.form.linesStartingWith("RESP").size() >= Browsers; }, 5000));
    EXPECT_EQ(h.form.linesStartingWith("RESP").size(), Browsers);
    for (const QByteArray &line : h.form.linesStartingWith("RESP"))
        EXPECT_TRUE(line.endsWith(":Decrypt OK")) << line.constData();
    EXPECT_LE(server->openConnections(), Cap);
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
