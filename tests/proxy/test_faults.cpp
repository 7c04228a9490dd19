// The request handling under faults on both sides, over real loopback sockets: origins that
// reset or never answer, a service stopped with fetches pending, one stalled fetch among
// many, hostile browsers. Afterwards the process holds no more descriptors than before and
// its memory is back. The loads of soak size are in test_faults_soak.cpp.

#include "faults.h"


namespace {

using namespace faults;

// Origins that break off: reset in the middle of the body, or close before any answer.
// Every browser gets what came and then the end of its connection, never a hang.
TEST_F(Faults, OriginsBreakingOffEndEveryAnswer)
{
    StubOrigin origin([](const QByteArray &request) {
        if (request.contains("/reset/"))
            return StubReply{"HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + QByteArray(70000, 'r'), true, true};
        if (request.contains("/chunked/"))
            return StubReply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1000\r\n"
                                             + QByteArray(0x1000, 'c') + "\r\n1000\r\n" + QByteArray(100, 'c'), true, true};
        return StubReply{{}, true, true};
    });
    origin.keepRequests(false);
    auto round = [&](int n) {
        BrowserCrowd crowd(h.port);
        const char *kinds[] = {"/reset/", "/chunked/", "/silent/"};
        for (int i = 0; i < n; ++i)
            crowd.add("GET " + origin.url(kinds[i % 3] + QByteArray::number(i)) + " HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
        ASSERT_TRUE(crowd.run([&] { return allSettled(crowd); }));
        for (int i = 0; i < n; ++i) {
            SCOPED_TRACE(kinds[i % 3]);
            const QByteArray &got = crowd[i].received();
            if (i % 3 == 2) {
                EXPECT_TRUE(got.startsWith("HTTP/1.1 502 Bad Gateway\r\n")) << got.left(100).toStdString();
                continue;
            }
            EXPECT_TRUE(got.startsWith("HTTP/1.1 200 OK\r\n")) << got.left(100).toStdString();
            // Cut short: no length may claim that what came is the whole body, and the
            // connection ends.
            const Framing f = framingOf(got);
            ASSERT_TRUE(f.headComplete);
            EXPECT_TRUE(f.length < 0 || f.length > got.size() - f.bodyStart) << got.left(f.bodyStart).toStdString();
            EXPECT_TRUE(crowd[i].ended());
        }
    };
    round(30);
    const Figures before = now();
    round(300);
    expectBackTo(before);
    expectServing();
}

// When the engine may leave a browser's connection open after an answer: only when the
// answer is whole by its own header.
TEST(WholeAnswer, Rules)
{
    struct Case
    {
        const char *name;
        QByteArray answer;
        bool whole;
    };
    const std::vector<Case> cases = {
        {"length met", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", true},
        {"length promises more", "HTTP/1.1 200 OK\r\nContent-Length: 30\r\n\r\nabc", false},
        {"length beyond 32 bits", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\nabc", false},
        {"length not a number", "HTTP/1.1 200 OK\r\ncontent-length: x\r\n\r\n", false},
        {"chunked framing", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", true},
        {"no framing", "HTTP/1.1 200 OK\r\nX: y\r\n\r\nabc", false},
        {"304 with the entity's length", "HTTP/1.1 304 Not Modified\r\nContent-Length: 500\r\n\r\n", true},
        {"header cut", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sorvel::proxy::AnswerIsWhole(c.answer), c.whole);
    }
}

// Stopping the service with 200 fetches pending ends them all and every browser's
// connection; the service starts again and serves.
TEST_F(Faults, StopServiceWithFetchesPending)
{
    StubOrigin origin([](const QByteArray &) { return StubReply{{}, true, false, true}; });
    origin.keepRequests(false);
    const Figures before = now();
    {
        BrowserCrowd crowd(h.port);
        for (int i = 0; i < 200; ++i)
            crowd.add("GET " + origin.url("/p" + QByteArray::number(i)) + " HTTP/1.0\r\n\r\n");
        ASSERT_TRUE(crowd.run([&] { return origin.requestCount() == 200; }));
        ASSERT_EQ(h.engine->pendingFetches(), 200);

        h.engine->StopService();
        EXPECT_EQ(h.engine->pendingFetches(), 0);
        ASSERT_TRUE(crowd.runUntilAllEnded());
        EXPECT_EQ(h.form.linesStartingWith("RESP ").size(), 200);
        BrowserCrowd late(h.port);
        EXPECT_FALSE(late[late.add("GET http://127.0.0.1:1/ HTTP/1.0\r\n\r\n")].wasConnected()) << "the listener is closed";
    }
    ASSERT_TRUE(spinUntil([&] { return origin.openConnections() == 0; }));
    expectBackTo(before);
    h.engine->StartService();
    expectServing();
}

// While one origin stalls, 1,000 other requests (200 at a time) all complete; the stalled one
// is still waiting, and gets its answer once released.
TEST_F(Faults, OneStalledFetchHoldsUpNoOther)
{
    StubOrigin stalled([](const QByteArray &) { return StubReply{{}, true, false, true}; });
    stalled.keepRequests(false);
    StubOrigin quick([](const QByteArray &request) {
        const qsizetype sp = request.indexOf(' ', 4);
        return StubReply{StubOrigin::okReply(request.mid(4, sp - 4))};
    });
    quick.keepRequests(false);
    BrowserCrowd slow(h.port);
    slow.add("GET " + stalled.url("/stall.html") + " HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(slow.run([&] { return stalled.requestCount() == 1; }));

    int done = 0;
    for (int batch = 0; batch < 5; ++batch) {
        BrowserCrowd crowd(h.port);
        for (int i = 0; i < 200; ++i)
            crowd.add("GET " + quick.url("/q" + QByteArray::number(batch * 200 + i)) + " HTTP/1.0\r\n\r\n");
        ASSERT_TRUE(crowd.runUntilAllEnded(30000));
        for (int i = 0; i < 200; ++i) {
            const QByteArray path = "/q" + QByteArray::number(batch * 200 + i);
            EXPECT_TRUE(crowd[i].received().endsWith("\r\n\r\n" + path)) << crowd[i].received().left(200).toStdString();
            done += crowd[i].received().endsWith("\r\n\r\n" + path) ? 1 : 0;
        }
        slow.run([] { return true; });
    }
    EXPECT_EQ(done, 1000);
    EXPECT_FALSE(slow[0].ended());
    EXPECT_TRUE(slow[0].received().isEmpty());
    // The last answers' ends reach the GUI thread a moment after their browsers have them.
    EXPECT_TRUE(spinUntil([&] { return h.engine->pendingFetches() == 1; }));

    stalled.releaseHanging();
    ASSERT_TRUE(slow.runUntilAllEnded());
    EXPECT_TRUE(slow[0].received().startsWith("HTTP/1.0 502 Bad Gateway\r\n")) << slow[0].received().toStdString();
}

// What a hostile browser sends through the real front end and request handling: each
// request is answered or its connection closed, memory follows what was sent, and an
// ordinary request right after is served.
TEST_F(Faults, HostileBrowsersAreAnsweredOrClosed)
{
    enum class Outcome { Answered, ClosedWithoutAnswer, StillOpen };
    QByteArray manyLines;
    for (int i = 0; i < 50000; ++i)
        manyLines += "X-" + QByteArray::number(i) + ": v\r\n";
    StubOrigin origin([](const QByteArray &) { return StubReply{StubOrigin::okReply("origin", "text/plain")}; });
    origin.keepRequests(false);
    const QByteArray target = origin.url("/x");
    struct Case
    {
        const char *name;
        QByteArray bytes;
        bool closeAfterSending; // the browser leaves once it has sent everything
        Outcome outcome;
        QByteArray expectStart;
    };
    const std::vector<Case> cases = {
        // Beyond the header cap of a connection.
        {"8 MB request line", "GET " + target + QByteArray(8 * 1024 * 1024, 'a') + " HTTP/1.0\r\n\r\n", false,
         Outcome::Answered, "HTTP/1.0 431 Request Header Fields Too Large\r\n"},
        {"50,000 header lines", "GET " + target + " HTTP/1.0\r\n" + manyLines + "\r\n", false, Outcome::Answered,
         "HTTP/1.1 200 OK\r\n"},
        {"Content-Length 2147483647, ten bytes sent",
         "POST " + target + " HTTP/1.0\r\nContent-Length: 2147483647\r\n\r\n0123456789", false, Outcome::StillOpen, ""},
        {"Content-Length -5 on a POST", "POST " + target + " HTTP/1.0\r\nContent-Length: -5\r\n\r\n", false,
         Outcome::Answered, "HTTP/1.1 200 OK\r\n"},
        {"NUL and high bytes in the request line",
         "GET " + target + bytes("\0\x80\xff\xfe?\x81\0 HTTP/1.0\r\n\r\n"), false, Outcome::Answered,
         "HTTP/1."},
        {"NUL and high bytes in the method", bytes("G\0\x80\xff ") + target + " HTTP/1.0\r\n\r\n", false,
         Outcome::Answered, "HTTP/1.0 405 Method Not Allowed\r\n"},
        {"header line without a colon", "GET " + target + " HTTP/1.0\r\nNoColonAtAll\r\n\r\n", false,
         Outcome::Answered, "HTTP/1.1 200 OK\r\n"},
        {"POST closing mid-body", "POST " + target + " HTTP/1.0\r\nContent-Length: 100\r\n\r\nonly this", true,
         Outcome::ClosedWithoutAnswer, ""},
        {"header never finished", "GET " + target + " HTTP/1.0\r\nX-Slow: still typing", false, Outcome::StillOpen,
         ""},
        {"request line of one token", "GARBAGE\r\n\r\n", false, Outcome::Answered, "HTTP/1.0 400 Bad Request\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Figures before = now();
        {
            BrowserCrowd crowd(h.port);
            crowd.add(c.bytes);
            const bool ended = crowd.run([&] { return crowd[0].ended() || crowd[0].queuedSent() == c.bytes.size(); }, 30000);
            ASSERT_TRUE(ended);
            if (c.closeAfterSending)
                crowd.close(0);
            if (c.outcome == Outcome::StillOpen) {
                crowd.run([] { return false; }, 100);
                EXPECT_FALSE(crowd[0].ended());
                EXPECT_TRUE(crowd[0].received().isEmpty());
                // Meanwhile others are served.
                expectServing();
                if (!underAddressSanitizer()) {
                    EXPECT_LT(residentKiB() - before.rssKiB, 8 * 1024 + c.bytes.size() / 1024 * 4);
                }
                crowd.close(0);
            } else {
                ASSERT_TRUE(crowd.runUntilAllEnded(30000)) << crowd[0].received().left(200).toStdString();
                if (c.outcome == Outcome::Answered) {
                    EXPECT_TRUE(crowd[0].received().startsWith(c.expectStart)) << crowd[0].received().left(200).toStdString();
                } else {
                    EXPECT_TRUE(crowd[0].received().isEmpty());
                }
            }
        }
        ASSERT_TRUE(idle());
        expectServing();
    }
}

} // namespace
