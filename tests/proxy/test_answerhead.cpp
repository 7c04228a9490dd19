// Answer heads a browser would read otherwise than the proxy does: a lone CR inside a line,
// framings that disagree, bytes after a chunked end. Refused on the direct route (502 and
// "Bad answer head"), on the relay route (the relay error), and the connection closed.

#include "answerhead.h"
#include "engineharness.h"
#include "stuborigin.h"

#include <gtest/gtest.h>

using namespace sorvel::common;

namespace {

// A keep-alive HTTP/1.1 request through a relay that answers with `plain`, enciphered.
BrowserResult throughRelayAnswering(EngineHarness &h, const QByteArray &plain)
{
    auto relay = RelayStub::answering(plain);
    h.form.relayUrls = {relay->url()};
    return h.request("GET", "http://127.0.0.1:1/page", {"Connection: keep-alive"}, {}, "HTTP/1.1");
}

TEST(AnswerHead, FaultTable)
{
    struct Case
    {
        const char *name;
        QByteArray answer; // head lines ended by CR LF, the empty line, the body
        const char *fault; // empty: passed on
    };
    const std::vector<Case> cases = {
        {"ordinary", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", ""},
        {"chunked alone", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", ""},
        {"same length twice", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\ncontent-length: 2\r\n\r\nok", ""},
        // A browser that reads the list as no number at all would wait for the end.
        {"same length listed", "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\n\r\nok", "a Content-Length written as a list"},
        {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: 2x\r\n\r\nok", "a Content-Length that is not a number"},
        {"length beside another coding", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: gzip\r\n\r\nok",
         "Content-Length beside a Transfer-Encoding"},
        {"a CR and LF only at line ends", "HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n", ""},
        {"lone CR in a header line", "HTTP/1.1 200 OK\r\nX-A: 1\rContent-Length: 0\r\nContent-Length: 2\r\n\r\nok",
         "a CR or LF inside a header line"},
        {"lone CR in the status line", "HTTP/1.1 200 OK\rSet-Cookie: a=b\r\nContent-Length: 2\r\n\r\nok",
         "a CR or LF inside the status line"},
        {"lone LF in a header line", "HTTP/1.1 200 OK\r\nX-A: 1\nSet-Cookie: a=b\r\n\r\n", "a CR or LF inside a header line"},
        {"two different lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 20\r\n\r\nok",
         "two different Content-Length values"},
        {"two different lengths on one line", "HTTP/1.1 200 OK\r\nContent-Length: 2, 3\r\n\r\nok",
         "two different Content-Length values"},
        {"length beside chunked", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "Content-Length beside chunked Transfer-Encoding"},
        {"length beside gzip, chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\nContent-Length: 5\r\n\r\n",
         "Content-Length beside chunked Transfer-Encoding"},
        {"a second answer behind a chunked one",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nbad",
         "bytes after the chunked end"},
        {"bytes after a chunked end with a trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: 1\r\n\r\nx", "bytes after the chunked end"},
        {"chunk extensions", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;a=b\r\nok\r\n0\r\n\r\n", ""},
        {"a chunked body cut short is no fault here", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nok", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(answerhead::FaultOfWhole(c.answer), QByteArray(c.fault));
    }
    EXPECT_EQ(answerhead::Fault({"HTTP/1.1 200 OK", "X: a\rb"}), "a CR or LF inside a header line");
    EXPECT_EQ(answerhead::Fault({"HTTP/1.1 200 OK", "Content-Length: 1", "Content-Length: 2"}),
              "two different Content-Length values");
    EXPECT_EQ(answerhead::Fault({"HTTP/1.1 200 OK", "Content-Length: 1"}), "");
}

const std::vector<std::pair<const char *, QByteArray>> &hostileHeads()
{
    static const std::vector<std::pair<const char *, QByteArray>> heads = {
        {"lone CR in a header line", "HTTP/1.1 200 OK\r\nX-A: 1\rContent-Length: 0\r\nContent-Length: 2\r\n\r\nok"},
        {"lone CR in the status line", "HTTP/1.1 200 OK\rSet-Cookie: a=b\r\nContent-Length: 2\r\n\r\nok"},
        {"two different lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 4\r\n\r\nokok"},
        {"length beside chunked", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"},
        {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: +2\r\nSet-Cookie: a=b\r\n\r\nok"},
    };
    return heads;
}

// The direct route: the browser gets the error answer, the log the failure line, and the
// connection ends; nothing of the origin's head reaches the browser.
TEST(AnswerHead, DirectRouteRefusesBadHeads)
{
    EngineHarness h;
    h.form.bypass = true;
    // Each head with a small body, and with one that would stream (2 MiB).
    std::vector<std::pair<std::string, QByteArray>> cases;
    for (const auto &[name, reply] : hostileHeads()) {
        cases.emplace_back(name, reply);
        cases.emplace_back(std::string(name) + ", 2 MiB body", reply + QByteArray(2 * 1024 * 1024, 'z'));
    }
    for (const auto &[name, reply] : cases) {
        SCOPED_TRACE(name);
        StubOrigin origin([&, r = reply](const QByteArray &) { return StubReply{r}; });
        h.form.log.clear();
        const BrowserResult r = h.request("GET", origin.url("/x"), {"Connection: keep-alive"}, {}, "HTTP/1.1");
        EXPECT_TRUE(r.received.startsWith("HTTP/1.1 502 Bad Gateway\r\n")) << r.received.left(200).constData();
        EXPECT_FALSE(r.received.contains("Set-Cookie")) << r.received.left(200).constData();
        EXPECT_FALSE(r.received.contains("X-A")) << r.received.constData();
        EXPECT_TRUE(r.closedByPeer);
        ASSERT_FALSE(h.form.log.isEmpty());
        EXPECT_TRUE(h.form.log.last().endsWith(":Err 502 Bad answer head")) << h.form.log.last().constData();
    }
}

// A hostile relay: its deciphered answer is held to the same rules, and to the end of a
// chunked body; the browser gets the relay error and the connection ends.
TEST(AnswerHead, RelayRouteRefusesBadPlainAnswers)
{
    std::vector<std::pair<std::string, QByteArray>> cases;
    for (const auto &[name, plain] : hostileHeads()) {
        cases.emplace_back(name, plain);
        // A plain answer past the hold limit streams: its head is judged as it completes.
        cases.emplace_back(std::string(name) + ", streamed", plain + QByteArray(2 * 1024 * 1024, 'z'));
    }
    cases.emplace_back("a second answer behind a chunked one",
                       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"
                       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nbad");
    for (const auto &[name, plain] : cases) {
        SCOPED_TRACE(name);
        EngineHarness h;
        const BrowserResult r = throughRelayAnswering(h, plain);
        EXPECT_TRUE(r.received.startsWith("HTTP/1.1 502 Bad Gateway\r\n")) << r.received.constData();
        EXPECT_FALSE(r.received.contains("bad") || r.received.contains("zzz")) << r.received.left(200).constData();
        EXPECT_TRUE(r.closedByPeer);
        ASSERT_FALSE(h.form.log.isEmpty());
        EXPECT_EQ(h.form.log.last(), "RESP 1:Err(Relay server)");
    }
}

// A streamed relay answer has gone out before its end is known: bytes after that end are
// never passed on, and the connection closes after the answer instead of staying open.
TEST(AnswerHead, StreamedRelayAnswerWithBytesAfterItsEndCloses)
{
    const QByteArray big(2 * 1024 * 1024, 'z');
    const QByteArray smuggled = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nbad";
    const std::vector<std::pair<const char *, QByteArray>> cases = {
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n200000\r\n" + big + "\r\n0\r\n\r\n" + smuggled},
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 2097152\r\n\r\n" + big + smuggled},
    };
    for (const auto &[name, plain] : cases) {
        SCOPED_TRACE(name);
        EngineHarness h;
        const BrowserResult r = throughRelayAnswering(h, plain);
        EXPECT_TRUE(r.received.startsWith("HTTP/1.1 200 OK\r\n")) << r.received.left(200).constData();
        EXPECT_TRUE(r.received.contains(big.left(4096)));
        EXPECT_FALSE(r.received.contains("bad"));
        EXPECT_TRUE(r.closedByPeer) << "the connection stayed open after an answer with bytes behind its end";
    }
}

} // namespace
