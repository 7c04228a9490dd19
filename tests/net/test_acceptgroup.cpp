// Acceptors that take turns on one listening descriptor: while the server is quiet only the
// lead watches (so that a connection wakes one thread); load, a busy lead or the lead's going
// makes every acceptor watch again, and no connection is ever left untaken. A group's cap:
// the connections beyond it wait and are taken in turn as others end.

#include "rawhttpclient.h"
#include "socketacceptor.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

using namespace sorvel::net;

namespace {

TEST(AcceptGroup, NextWatchStep)
{
    struct Row
    {
        bool lead, found, quiet;
        int own;
        qint64 quietForMs;
        WatchStep want;
    };
    constexpr int hold = AcceptGroup::RestAfterMs;
    constexpr int share = AcceptGroup::LeadShare;
    const Row rows[] = {
        {true, true, true, 1, hold, WatchStep::Keep},
        {true, true, true, share - 1, hold, WatchStep::Keep},
        {true, true, true, share, hold, WatchStep::WakeAll}, // long-lived connections spread
        {false, false, true, 0, hold, WatchStep::Rest},      // woken for nothing
        {false, true, true, 1, hold, WatchStep::Rest},
        {false, true, true, 1, hold * 100, WatchStep::Rest},
        // Load that begins wakes the others; so does a taker under load with its share.
        {true, true, false, 1, hold, WatchStep::WakeAll},
        {false, true, false, 1, hold * 100, WatchStep::WakeAll},
        {true, true, false, share, 0, WatchStep::WakeAll},
        {false, true, false, share, 0, WatchStep::WakeAll},
        // Load that goes on (near the threshold it comes and goes with each request) wakes
        // nobody again, and a watcher that finds nothing rests: every watcher is woken by
        // each connection, and all but one find nothing.
        {true, true, false, 1, 0, WatchStep::Keep},
        {true, true, false, share - 1, hold - 1, WatchStep::Keep},
        {false, true, false, 1, 0, WatchStep::Keep},
        {false, false, false, 0, 0, WatchStep::Rest},
        {false, false, false, 2, hold, WatchStep::Rest},
        {true, false, false, 0, 0, WatchStep::Keep}, // the lead always watches
        {true, false, true, 0, hold, WatchStep::Keep},
        // Quiet a moment ago only: a taker keeps watching rather than rest now and be woken
        // again at the next one.
        {false, true, true, 1, 0, WatchStep::Keep},
        {false, true, true, 1, hold - 1, WatchStep::Keep},
        {true, true, true, 1, 0, WatchStep::Keep},
        {true, true, true, share, 0, WatchStep::WakeAll},
    };
    for (const Row &r : rows)
        EXPECT_EQ(NextWatchStep(r.lead, r.found, r.quiet, r.own, r.quietForMs, hold), r.want)
            << r.lead << r.found << r.quiet << r.own << " " << r.quietForMs;
}

// Three acceptors (in one thread here; in the proxy, one per worker thread) on a real
// listener, with clients that connect one after another.
struct Fixture
{
    QTcpServer listener;
    std::atomic<bool> quiet{true};
    std::shared_ptr<AcceptGroup> group = std::make_shared<AcceptGroup>([this] { return quiet.load(); });
    std::vector<std::unique_ptr<SocketAcceptor>> acceptors;
    std::vector<int> taken = std::vector<int>(3, 0);
    bool keep = false; // keep the accepted sockets open (as a tunnel would)
    std::vector<std::unique_ptr<QTcpSocket>> kept;
    std::vector<std::unique_ptr<QTcpSocket>> clients;

