// The request handling under faults on both sides, over real loopback sockets: browsers that
// leave while their fetch is under way, origins that reset or never answer, relays that
// answer garbage, a service stopped with fetches pending, and one stalled fetch among many.
// Afterwards the process holds no more descriptors than before and its memory is back.

#include "crowd.h"
#include "engineharness.h"
#include "procstats.h"
#include "scriptedorigin.h"

#include "cipher.h"
#include "httpserver.h"

#include <QTcpSocket>

#include <gtest/gtest.h>

#include <malloc.h>
#include <random>

namespace {

using After = ScriptedOrigin::After;

// Memory may stay this much above where it was: allocator pools, Qt's and libcurl's caches.
// A leak of what these loads move (a transaction, a socket, a buffer each) is far larger.
constexpr long long kRssMarginKiB = 4 * 1024;

struct Figures
{
    int fds = 0;
    long long rssKiB = 0;
};

// Memory the allocator merely keeps for later is handed back first: what is left is what
// the process really holds.
Figures now()
{
    malloc_trim(0);
    return {openFdCount(), residentKiB()};
}

// A literal with its zero bytes.
template <size_t N>
QByteArray bytes(const char (&s)[N])
{
    return QByteArray(s, N - 1);
}

// A browser is done when its connection has ended or it holds an answer as long as its
// header says (a kept-alive connection then stays open for the next request).
bool settled(const BrowserCrowd::Browser &b)
{
    if (b.ended)
        return true;
    const qsizetype end = b.received.indexOf("\r\n\r\n");
    const qint64 declared = sorvel::DeclaredLength(b.received);
    return end >= 0 && declared >= 0 && b.received.size() - end - 4 >= declared;
}

bool allSettled(const BrowserCrowd &crowd)
{
    for (int i = 0; i < crowd.size(); ++i)
        if (!settled(crowd[i]))
            return false;
    return true;
}

class Faults : public ::testing::Test
{
protected:
    // Fixed allocator thresholds: glibc's dynamic ones keep freed answer buffers of the
    // worker threads' arenas in the heap, which would read as growth.
    static void SetUpTestSuite()
    {
        mallopt(M_MMAP_THRESHOLD, 256 * 1024);
        mallopt(M_TRIM_THRESHOLD, 256 * 1024);
    }

    void SetUp() override
    {
        ASSERT_NE(h.port, 0);
        h.form.bypass = true; // every GET goes straight to its origin
        // The first fetch sets up what every later one shares (the transfer driver's own
        // descriptors among them): figures are taken after it.
        expectServing();
        h.form.log.clear();
    }

    // Every fetch has ended and every browser connection is gone.
    bool idle()
    {
        return spinUntil([&] { return h.engine->pendingFetches() == 0 && h.engine->openConnections() == 0; },
                         20000);
    }

    // Descriptors are back to `before` (they close as the event loop runs) and memory is
    // within the margin; the log's own lines are the one growth allowed, so they go first.
    void expectBackTo(const Figures &before)
    {
        ASSERT_TRUE(idle());
        h.form.log.clear();
        h.form.log.squeeze();
        spinUntil([&] { return openFdCount() <= before.fds; }, 10000);
        const Figures after = now();
        RecordProperty("fds_before", before.fds);
        RecordProperty("fds_after", after.fds);
        RecordProperty("rss_kib_before", int(before.rssKiB));
        RecordProperty("rss_kib_after", int(after.rssKiB));
        EXPECT_LE(after.fds, before.fds);
        if (!underAddressSanitizer()) {
            EXPECT_LE(after.rssKiB, before.rssKiB + kRssMarginKiB) << "before " << before.rssKiB << " KiB";
        }
    }

    // An ordinary request right after is served.
    void expectServing()
    {
        ScriptedOrigin ok([](const QByteArray &) { return ScriptedOrigin::Reply{ScriptedOrigin::okReply("fine")}; });
        const BrowserResult r = h.request("GET", ok.url("/after"));
        EXPECT_TRUE(r.received.startsWith("HTTP/1.1 200 OK\r\n")) << r.received.left(200).toStdString();
        EXPECT_TRUE(r.received.endsWith("\r\n\r\nfine"));
    }

