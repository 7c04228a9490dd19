// Which threads own a key's kept connections, and which of them runs a call: pure choices,
// as tables. The limit per key holds for the process only if the shares add up to it and
// every thread finds the same owners for a key.

#include "httpcli.h"
#include "keptcall.h"

#include <QCryptographicHash>
#include <gtest/gtest.h>
#include <set>

using namespace sorvel::proxy;

namespace {

QByteArray keyOf(int n)
{
    return QCryptographicHash::hash(QByteArray::number(n), QCryptographicHash::Sha256);
}

} // namespace

TEST(KeptShards, SharesAddUpToTheLimitOnDistinctThreads)
{
    struct Case
    {
        int threads;
        bool oneOwner;
        std::vector<int> shares; // connections of each owner, in order
    };
    const std::vector<Case> cases = {
        {1, false, {6}},
        {2, false, {3, 3}},
        {4, false, {2, 2, 1, 1}},
        {5, false, {2, 1, 1, 1, 1}},
        {6, false, {1, 1, 1, 1, 1, 1}},
        {7, false, {1, 1, 1, 1, 1, 1}}, // never more owners than connections
        {16, false, {1, 1, 1, 1, 1, 1}},
        {7, true, {6}}, // one multiplexed connection: one owner
        {0, false, {6}}, // no thread count: one thread
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.threads << " threads" << (c.oneOwner ? ", one owner" : ""));
        for (int k = 0; k < 20; ++k) {
            const QByteArray key = keyOf(k);
            const std::vector<KeptShard> shards = KeptShards(key, c.threads, KeptPerHost, c.oneOwner);
            ASSERT_EQ(shards.size(), c.shares.size());
            std::set<int> threads;
            for (size_t i = 0; i < shards.size(); ++i) {
                EXPECT_EQ(shards[i].connections, c.shares[i]);
                EXPECT_GE(shards[i].thread, 0);
                EXPECT_LT(shards[i].thread, std::max(c.threads, 1));
                threads.insert(shards[i].thread);
            }
            EXPECT_EQ(threads.size(), shards.size()) << "an owner twice";
            // Every call of the process finds the same owners.
            EXPECT_EQ(KeptShards(key, c.threads, KeptPerHost, c.oneOwner), shards);
        }
    }
}

TEST(KeptShards, KeysSpreadOverTheThreads)
{
    // Thread 0 (the acceptors' lead while the load is light) owns a share of every key; the
    // other owners differ from key to key, so that many keys do not crowd a few threads.
    std::set<int> owners;
    for (int k = 0; k < 64; ++k) {
        const std::vector<KeptShard> shards = KeptShards(keyOf(k), 16, KeptPerHost, false);
        EXPECT_EQ(shards.front().thread, 0);
        for (const KeptShard &s : shards)
            owners.insert(s.thread);
    }
    EXPECT_GE(owners.size(), 14u);
    EXPECT_EQ(KeptShards(keyOf(1), 7, KeptPerHost, true), (std::vector<KeptShard>{{0, KeptPerHost}}));
}

TEST(KeptShards, ChoiceOfOwner)
{
    // Owners on threads 2, 3 and 4 with 2 connections each (6 over 3 threads).
    const std::vector<KeptShard> three = {{2, 2}, {3, 2}, {4, 2}};
    // Threads 0 to 5 with one connection each, thread 6 none.
    const std::vector<KeptShard> six = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}};
    // Uneven shares: 2, 2, 1, 1.
    const std::vector<KeptShard> four = {{1, 2}, {2, 2}, {3, 1}, {0, 1}};
    struct Case
    {
        const char *name;
        const std::vector<KeptShard> &shards;
        int self;
        std::vector<int> running;
        int chosen; // index into shards
    };
    const std::vector<Case> cases = {
        {"own thread, idle: here", three, 3, {0, 0, 0}, 1},
        {"own thread with a free connection, others idle: still here", three, 3, {0, 1, 0}, 1},
        {"own thread full, another idle: there", three, 3, {0, 2, 0}, 0},
        {"own thread full, the later one idle: there", three, 3, {1, 2, 0}, 2},
        {"all full, own thread as crowded as the rest: here", three, 3, {2, 2, 2}, 1},
        {"all full, own thread more crowded: the least crowded", three, 3, {3, 5, 2}, 2},
        {"not an owner, all idle: the first", three, 0, {0, 0, 0}, 0},
        {"not an owner: the least loaded", three, 6, {2, 1, 2}, 1},
        {"not an owner, a tie: the earliest", three, 6, {1, 2, 1}, 0},
        {"not an owner of six: a free one", six, 6, {1, 1, 0, 1, 1, 1}, 2},
        {"not an owner of six, all busy: the earliest of the least", six, 6, {2, 1, 2, 1, 2, 2}, 1},
        {"own of six, busy, others free: a free one", six, 4, {1, 0, 1, 1, 1, 1}, 1},
        {"uneven shares: a tie per connection goes to the earliest", four, 5, {1, 2, 0, 1}, 0},
        {"uneven shares, all full: per connection", four, 5, {2, 2, 1, 1}, 0},
        {"uneven shares: one free connection of the small share", four, 5, {2, 2, 0, 1}, 2},
        {"uneven shares, own thread small and busy, a big one free", four, 3, {1, 2, 1, 1}, 0},
        {"counts missing count as none", three, 6, {3}, 1},
        {"negative counts (a race) count as none", three, 3, {-1, -1, -1}, 1},
        {"own thread, no counts at all: here", six, 3, {}, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ChooseKeptShard(c.self, c.shards, c.running), c.chosen);
    }
    // A single owner is chosen whatever its load.
    EXPECT_EQ(ChooseKeptShard(5, {{1, 6}}, {40}), 0);
}

TEST(KeptShards, LoadsCountTicketsWhileTheyLive)
{
    KeptLoads loads(3);
    const QByteArray a = keyOf(1), b = keyOf(2);
    {
        KeptLoads::Ticket t1 = loads.count(a, 1);
        KeptLoads::Ticket t2 = loads.count(a, 1);
        KeptLoads::Ticket t3 = loads.count(a, 2);
        EXPECT_EQ(loads.running(a, 1), 2);
        EXPECT_EQ(loads.running(a, 2), 1);
        EXPECT_EQ(loads.running(a, 0), 0);
        KeptLoads::Ticket moved = std::move(t1); // moving counts nothing twice
        EXPECT_EQ(loads.running(a, 1), 2);
        moved.reset();
        moved.reset(); // a second reset drops nothing more
        EXPECT_EQ(loads.running(a, 1), 1);
        t3 = std::move(t2); // t3's own call ends, t2's goes on as t3
        EXPECT_EQ(loads.running(a, 2), 0);
        EXPECT_EQ(loads.running(a, 1), 1);
        // Another key's row (they may share one; these two do not, or the test says so).
        if (loads.running(b, 1) == 0) {
            KeptLoads::Ticket tb = loads.count(b, 1);
            EXPECT_EQ(loads.running(a, 1), 1);
        }
    }
    EXPECT_EQ(loads.running(a, 1), 0);
    EXPECT_EQ(loads.running(a, 2), 0);
    // A ticket may outlive the table it counts in.
    KeptLoads::Ticket late;
    {
        KeptLoads gone(2);
        late = gone.count(a, 0);
    }
    late.reset();
}
