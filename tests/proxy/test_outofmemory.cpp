// Allocation failures on the request path: one raised inside a handler that libcurl calls
// ends that request as failed ("Out of memory", 502), never passes back through libcurl or
// into the event loop, and the next request is served. (tests/proxy/test_memorylimit
// runs the whole program under a memory limit.)

#include "answerassembly.h"
#include "engineharness.h"
#include "httpcli.h"
#include "stuborigin.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <new>

using namespace sorvel::proxy;

namespace {

// The failure injected where the bytes are taken in: as an allocation in the handler would.
TEST(OutOfMemory, HandlerFailureEndsThatRequestOnly)
{
    StubOrigin origin(StubOrigin::okReply(QByteArray(300 * 1024, 'b'), "application/octet-stream"));
    struct Case
    {
        const char *name;
        bool inDocBegin;
    };
    for (const Case c : {Case{"when the body begins", true}, Case{"in the middle of the body", false}}) {
        SCOPED_TRACE(c.name);
        THttpCli cli;
        cli.URL = origin.url("/big");
        int pieces = 0;
        cli.OnDocBegin = [&](THttpCli *sender) {
            if (c.inDocBegin)
                throw std::bad_alloc();
            sender->RcvdStream = std::make_unique<QByteArray>();
        };
        cli.OnDocData = [&](THttpCli *, QByteArrayView) -> bool {
            if (++pieces == 2)
                throw std::bad_alloc();
            return true;
        };
        QSignalSpy spy(&cli, &THttpCli::requestDone);
        cli.Get();
        ASSERT_TRUE(spy.wait(15000));
        EXPECT_TRUE(cli.Failed);
        EXPECT_EQ(cli.StatusCode, 502);
        EXPECT_EQ(cli.ReasonPhrase, OutOfMemoryReason);
        EXPECT_TRUE(cli.BrokenOff);

        // The same driver goes on with the next transfer.
        THttpCli next;
        next.URL = origin.url("/again");
        next.OnDocBegin = [](THttpCli *sender) { sender->RcvdStream = std::make_unique<QByteArray>(); };
        QSignalSpy nextSpy(&next, &THttpCli::requestDone);
        next.Get();
        ASSERT_TRUE(nextSpy.wait(15000));
        EXPECT_FALSE(next.Failed);
        ASSERT_TRUE(next.RcvdStream);
        EXPECT_EQ(next.RcvdStream->size(), 300 * 1024);
    }
}

// Before the answer began the browser gets the error answer and the failure line, and the
// connection closes; nothing of what had arrived is passed on.
TEST(OutOfMemory, AnswerIsTheErrorAnswerAndTheConnectionCloses)
{
    FetchOutcome o;
    o.failed = true;
    o.statusCode = 502;
    o.reasonPhrase = OutOfMemoryReason;
    o.rcvdHeader = {"HTTP/1.1 200 OK", "Content-Length: 9"};
    o.hasStream = true;
    o.rcvdStream = "half";
    o.brokenOff = true;
    for (const RouteKind route : {rkDirect, rkBypassGet, rkBypassPost, rkRelayGet, rkRelayPost}) {
        SCOPED_TRACE(int(route));
        RoutePlan p;
        p.route = route;
        p.n = 7;
        p.version = "HTTP/1.1";
        const BrowserAnswer a = AssembleAnswer(p, o);
        EXPECT_TRUE(a.head.isEmpty());
        EXPECT_TRUE(a.body.startsWith("HTTP/1.1 502 Bad Gateway\r\n")) << a.body.constData();
        EXPECT_FALSE(a.body.contains("half"));
        EXPECT_FALSE(a.mayKeepAlive);
        EXPECT_EQ(a.lines, QByteArrayList({"RESP 7:Err 502 Out of memory"}));
    }
}

} // namespace