    EngineHarness h;
};

// 1,000 browsers in waves of 100 leave while their fetch is under way: before the origin
// answers, or in the middle of its body. Every fetch ends with its browser.
TEST_F(Faults, BrowsersLeavingMidFetchLeaveNothingBehind)
{
    const QByteArray half(100 * 1000, 'h');
    ScriptedOrigin origin([&](const QByteArray &request) {
        // Odd paths get the header and half the body, even ones nothing.
        if (request.contains("/odd/"))
            return ScriptedOrigin::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + half, After::Hold};
        return ScriptedOrigin::Reply{{}, After::Hold};
    });
    int sent = 0;
    auto wave = [&](int n) {
        BrowserCrowd crowd(h.port);
        for (int i = 0; i < n; ++i, ++sent)
            crowd.add("GET " + origin.url((i % 2 ? "/odd/" : "/even/") + QByteArray::number(sent)) + " HTTP/1.0\r\n\r\n");
        ASSERT_TRUE(crowd.run([&] { return origin.requestCount() == sent; }));
        // Let the half bodies reach the proxy.
        crowd.run([] { return false; }, 20);
        for (int i = 0; i < n; ++i)
            crowd.close(i, i % 4 == 0);
        ASSERT_TRUE(idle());
        for (int i = 0; i < n; ++i)
            EXPECT_TRUE(crowd[i].received.isEmpty());
    };
    wave(100);
    origin.releaseHeld();
    ASSERT_TRUE(spinUntil([&] { return origin.openConnections() == 0; }));
    h.form.log.clear();
    const Figures before = now();

    for (int w = 0; w < 10; ++w)
        wave(100);
    EXPECT_EQ(h.form.linesStartingWith("RESP ").size(), 1000);
    for (const QByteArray &line : h.form.linesStartingWith("RESP "))
        EXPECT_TRUE(line.endsWith(":Err 404 Connection aborted on request")) << line.toStdString();
    // The origin's ends of the aborted fetches are closed too.
    ASSERT_TRUE(spinUntil([&] { return origin.openConnections() == 0; }));
    expectBackTo(before);
    expectServing();
}

// Origins that break off: reset in the middle of the body, or close before any answer.
// Every browser gets what came and then the end of its connection, never a hang.
TEST_F(Faults, OriginsBreakingOffEndEveryAnswer)
{
    ScriptedOrigin origin([](const QByteArray &request) {
        if (request.contains("/reset/"))
            return ScriptedOrigin::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + QByteArray(70000, 'r'),
                                         After::Reset};
        if (request.contains("/chunked/"))
            return ScriptedOrigin::Reply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1000\r\n"
                                             + QByteArray(0x1000, 'c') + "\r\n1000\r\n" + QByteArray(100, 'c'),
                                         After::Reset};
        return ScriptedOrigin::Reply{{}, After::Reset};
    });
    auto round = [&](int n) {
        BrowserCrowd crowd(h.port);
        const char *kinds[] = {"/reset/", "/chunked/", "/silent/"};
        for (int i = 0; i < n; ++i)
            crowd.add("GET " + origin.url(kinds[i % 3] + QByteArray::number(i)) + " HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
        ASSERT_TRUE(crowd.run([&] { return allSettled(crowd); }));
        for (int i = 0; i < n; ++i) {
            SCOPED_TRACE(kinds[i % 3]);
            const QByteArray &got = crowd[i].received;
            if (i % 3 == 2) {
                EXPECT_TRUE(got.startsWith("HTTP/1.1 502 Bad Gateway\r\n")) << got.left(100).toStdString();
                continue;
            }
            EXPECT_TRUE(got.startsWith("HTTP/1.1 200 OK\r\n")) << got.left(100).toStdString();
            // Cut short: no length may claim that what came is the whole body.
            const qsizetype end = got.indexOf("\r\n\r\n");
            ASSERT_GE(end, 0);
            const qint64 declared = sorvel::DeclaredLength(got);
            EXPECT_TRUE(declared < 0 || declared > got.size() - end - 4) << got.left(end).toStdString();
        }
    };
    round(30);
    const Figures before = now();
    round(300);
    expectBackTo(before);
    expectServing();
}

