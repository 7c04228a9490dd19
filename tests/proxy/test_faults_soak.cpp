// The fault tests of soak size, labelled "soak" so that a quick run may skip them: a
// thousand browsers leaving mid-fetch, origins with 200,000 header lines or 8 MB lines, and
// relays answering 50 MB of noise. Afterwards the process holds no more descriptors than
// before and its memory is back.

#include "faults.h"

#include "cipher.h"

#include <random>

using namespace sorvel::cipher;

namespace {

using namespace faults;


// 1,000 browsers in waves of 100 leave while their fetch is under way: before the origin
// answers, or in the middle of its body. Every fetch ends with its browser.
TEST_F(Faults, BrowsersLeavingMidFetchLeaveNothingBehind)
{
    const QByteArray half(100 * 1000, 'h');
    StubOrigin origin([&](const QByteArray &request) {
        // Odd paths get the header and half the body, even ones nothing.
        if (request.contains("/odd/"))
            return StubReply{"HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + half, true, false, true};
        return StubReply{{}, true, false, true};
    });
    origin.keepRequests(false);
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
            EXPECT_TRUE(crowd[i].received().isEmpty());
    };
    wave(100);
    origin.releaseHanging();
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
        StubOrigin origin([&](const QByteArray &) { return StubReply{c.reply}; });
        origin.keepRequests(false);
        BrowserCrowd crowd(h.port);
        crowd.add("GET " + origin.url("/x") + " HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
        ASSERT_TRUE(crowd.run([&] { return allSettled(crowd); }, 30000)) << crowd[0].received().left(200).toStdString();
        EXPECT_TRUE(crowd[0].ended() || completeByItsHeader(crowd[0].received())) << crowd[0].received().left(200).toStdString();
    }
    expectBackTo(before);
    expectServing();
}

// Relays that answer what no relay should: every browser gets a complete answer or the end
// of its connection, and memory is given back after a 50 MB answer.
TEST_F(Faults, RelayAnswersThatAreNoRelayAnswer)
{
    h.form.bypass = false;
    const QByteArray page = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 100\r\n\r\n" + QByteArray(100, 'p');
    const QByteArray cipher = RelayAnswerBody(page);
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
        bool reset;           // the relay resets its connection after its bytes
        QByteArray expectStart;
    };
    auto length = [](const QByteArray &b) { return "Content-Length: " + QByteArray::number(b.size()) + "\r\n"; };
    const std::vector<Case> cases = {
        {"garbage text", "<html>Internal Server Error</html>", length("<html>Internal Server Error</html>"),
         false, "HTTP/1.1 502 Bad Gateway\r\n"},
        {"cipher text cut in the middle, framed whole", cipher.left(cipher.size() / 2),
         length(cipher.left(cipher.size() / 2)), false, ""},
        {"cipher text cut in the middle, framing says more", cipher.left(cipher.size() / 2), length(cipher),
         false, ""},
        {"50 MB of noise", noise, length(noise), false, ""},
        {"50 MB of text without a bar", barless, length(barless), false, "HTTP/1.1 502 Bad Gateway\r\n"},
        {"reset before any byte", {}, {}, true, "HTTP/1.1 502 Bad Gateway\r\n"},
    };
    const Figures before = now();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StubOrigin relay([&](const QByteArray &) {
            if (c.framing.isEmpty() && c.body.isEmpty())
                return StubReply{{}, true, c.reset};
            return StubReply{"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + c.framing + "\r\n" + c.body, true,
                             c.reset};
        });
        relay.keepRequests(false);
        h.form.relayUrls = {relay.url("/rel.cgi")};
        // Kept alive: an answer whose end is unclear must still end. The 50 MB cases take a few
        // seconds alone and more than 30 on a loaded machine; a hang still fails here.
        BrowserCrowd crowd(h.port);
        crowd.add("GET http://127.0.0.1:1/page.html HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
        ASSERT_TRUE(crowd.run([&] { return allSettled(crowd); }, 60000)) << crowd[0].received().left(200).toStdString();
        EXPECT_TRUE(crowd[0].received().startsWith(c.expectStart)) << crowd[0].received().left(200).toStdString();
        // Either whole, or the connection ends so the browser knows it is not.
        EXPECT_TRUE(crowd[0].ended() || completeByItsHeader(crowd[0].received()));
    }
    noise = barless = QByteArray();
    expectBackTo(before);
    h.form.bypass = true;
    expectServing();
}
} // namespace