    explicit Fixture(int restAfterMs = 0)
    {
        group->setRestAfterMs(restAfterMs);
        listener.listen(QHostAddress::LocalHost);
        listener.pauseAccepting(); // the acceptors take the connections, not the server
        for (int i = 0; i < 3; ++i) {
            acceptors.push_back(std::make_unique<SocketAcceptor>([this, i](QTcpSocket *s) {
                ++taken[size_t(i)];
                if (keep)
                    kept.emplace_back(s);
                else
                    delete s;
            }));
            acceptors.back()->setGroup(group);
            acceptors.back()->acceptFrom(listener.socketDescriptor());
        }
    }
    int total() const { return taken[0] + taken[1] + taken[2]; }
    // One more client; true once some acceptor has taken it.
    bool connectOne()
    {
        const int before = total();
        clients.push_back(std::make_unique<QTcpSocket>());
        clients.back()->connectToHost(QHostAddress::LocalHost, listener.serverPort());
        return spinUntil([&] { return total() == before + 1; }, 5000);
    }
    bool watching(int i) const { return acceptors[size_t(i)]->isWatching(); }
};

TEST(AcceptGroup, QuietLeadTakesAloneAndLoadWakesTheOthers)
{
    Fixture f;
    ASSERT_TRUE(f.listener.isListening());
    EXPECT_TRUE(f.watching(0) && f.watching(1) && f.watching(2)) << "all watch at the start";

    // Quiet: the others rest once woken, and the lead takes every connection from then on.
    for (int i = 0; i < 10 && (f.watching(1) || f.watching(2)); ++i)
        ASSERT_TRUE(f.connectOne());
    EXPECT_TRUE(f.watching(0));
    EXPECT_FALSE(f.watching(1));
    EXPECT_FALSE(f.watching(2));
    const int leadBefore = f.taken[0];
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(f.connectOne()) << "connection " << i << " taken while only the lead watches";
    EXPECT_EQ(f.taken[0], leadBefore + 20);

    // Under load every acceptor watches again.
    f.quiet = false;
    ASSERT_TRUE(f.connectOne());
    EXPECT_TRUE(spinUntil([&] { return f.watching(1) && f.watching(2); }, 2000));

    // Quiet again: they rest again; then the lead goes, and the others watch and take.
    f.quiet = true;
    for (int i = 0; i < 10 && (f.watching(1) || f.watching(2)); ++i)
        ASSERT_TRUE(f.connectOne());
    ASSERT_FALSE(f.watching(1) || f.watching(2));
    f.acceptors[0]->acceptFrom(-1);
    EXPECT_TRUE(spinUntil([&] { return f.watching(1) || f.watching(2); }, 2000));
    const int othersBefore = f.taken[1] + f.taken[2];
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(f.connectOne()) << "taken after the lead went";
    EXPECT_EQ(f.taken[1] + f.taken[2], othersBefore + 5);
}

// Load that comes and goes with every connection (as near the threshold) wakes the others
// once, when it begins: those that then find nothing rest, and are not woken again at every
// connection; after a quiet stretch as long as the hold, load wakes them again.
TEST(AcceptGroup, LoadNearTheThresholdDoesNotFlip)
{
    constexpr int hold = 400;
    Fixture f(hold);
    for (int i = 0; i < 10 && (f.watching(1) || f.watching(2)); ++i)
        ASSERT_TRUE(f.connectOne());
    ASSERT_FALSE(f.watching(1) || f.watching(2)) << "quiet from the start: the others rest";

    f.quiet = false;
    ASSERT_TRUE(f.connectOne());
    ASSERT_TRUE(spinUntil([&] { return f.watching(1) && f.watching(2); }, 2000)) << "load begins";
    // In one thread the lead is always first: the others find nothing and rest.
    for (int i = 0; i < 10 && (f.watching(1) || f.watching(2)); ++i)
        ASSERT_TRUE(f.connectOne());
    ASSERT_FALSE(f.watching(1) || f.watching(2));
    for (int i = 0; i < 12; ++i) {
        f.quiet = i % 2 == 1;
        ASSERT_TRUE(f.connectOne()) << i;
        QTest::qWait(5); // a wake-up would be queued
        EXPECT_FALSE(f.watching(1) || f.watching(2)) << "woken again at connection " << i;
        EXPECT_TRUE(f.watching(0));
    }

    f.quiet = true;
    QTest::qWait(hold + 100);
    f.quiet = false;
    ASSERT_TRUE(f.connectOne());
    EXPECT_TRUE(spinUntil([&] { return f.watching(1) && f.watching(2); }, 2000)) << "load after a quiet stretch";
}

TEST(AcceptGroup, BusyLeadWakesTheOthers)
{
    Fixture f;
    for (int i = 0; i < 10 && (f.watching(1) || f.watching(2)); ++i)
        ASSERT_TRUE(f.connectOne());
    ASSERT_FALSE(f.watching(1) || f.watching(2));
    // Connections that stay open (tunnels) pile up in the lead until it has its share.
    f.keep = true;
    for (int i = 0; i < AcceptGroup::LeadShare; ++i)
        ASSERT_TRUE(f.connectOne());
    EXPECT_TRUE(spinUntil([&] { return f.watching(1) && f.watching(2); }, 2000))
        << "a lead with " << AcceptGroup::LeadShare << " connections of its own wakes the others";
}

// Three acceptors under a cap of 2, every one watching (load): of 6 clients 2 are served,
// each acceptor holds at most one more, and each held connection asks for room once (never
// for one that another acceptor took: every acceptor is woken by each connection). As served connections end, the waiting ones are served
// in turn, never more than 2 at once, and every one is served in the end.
TEST(AcceptGroup, CapServesTheRestInTurn)
{
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
    listener.pauseAccepting();
    auto group = std::make_shared<AcceptGroup>([] { return false; });
    group->setCap(2);
    std::vector<std::unique_ptr<QTcpSocket>> served;
    int servedInAll = 0;
    int overCap = 0;
    int roomAsked = 0;
    size_t most = 0;
    std::vector<std::unique_ptr<SocketAcceptor>> acceptors;
    for (int i = 0; i < 3; ++i) {
        acceptors.push_back(std::make_unique<SocketAcceptor>([&](QTcpSocket *s) {
            served.emplace_back(s);
            ++servedInAll;
            most = std::max(most, served.size());
        }));
        acceptors.back()->setOverCapHandler([&](QTcpSocket *s) {
            ++overCap;
            delete s;
        });
        acceptors.back()->setRoomMaker([&] { ++roomAsked; });
        acceptors.back()->setGroup(group);
        acceptors.back()->acceptFrom(listener.socketDescriptor());
    }
    constexpr int Clients = 6;
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    const auto connectClients = [&](int n) {
        for (int i = 0; i < n; ++i) {
            clients.push_back(std::make_unique<QTcpSocket>());
            clients.back()->connectToHost(QHostAddress::LocalHost, listener.serverPort());
        }
    };
    const auto holding = [&] {
        int n = 0;
        for (const auto &a : acceptors)
            n += a->isWaitingForRoom() ? 1 : 0;
        return n;
    };
    connectClients(2);
    ASSERT_TRUE(spinUntil([&] { return servedInAll == 2; }, 5000)) << servedInAll;
    // The group is full: one more connection wakes every acceptor, one holds it and asks for
    // room once.
    connectClients(1);
    ASSERT_TRUE(spinUntil([&] { return holding() == 1; }, 5000)) << holding();
    QTest::qWait(50);
    EXPECT_EQ(roomAsked, 1) << "asked for room for a connection another acceptor took";
    connectClients(Clients - 3);
    ASSERT_TRUE(spinUntil([&] { return holding() == 3; }, 5000)) << holding();
    QTest::qWait(50); // nothing more is taken while the group is full
    EXPECT_EQ(servedInAll, 2);
    EXPECT_EQ(group->openConnections(), 2);
    EXPECT_EQ(roomAsked, 3) << "once for each held connection";

    while (servedInAll < Clients) {
        const int before = servedInAll;
        ASSERT_FALSE(served.empty());
        served.erase(served.begin()); // one ends: the next is served
        ASSERT_TRUE(spinUntil([&] { return servedInAll == before + 1; }, 5000)) << before;
    }
    EXPECT_EQ(most, 2u);
    EXPECT_EQ(overCap, 0);
    EXPECT_EQ(group->openConnections(), 2);
    served.clear();
    EXPECT_TRUE(spinUntil([&] { return group->openConnections() == 0; }, 2000));
    EXPECT_EQ(holding(), 0);
}

} // namespace