// Origins that answer what no origin should: each browser still gets an answer or the end of
// its connection, and nothing stays behind.
TEST_F(Faults, HostileOriginsEndEveryAnswer)
{
    QByteArray manyHeaders = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 200000; ++i)
        manyHeaders += "X-" + QByteArray::number(i) + ": v\r\n";
    manyHeaders += "Content-Length: 2\r\n\r\nok";
    struct Case
    {
        const char *name;
        QByteArray reply;
    };
    const std::vector<Case> cases = {
        {"200,000 header lines", manyHeaders},
        {"a status line of 8 MB", "HTTP/1.1 200 " + QByteArray(8 * 1024 * 1024, 'k')},
        {"a header line of 8 MB", "HTTP/1.1 200 OK\r\nX-Big: " + QByteArray(8 * 1024 * 1024, 'b') + "\r\n\r\nbody"},
        {"a length beyond 64 bits", "HTTP/1.1 200 OK\r\nContent-Length: 999999999999999999999999\r\n\r\nabc"},
        {"a length of 100 GB, three bytes sent", "HTTP/1.1 200 OK\r\nContent-Length: 100000000000\r\n\r\nabc"},
        {"a negative length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nabc"},
        {"zero bytes and high bytes in the header", bytes("HTTP/1.1 200 OK\r\nX-\0\xff: \x80\0\r\nContent-Length: 3\r\n\r\nabc")},
        // Taken as an answer of the oldest HTTP: body only, ended by the close.
        {"no status line at all", "just some text, no HTTP\r\n\r\n"},
        {"a bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n"},
        {"a redirect to itself without end", "HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n"},
    };
    const Figures before = now();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedOrigin origin([&](const QByteArray &) { return ScriptedOrigin::Reply{c.reply}; });
        BrowserCrowd crowd(h.port);
        crowd.add("GET " + origin.url("/x") + " HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
        ASSERT_TRUE(crowd.run([&] { return allSettled(crowd); }, 30000)) << crowd[0].received.left(200).toStdString();
        EXPECT_TRUE(crowd[0].ended || sorvel::AnswerIsWhole(crowd[0].received)) << crowd[0].received.left(200).toStdString();
    }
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
        EXPECT_EQ(sorvel::AnswerIsWhole(c.answer), c.whole);
    }
}

// Relays that answer what no relay should: every browser gets a complete answer or the end
// of its connection, and memory is given back after a 50 MB answer.
TEST_F(Faults, RelayAnswersThatAreNoRelayAnswer)
{
    h.form.bypass = false;
    const QByteArray page = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 100\r\n\r\n" + QByteArray(100, 'p');
    const QByteArray cipher = "|" + Encrypt(page, ' ') + "|";
    std::mt19937 gen(7);
    QByteArray noise(50 * 1024 * 1024, Qt::Uninitialized);
    for (char &c : noise)
        c = char(gen());
    QByteArray barless = noise;
    for (char &c : barless)
        if (c == '\0' || c == '|')
            c = 'x';
    struct Case
    {
        const char *name;
        QByteArray body;      // the relay's HTTP body
        QByteArray framing;   // the relay's header lines after its status line
        After after;
        QByteArray expectStart;
    };
    auto length = [](const QByteArray &b) { return "Content-Length: " + QByteArray::number(b.size()) + "\r\n"; };
    const std::vector<Case> cases = {
        {"garbage text", "<html>Internal Server Error</html>", length("<html>Internal Server Error</html>"),
         After::Close, "HTTP/1.1 502 Bad Gateway\r\n"},
        {"cipher text cut in the middle, framed whole", cipher.left(cipher.size() / 2),
         length(cipher.left(cipher.size() / 2)), After::Close, ""},
        {"cipher text cut in the middle, framing says more", cipher.left(cipher.size() / 2), length(cipher),
         After::Close, ""},
        {"50 MB of noise", noise, length(noise), After::Close, ""},
        {"50 MB of text without a bar", barless, length(barless), After::Close, "HTTP/1.1 502 Bad Gateway\r\n"},
        {"reset before any byte", {}, {}, After::Reset, "HTTP/1.1 502 Bad Gateway\r\n"},
    };
    const Figures before = now();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedOrigin relay([&](const QByteArray &) {
            if (c.framing.isEmpty() && c.body.isEmpty())
                return ScriptedOrigin::Reply{{}, c.after};
            return ScriptedOrigin::Reply{"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + c.framing + "\r\n" + c.body,
                                         c.after};
        });
        h.form.relayUrls = {relay.url("/rel.cgi")};
        // Kept alive: an answer whose end is unclear must still end.
        BrowserCrowd crowd(h.port);
        crowd.add("GET http://127.0.0.1:1/page.html HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
        ASSERT_TRUE(crowd.run([&] { return allSettled(crowd); }, 30000)) << crowd[0].received.left(200).toStdString();
        EXPECT_TRUE(crowd[0].received.startsWith(c.expectStart)) << crowd[0].received.left(200).toStdString();
        // Either whole, or the connection ends so the browser knows it is not.
        EXPECT_TRUE(crowd[0].ended || sorvel::AnswerIsWhole(crowd[0].received));
    }
    noise = barless = QByteArray();
    expectBackTo(before);
    h.form.bypass = true;
    expectServing();
}

// Stopping the service with 200 fetches pending ends them all and every browser's
// connection; the service starts again and serves.
TEST_F(Faults, StopServiceWithFetchesPending)
{
    ScriptedOrigin origin([](const QByteArray &) { return ScriptedOrigin::Reply{{}, After::Hold}; });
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
        EXPECT_FALSE(late[late.add("GET http://127.0.0.1:1/ HTTP/1.0\r\n\r\n")].connected) << "the listener is closed";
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
    ScriptedOrigin stalled([](const QByteArray &) { return ScriptedOrigin::Reply{{}, After::Hold}; });
    ScriptedOrigin quick([](const QByteArray &request) {
        const qsizetype sp = request.indexOf(' ', 4);
        return ScriptedOrigin::Reply{ScriptedOrigin::okReply(request.mid(4, sp - 4))};
    });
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
            EXPECT_TRUE(crowd[i].received.endsWith("\r\n\r\n" + path)) << crowd[i].received.left(200).toStdString();
            done += crowd[i].received.endsWith("\r\n\r\n" + path) ? 1 : 0;
        }
        slow.run([] { return true; });
    }
    EXPECT_EQ(done, 1000);
    EXPECT_FALSE(slow[0].ended);
    EXPECT_TRUE(slow[0].received.isEmpty());
    // The last answers' ends reach the GUI thread a moment after their browsers have them.
    EXPECT_TRUE(spinUntil([&] { return h.engine->pendingFetches() == 1; }));

    stalled.releaseHeld();
    ASSERT_TRUE(slow.runUntilAllEnded());
    EXPECT_TRUE(slow[0].received.startsWith("HTTP/1.0 502 Bad Gateway\r\n")) << slow[0].received.toStdString();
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
    ScriptedOrigin origin([](const QByteArray &) { return ScriptedOrigin::Reply{ScriptedOrigin::okReply("origin")}; });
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
         Outcome::Answered, "HTTP/1.0 501 Unimplemented\r\n"},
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
            const bool ended = crowd.run([&] { return crowd[0].ended || crowd[0].sent == c.bytes.size(); }, 30000);
            ASSERT_TRUE(ended);
            if (c.closeAfterSending)
                crowd.close(0);
            if (c.outcome == Outcome::StillOpen) {
                crowd.run([] { return false; }, 100);
                EXPECT_FALSE(crowd[0].ended);
                EXPECT_TRUE(crowd[0].received.isEmpty());
                // Meanwhile others are served.
                expectServing();
                if (!underAddressSanitizer()) {
                    EXPECT_LT(residentKiB() - before.rssKiB, 8 * 1024 + c.bytes.size() / 1024 * 4);
                }
                crowd.close(0);
            } else {
                ASSERT_TRUE(crowd.runUntilAllEnded(30000)) << crowd[0].received.left(200).toStdString();
                if (c.outcome == Outcome::Answered) {
                    EXPECT_TRUE(crowd[0].received.startsWith(c.expectStart)) << crowd[0].received.left(200).toStdString();
                } else {
                    EXPECT_TRUE(crowd[0].received.isEmpty());
                }
            }
        }
        ASSERT_TRUE(idle());
        expectServing();
    }
}

} // namespace
