// The listening front end over real loopback sockets: request reading, POST intake, the
// server's own answers, keep-alive and half-close, one request at a time, aborts, limits.

#include "closeline.h"
#include "httpacceptor.h"
#include "httpconnection.h"
#include "httpserver.h"
#include "loopbackports.h"
#include "procstats.h"
#include "rawhttpclient.h"
#include "testsockets.h"
#include "uploadspool.h"

#include <QPointer>

#include <gtest/gtest.h>

#include <vector>

using namespace sorvel::proxy;

namespace {

// The same answer as the proxy closes after it: it says so.
QByteArray closing(const QByteArray &answer)
{
    return sorvel::proxy::WithConnectionClose(answer);
}

QByteArray answerFor(QByteArrayView text)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(text.size()) + "\r\n\r\n" +
           text.toByteArray();
}

struct Seen
{
    TRequestRecord rec;
    QByteArray body;
    qint32 postLen = 0;
};

class FrontEnd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        listener.setPort(0);
        listener.Start();
        port = listener.serverPort();
        server.acceptFrom(listener.listeningDescriptor());
        QObject::connect(&server, &HttpAcceptor::requestReady, &server, [this](TMyHttpConnection *c) {
            seen.push_back({c->request(), c->postBody().held(), c->postBody().size()});
            QObject::connect(c, &TMyHttpConnection::aborted, &server, [this] { ++abortedCount; });
            if (answerAtOnce) {
                c->SendStream(answer ? answer(c) : answerFor(c->request().path + "?" + c->request().query));
                if (releaseBody)
                    c->takePostBody(); // as a transaction would, which then lets it go
            } else {
                held.emplace_back(c);
            }
        });
    }

    // The connection the server holds for the only client (body intake in progress).
    TMyHttpConnection *onlyConnection()
    {
        const auto list = server.connections();
        return list.size() == 1 ? list.first() : nullptr;
    }

    // The production pair, in one thread here: the listener and an acceptor taking from it.
    THttpServer listener;
    HttpAcceptor server;
    quint16 port = 0;
    std::vector<Seen> seen;
    std::vector<QPointer<TMyHttpConnection>> held;
    bool answerAtOnce = true;
    bool releaseBody = true;
    std::function<QByteArray(TMyHttpConnection *)> answer;
    int abortedCount = 0;
};

TEST_F(FrontEnd, ReadsTheRequestRecord)
{
    struct Case
    {
        const char *name;
        QByteArray request;
        QByteArray method, path, query, version;
        QByteArrayList headers;
        qint64 declared;
        bool keepAlive;
    };
    const std::vector<Case> cases = {
        {"lower-case method, two question marks", "get http://h/p?a=1?b=2 HTTP/1.1\r\n\r\n", "GET", "http://h/p",
         "a=1?b=2", "HTTP/1.1", {}, 0, false},
        {"two tokens: no version", "GET http://h/x\r\n\r\n", "GET", "http://h/x", "", "HTTP/1.0", {}, 0, false},
        {"target ending with ?", "GET http://h/x? HTTP/1.0\r\n\r\n", "GET", "http://h/x", "", "HTTP/1.0", {}, 0,
         false},
        {"runs of blanks, lower-case version, LF only", "GET  \t http://h/   http/1.1\n\n", "GET", "http://h/", "",
         "HTTP/1.1", {}, 0, false},
        {"extra token ignored", "GET http://h/ HTTP/1.0 junk\r\n\r\n", "GET", "http://h/", "", "HTTP/1.0", {}, 0,
         false},
        {"header lines kept as sent, repeated kept, CR only dropped before LF",
         "GET http://h/ HTTP/1.0\r\nX-A:   spaced  value \r\nCookie: a=1\r\nCookie: a=1\r\nNoColonHere\r\n"
         "X-B: v\r\r\n\r\n",
         "GET", "http://h/", "", "HTTP/1.0",
         {"X-A:   spaced  value ", "Cookie: a=1", "Cookie: a=1", "NoColonHere", "X-B: v\r"}, 0, false},
        {"Content-Length any case, no blank", "GET http://h/ HTTP/1.0\r\ncontent-LENGTH:7\r\n\r\n", "GET",
         "http://h/", "", "HTTP/1.0", {"content-LENGTH:7"}, 7, false},
        {"Content-Length blanks around", "GET http://h/ HTTP/1.0\r\nContent-Length: \t 12 \r\n\r\n", "GET",
         "http://h/", "", "HTTP/1.0", {"Content-Length: \t 12 "}, 12, false},
        {"Content-Length not a number", "GET http://h/ HTTP/1.0\r\nContent-Length: abc\r\n\r\n", "GET", "http://h/",
         "", "HTTP/1.0", {"Content-Length: abc"}, 0, false},
        {"Content-Length hexadecimal is not decimal", "GET http://h/ HTTP/1.0\r\nContent-Length: 0x10\r\n\r\n",
         "GET", "http://h/", "", "HTTP/1.0", {"Content-Length: 0x10"}, 0, false},
        {"Content-Length negative", "GET http://h/ HTTP/1.0\r\nContent-Length: -5\r\n\r\n", "GET", "http://h/", "",
         "HTTP/1.0", {"Content-Length: -5"}, 0, false},
        {"Content-Length with blank before colon is another header",
         "GET http://h/ HTTP/1.0\r\nContent-Length : 9\r\n\r\n", "GET", "http://h/", "", "HTTP/1.0",
         {"Content-Length : 9"}, 0, false},
        {"1.0 keep-alive any case", "GET http://h/ HTTP/1.0\r\nconnection: Keep-Alive\r\n\r\n", "GET", "http://h/",
         "", "HTTP/1.0", {"connection: Keep-Alive"}, 0, true},
        {"1.0 other Connection value", "GET http://h/ HTTP/1.0\r\nConnection: upgrade\r\n\r\n", "GET", "http://h/",
         "", "HTTP/1.0", {"Connection: upgrade"}, 0, false},
        {"1.1 without Connection stays off", "GET http://h/ HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "http://h/", "",
         "HTTP/1.1", {"Host: h"}, 0, false},
        {"1.1 close any case", "GET http://h/ HTTP/1.1\r\nConnection: CLOSE\r\n\r\n", "GET", "http://h/", "",
         "HTTP/1.1", {"Connection: CLOSE"}, 0, false},
        {"1.1 any other value keeps alive", "GET http://h/ HTTP/1.1\r\nConnection: upgrade\r\n\r\n", "GET",
         "http://h/", "", "HTTP/1.1", {"Connection: upgrade"}, 0, true},
        {"1.1 last Connection line wins",
         "GET http://h/ HTTP/1.1\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n", "GET", "http://h/", "",
         "HTTP/1.1", {"Connection: keep-alive", "Connection: close"}, 0, false},
        {"other version: Connection changes nothing", "GET http://h/ HTTP/2.0\r\nConnection: keep-alive\r\n\r\n",
         "GET", "http://h/", "", "HTTP/2.0", {"Connection: keep-alive"}, 0, false},
        {"empty lines before the request line skipped", "\r\n\nGET http://h/ HTTP/1.0\r\n\r\n", "GET", "http://h/",
         "", "HTTP/1.0", {}, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        seen.clear();
        RawHttpClient client(port);
        ASSERT_TRUE(client.send(c.request));
        ASSERT_TRUE(spinUntil([&] { return seen.size() == 1; }));
        const TRequestRecord &r = seen[0].rec;
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.path, c.path);
        EXPECT_EQ(r.query, c.query);
        EXPECT_EQ(r.version, c.version);
        EXPECT_EQ(r.headers, c.headers);
        EXPECT_EQ(r.declaredLength, c.declared);
        EXPECT_EQ(r.keepAlive, c.keepAlive);
    }
}

// After the answer the connection is either used again or its sending side is shut down.
TEST_F(FrontEnd, KeepAliveFollowsTheVersionRules)
{
    struct Case
    {
        const char *name;
        QByteArray head; // request line and header lines up to the empty line
        bool keep;
    };
    const std::vector<Case> cases = {
        {"1.0 with keep-alive", "GET http://h/a HTTP/1.0\r\nConnection: keep-alive\r\n", true},
        {"1.0 without Connection", "GET http://h/a HTTP/1.0\r\n", false},
        {"1.1 with keep-alive", "GET http://h/a HTTP/1.1\r\nConnection: keep-alive\r\n", true},
        {"1.1 with close", "GET http://h/a HTTP/1.1\r\nConnection: close\r\n", false},
        {"1.1 without Connection", "GET http://h/a HTTP/1.1\r\nHost: h\r\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        seen.clear();
        RawHttpClient client(port);
        ASSERT_TRUE(client.send(c.head + "\r\n"));
        const QByteArray first = answerFor("http://h/a?");
        if (!c.keep) {
            ASSERT_TRUE(client.readToEnd());
            EXPECT_FALSE(client.wasReset());
            // An HTTP/1.1 browser is told that the connection closes.
            EXPECT_EQ(client.received(), c.head.contains("HTTP/1.1") ? closing(first) : first);
            continue;
        }
        ASSERT_TRUE(client.readBytes(first.size()));
        ASSERT_TRUE(client.send("GET http://h/b?q HTTP/1.0\r\n\r\n"));
        ASSERT_TRUE(client.readToEnd());
        EXPECT_EQ(client.received(), first + answerFor("http://h/b?q"));
        EXPECT_EQ(seen.size(), 2u);
    }
}

TEST_F(FrontEnd, PostBodyInPiecesIsHandledOnceWhenComplete)
{
    RawHttpClient client(port);
    ASSERT_TRUE(client.send("POST http://h/form HTTP/1.0\r\nContent-Length: 10\r\n\r\nabc"));
    ASSERT_TRUE(spinUntil([&] { return onlyConnection() && onlyConnection()->postBody().size() == 3; }));
    EXPECT_TRUE(seen.empty());
    ASSERT_TRUE(client.send("defghij"));
    ASSERT_TRUE(spinUntil([&] { return !seen.empty(); }));
    ASSERT_TRUE(client.readToEnd());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].rec.method, "POST");
    EXPECT_EQ(seen[0].body, "abcdefghij");
    EXPECT_EQ(seen[0].postLen, 10);
    EXPECT_EQ(seen[0].body.constData()[10], '\0');
}

// Body in the header's packet, more bytes than declared, the line end some browsers send
// after a body, and the next request on the same connection.
TEST_F(FrontEnd, PostBodyEndsAtDeclaredLengthAndTheConnectionGoesOn)
{
    RawHttpClient client(port);
    ASSERT_TRUE(client.send("POST http://h/p HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: 5\r\n\r\n"
                            "hello\r\nGET http://h/n HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(client.readToEnd());
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].body, "hello");
    EXPECT_EQ(seen[0].postLen, 5);
    EXPECT_EQ(seen[1].rec.method, "GET");
    EXPECT_EQ(seen[1].rec.path, "http://h/n");
    EXPECT_EQ(client.received(), answerFor("http://h/p?") + closing(answerFor("http://h/n?")));
}

TEST_F(FrontEnd, NewPostStartsWithAFreshBuffer)
{
    releaseBody = false; // as a route that keeps the body would
    RawHttpClient client(port);
    ASSERT_TRUE(client.send("POST http://h/1 HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 8\r\n\r\n"
                            "longbody"
                            "POST http://h/2 HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc"));
    ASSERT_TRUE(client.readToEnd());
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].body, "abc");
    EXPECT_EQ(seen[1].postLen, 3);
}

// The answer step releases the body right after its hand-over; a pipelined POST behind it
// must not have begun its intake by then.
TEST_F(FrontEnd, ReleaseAfterHandOverLeavesTheNextPostIntact)
{
    RawHttpClient client(port);
    ASSERT_TRUE(client.send("POST http://h/1 HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\nxyz"
                            "POST http://h/2 HTTP/1.0\r\nContent-Length: 5\r\n\r\nab"));
    ASSERT_TRUE(spinUntil([&] { return onlyConnection() && onlyConnection()->postBody().size() == 2; }));
    ASSERT_TRUE(client.send("cde"));
    ASSERT_TRUE(client.readToEnd());
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].body, "xyz");
    EXPECT_EQ(seen[1].body, "abcde");
}

TEST_F(FrontEnd, PostWithoutDeclaredLengthIsHandledAtOnceWithEmptyBody)
{
    const std::vector<QByteArray> lengthLines = {"", "Content-Length: 0\r\n", "Content-Length: abc\r\n",
                                                 "Content-Length: -5\r\n"};
    for (const QByteArray &line : lengthLines) {
        SCOPED_TRACE(line.toStdString());
        seen.clear();
        RawHttpClient client(port);
        ASSERT_TRUE(client.send("POST http://h/p HTTP/1.0\r\n" + line + "\r\n"));
        ASSERT_TRUE(client.readToEnd());
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_TRUE(seen[0].body.isEmpty());
        EXPECT_EQ(seen[0].postLen, 0);
        EXPECT_EQ(client.received(), answerFor("http://h/p?"));
    }
}

// A chunked POST body arrives de-chunked (extensions and trailer lines dropped) in one
// handing-over with its real length, also when it comes in pieces; the request after it
// on the connection is read from where it begins. A broken framing, two framings at once
// and a coding we cannot undo are refused, and the connection closes.
TEST_F(FrontEnd, ChunkedBodiesAreReadWholeOrRefused)
{
    const QByteArray head = "POST http://h/up HTTP/1.1\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n";
    const QByteArray next = "GET http://h/n HTTP/1.1\r\nConnection: close\r\n\r\n";
    const QByteArray refused400 =
        "HTTP/1.0 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 15\r\nConnection: close\r\n\r\n400 Bad Request";
    struct Case
    {
        const char *name;
        QByteArrayList pieces; // sent one after another
        QByteArray body;       // the body handed over; none when refused
        QByteArray answerStart;
    };
    const std::vector<Case> cases = {
        {"two chunks and the end", {head + "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n" + next}, "hello world", {}},
        {"no data at all", {head + "0\r\n\r\n" + next}, "", {}},
        {"extensions, upper-case size, trailer lines",
         {head + "A;name=value\r\n0123456789\r\n0\r\nX-Sum: 1\r\nX-More: 2\r\n\r\n" + next}, "0123456789", {}},
        {"cut inside sizes, data and line ends",
         {head + "0", "A\r\nabcde", "fghij\r", "\n3\r\nk|m\r\n0\r", "\n\r", "\n" + next}, "abcdefghijk|m", {}},
        {"a chunk bigger than its data", {head + "5\r\nhelloXX\r\n0\r\n\r\n"}, {}, refused400},
        {"a size that is not hex", {head + "zz\r\nhello\r\n0\r\n\r\n"}, {}, refused400},
        {"both framings",
         {"POST http://h/up HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
         {}, refused400},
        {"a coding we do not undo", {"POST http://h/up HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n"},
         {}, "HTTP/1.0 501 Not Implemented\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        seen.clear();
        RawHttpClient client(port);
        for (const QByteArray &piece : c.pieces) {
            ASSERT_TRUE(client.send(piece));
            spinUntil([] { return false; }, 20);
        }
        ASSERT_TRUE(client.readToEnd());
        if (!c.answerStart.isEmpty()) {
            EXPECT_TRUE(client.received().startsWith(c.answerStart)) << client.received().toStdString();
            EXPECT_TRUE(seen.empty());
            continue;
        }
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].body, c.body);
        EXPECT_EQ(seen[0].postLen, c.body.size());
        EXPECT_TRUE(seen[0].rec.chunked);
        EXPECT_EQ(seen[0].rec.declaredLength, c.body.size());
        EXPECT_EQ(seen[1].rec.path, "http://h/n");
    }
}

// A chunked body larger than what is held goes to a spool, byte for byte.
TEST_F(FrontEnd, LargeChunkedBodyIsSpooled)
{
    QByteArray body;
    for (int i = 0; body.size() < 3 * 1024 * 1024; ++i)
        body += QByteArray::number(i) + ',';
    QByteArray request = "POST http://h/big HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    for (qsizetype at = 0; at < body.size(); at += 70000) {
        const QByteArray piece = body.mid(at, 70000);
        request += QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
    }
    request += "0\r\n\r\n";
    QByteArray spooled;
    answer = [&](TMyHttpConnection *c) {
        if (const auto &spool = c->postBody().spool()) {
            spooled.resize(spool->size());
            spool->readAt(0, spooled.data(), spooled.size());
        }
        return answerFor("ok");
    };
    RawHttpClient client(port);
    ASSERT_TRUE(client.send(request));
    ASSERT_TRUE(client.readToEnd(20000));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].postLen, body.size());
    EXPECT_TRUE(seen[0].body.isEmpty());
    EXPECT_TRUE(spooled == body);
}

// "Expect: 100-continue": the interim answer comes before the body is sent (the client
// waits for it), once, and only to an HTTP/1.1 client whose body is still to come.
TEST_F(FrontEnd, ExpectContinueGetsTheInterimAnswerFirst)
{
    const QByteArray interim = "HTTP/1.1 100 Continue\r\n\r\n";
    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "with a length");
        seen.clear();
        RawHttpClient client(port);
        ASSERT_TRUE(client.send("POST http://h/e HTTP/1.1\r\nExpect: 100-continue\r\nConnection: close\r\n"
                                + QByteArray(chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: 4\r\n") + "\r\n"));
        ASSERT_TRUE(client.readUntil([&](const QByteArray &r) { return r.size() >= interim.size(); }));
        EXPECT_EQ(client.received(), interim);
        EXPECT_TRUE(seen.empty());
        ASSERT_TRUE(client.send(chunked ? "4\r\nbody\r\n0\r\n\r\n" : "body"));
        ASSERT_TRUE(client.readToEnd());
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].body, "body");
        EXPECT_EQ(client.received(), interim + closing(answerFor("http://h/e?")));
    }
    // HTTP/1.0, or the body already sent with the header: no interim answer.
    for (const QByteArray &request :
         {QByteArray("POST http://h/e HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\nbody"),
          QByteArray("POST http://h/e HTTP/1.1\r\nExpect: 100-continue\r\nConnection: close\r\nContent-Length: 4\r\n\r\nbody")}) {
        RawHttpClient client(port);
        ASSERT_TRUE(client.send(request));
        ASSERT_TRUE(client.readToEnd());
        EXPECT_EQ(client.received(), request.contains("HTTP/1.1") ? closing(answerFor("http://h/e?")) : answerFor("http://h/e?"));
    }
}

// A chunked body sent with a request that takes none is read past, so that the request
// behind it is read from where it begins.
TEST_F(FrontEnd, ChunkedBodyOfARequestWithoutOneIsSkipped)
{
    RawHttpClient client(port);
    ASSERT_TRUE(client.send("GET http://h/1 HTTP/1.1\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
                            "3\r\nGET\r\n0\r\n\r\nGET http://h/2 HTTP/1.1\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(client.readToEnd());
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].rec.path, "http://h/1");
    EXPECT_EQ(seen[1].rec.path, "http://h/2");
}

// Every method but CONNECT goes to the request handling (which serves or refuses it), with
// its body when it has one: always for POST, PUT and PATCH, for DELETE and OPTIONS when one
// is declared; the body of any other method is read past. CONNECT is answered here.
TEST_F(FrontEnd, HandsEveryMethodButConnectOver)
{
    const QByteArray unimpl = " 501 Unimplemented\r\nContent-Type: text/plain\r\nContent-Length: 17\r\n\r\n"
                              "501 Unimplemented";
    struct Handed
    {
        QByteArray method;
        QByteArray body;
    };
    struct Case
    {
        const char *name;
        QByteArray request;
        std::vector<Handed> handed;
        QByteArray expected; // empty: the answers of the handed-over requests
    };
    const QByteArray next = "GET http://h/g HTTP/1.0\r\n\r\n";
    const std::vector<Case> cases = {
        {"HEAD", "HEAD http://h/ HTTP/1.1\r\n\r\n", {{"HEAD", ""}}, closing(answerFor("http://h/?"))},
        {"CONNECT", "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n", {}, closing("HTTP/1.1" + unimpl)},
        {"PUT with a body, lower case", "put http://h/ http/1.0\r\nContent-Length: 3\r\n\r\nabc", {{"PUT", "abc"}}, {}},
        {"PATCH without a length: an empty body", "PATCH http://h/ HTTP/1.0\r\n\r\n", {{"PATCH", ""}}, {}},
        {"DELETE with a body, kept alive, then a GET",
         "DELETE http://h/ HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nxy" + next,
         {{"DELETE", "xy"}, {"GET", ""}}, {}},
        {"OPTIONS, kept alive, then a GET", "OPTIONS * HTTP/1.1\r\nConnection: keep-alive\r\n\r\n" + next,
         {{"OPTIONS", ""}, {"GET", ""}}, {}},
        {"TRACE with a body read past, then a GET",
         "TRACE http://h/ HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: 4\r\n\r\nGET " + next,
         {{"TRACE", ""}, {"GET", ""}}, {}},
        {"binary method with NUL bytes", QByteArray("\x01") + '\0' + "\xff http://h/ HTTP/1.0\r\n\r\n",
         {{QByteArray("\x01") + '\0' + "\xff", ""}}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        seen.clear();
        RawHttpClient client(port);
        ASSERT_TRUE(client.send(c.request));
        ASSERT_TRUE(client.readToEnd());
        EXPECT_FALSE(client.wasReset());
        ASSERT_EQ(seen.size(), c.handed.size());
        QByteArray answers;
        for (size_t k = 0; k < seen.size(); ++k) {
            EXPECT_EQ(seen[k].rec.method, c.handed[k].method);
            EXPECT_EQ(seen[k].body, c.handed[k].body);
            answers += answerFor(seen[k].rec.path + "?" + seen[k].rec.query);
        }
        EXPECT_EQ(client.received(), c.expected.isEmpty() ? answers : c.expected);
    }
}

TEST_F(FrontEnd, PipelinedRequestsAreHandledOneAtATimeInOrder)
{
    answerAtOnce = false;
    RawHttpClient client(port);
    ASSERT_TRUE(client.send("GET http://h/a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
                            "GET http://h/b HTTP/1.0\r\n\r\n"));
    ASSERT_TRUE(spinUntil([&] { return held.size() == 1; }));
    spinUntil([] { return false; }, 100); // give a wrongly eager second dispatch its chance
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0]->request().path, "http://h/a");

    held[0]->SendStream(answerFor("A"));
    ASSERT_TRUE(spinUntil([&] { return held.size() == 2; }));
    EXPECT_EQ(held[1]->request().path, "http://h/b");
    held[1]->SendStream(answerFor("B"));
    ASSERT_TRUE(client.readToEnd());
    EXPECT_EQ(client.received(), answerFor("A") + answerFor("B"));
}

TEST_F(FrontEnd, ClientClosingWhileRequestIsHandledAbortsOnce)
{
    answerAtOnce = false;
    {
        RawHttpClient client(port);
        ASSERT_TRUE(client.send("GET http://h/a HTTP/1.0\r\n\r\n"));
        ASSERT_TRUE(spinUntil([&] { return held.size() == 1; }));
    }
    QPointer<TMyHttpConnection> conn = held[0];
    // A late answer, from inside the abort notice, is dropped harmlessly.
    QObject::connect(conn, &TMyHttpConnection::aborted, &server, [conn] { conn->SendStream(answerFor("late")); });
    ASSERT_TRUE(spinUntil([&] { return abortedCount > 0; }));
    ASSERT_TRUE(spinUntil([&] { return conn.isNull(); }));
    EXPECT_EQ(abortedCount, 1);
    EXPECT_TRUE(server.connections().isEmpty());
}

TEST_F(FrontEnd, ClientClosingMidRequestHandsNothingOver)
{
    const std::vector<QByteArray> partial = {"GET http://h/a HT", "GET http://h/a HTTP/1.0\r\nHost: h\r\n",
                                             "POST http://h/a HTTP/1.0\r\nContent-Length: 10\r\n\r\nabc"};
    for (const QByteArray &p : partial) {
        SCOPED_TRACE(p.toStdString());
        {
            RawHttpClient client(port);
            ASSERT_TRUE(client.send(p));
            ASSERT_TRUE(spinUntil([&] { return server.connections().size() == 1; }));
        }
        ASSERT_TRUE(spinUntil([&] { return server.connections().isEmpty(); }));
    }
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(abortedCount, 0);
}

TEST_F(FrontEnd, StopAbortsEveryConnection)
{
    answerAtOnce = false;
    RawHttpClient idle(port);
    RawHttpClient busy(port);
    ASSERT_TRUE(busy.send("GET http://h/a HTTP/1.0\r\n\r\n"));
    ASSERT_TRUE(spinUntil([&] { return held.size() == 1 && server.connections().size() == 2; }));
    QPointer<TMyHttpConnection> conn = held[0];

    listener.Stop();
    server.Stop();
    EXPECT_EQ(abortedCount, 1);
    EXPECT_FALSE(listener.isListening());
    EXPECT_TRUE(server.connections().isEmpty());
    if (conn)
        conn->SendStream(answerFor("late"));
    EXPECT_TRUE(idle.readToEnd());
    EXPECT_TRUE(busy.readToEnd());
    EXPECT_TRUE(busy.received().isEmpty());
    ASSERT_TRUE(spinUntil([&] { return conn.isNull(); }));
    EXPECT_EQ(abortedCount, 1);

    RawHttpClient refused(port);
    EXPECT_FALSE(refused.isConnected());
}

TEST_F(FrontEnd, StartRaisesWhenThePortIsTaken)
{
    listener.Start(); // listening already: nothing happens
    EXPECT_EQ(listener.serverPort(), port);

    THttpServer second;
    second.setPort(port);
    try {
        second.Start();
        FAIL() << "Start succeeded on a port in use";
    } catch (const ESocketError &e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("127.0.0.1"), std::string::npos) << what;
        EXPECT_NE(what.find("in use"), std::string::npos) << what;
        EXPECT_NE(what.find(std::to_string(port)), std::string::npos) << what;
    }
    EXPECT_FALSE(second.isListening());
}

TEST_F(FrontEnd, SetPortWhileListeningMovesTheListener)
{
    THttpServer other;
    HttpAcceptor acceptor;
    other.setPort(0);
    other.Start();
    const quint16 first = other.serverPort();
    QObject::connect(&acceptor, &HttpAcceptor::requestReady, &acceptor,
                     [](TMyHttpConnection *c) { c->SendStream(answerFor("moved")); });
    quint16 next = freeLoopbackPort();
    while (next == first)
        next = freeLoopbackPort();
    // The acceptor lets go of the old descriptor before the listener moves, as the engine does.
    acceptor.acceptFrom(-1);
    other.setPort(next);
    acceptor.acceptFrom(other.listeningDescriptor());
    ASSERT_TRUE(other.isListening());
    EXPECT_EQ(other.serverPort(), next);
    EXPECT_FALSE(RawHttpClient(first).isConnected());
    RawHttpClient client(next);
    ASSERT_TRUE(client.send("GET http://h/ HTTP/1.0\r\n\r\n"));
    ASSERT_TRUE(client.readToEnd());
    EXPECT_EQ(client.received(), answerFor("moved"));
}

// Memory follows the bytes that arrive, not the length a request declares.
TEST_F(FrontEnd, HugeDeclaredBodyTakesOnlyWhatArrives)
{
    const qint64 before = residentKiB();
    RawHttpClient client(port);
    ASSERT_TRUE(client.send("POST http://h/ HTTP/1.0\r\nContent-Length: 2000000000\r\n\r\n0123456789"));
    ASSERT_TRUE(spinUntil([&] { return onlyConnection() && onlyConnection()->postBody().size() == 10; }));
    EXPECT_LT(onlyConnection()->postBody().held().capacity(), 8 * 1024 * 1024);
    EXPECT_LT(residentKiB() - before, 8 * 1024);
    EXPECT_TRUE(seen.empty());
}

TEST_F(FrontEnd, RefusesLengthsAndHeadersBeyondItsLimits)
{
    struct Case
    {
        const char *name;
        QByteArray request;
        QByteArray expected;
    };
    const QByteArray bad = "HTTP/1.0 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 15\r\n"
                           "Connection: close\r\n\r\n400 Bad Request";
    const QByteArray tooLarge = "HTTP/1.0 431 Request Header Fields Too Large\r\nContent-Type: text/plain\r\n"
                                "Content-Length: 35\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";
    const std::vector<Case> cases = {
        {"one token", "GARBAGE\r\n\r\n", bad},
        {"blanks only", "   \t \r\nGET http://h/ HTTP/1.0\r\n\r\n", bad},
        {"request line over 4 MiB", "GET /" + QByteArray(5 * 1024 * 1024, 'a'), tooLarge},
        {"header over 4 MiB",
         "GET http://h/ HTTP/1.0\r\nX: " + QByteArray(3 * 1024 * 1024, 'a') + "\r\nY: " +
             QByteArray(2 * 1024 * 1024, 'b') + "\r\n\r\n",
         tooLarge},
        {"body length beyond 32 bits", "POST http://h/ HTTP/1.0\r\nContent-Length: 99999999999999999999\r\n\r\nabc",
         "HTTP/1.0 413 Request Entity Too Large\r\nContent-Type: text/plain\r\nContent-Length: 28\r\n"
         "Connection: close\r\n\r\n413 Request Entity Too Large"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RawHttpClient client(port);
        client.send(c.request); // the server may close before it has read everything
        ASSERT_TRUE(client.readToEnd(10000));
        EXPECT_EQ(client.received(), c.expected);
    }
    EXPECT_TRUE(seen.empty());
}

TEST_F(FrontEnd, ServesLongLinesAndManyHeaderLines)
{
    const QByteArray mib(1024 * 1024, 'm');
    const QByteArray three(3 * 1024 * 1024, 'e');
    QByteArray manyLines;
    for (int i = 0; i < 50000; ++i)
        manyLines += "X-" + QByteArray::number(i) + ": v\r\n";
    struct Case
    {
        const char *name;
        QByteArray request;
        qsizetype pathSize;
        qsizetype headerCount;
    };
    const std::vector<Case> cases = {
        {"1 MiB request line", "GET /" + mib + " HTTP/1.0\r\n\r\n", mib.size() + 1, 0},
        {"3 MiB request line", "GET /" + three + " HTTP/1.0\r\n\r\n", three.size() + 1, 0},
        {"50,000 header lines", "GET /x HTTP/1.0\r\n" + manyLines + "\r\n", 2, 50000},
    };
    answer = [](TMyHttpConnection *) { return answerFor("ok"); };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        seen.clear();
        RawHttpClient client(port);
        ASSERT_TRUE(client.send(c.request));
        ASSERT_TRUE(client.readToEnd(10000));
        EXPECT_EQ(client.received(), answerFor("ok"));
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].rec.path.size(), c.pathSize);
        EXPECT_EQ(seen[0].rec.headers.size(), c.headerCount);
    }
}

TEST_F(FrontEnd, LargeAnswerArrivesWhole)
{
    QByteArray big(64 * 1024 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < big.size(); ++i)
        big[i] = char((i * 7 + i / 4093) & 0xff);
    answer = [&big](TMyHttpConnection *) { return big; };
    RawHttpClient client(port);
    ASSERT_TRUE(client.send("GET http://h/big HTTP/1.0\r\n\r\n"));
    ASSERT_TRUE(client.readToEnd(20000));
    ASSERT_EQ(client.received().size(), big.size());
    EXPECT_TRUE(client.received() == big);
}

// Writing on, after the browser has gone, must not raise SIGPIPE (whose default ends the
// process) and leaves the server serving.
TEST_F(FrontEnd, BrowserGoneWhileAnswerIsSentLeavesTheServerServing)
{
    const testsock::DefaultBrokenPipe defaultBrokenPipe;
    answer = [](TMyHttpConnection *c) {
        return c->request().path == "http://h/big" ? QByteArray(32 * 1024 * 1024, 'x') : answerFor("ok");
    };
    {
        RawHttpClient client(port);
        ASSERT_TRUE(client.send("GET http://h/big HTTP/1.0\r\n\r\n"));
        ASSERT_TRUE(client.readBytes(1));
        client.close(true);
    }
    ASSERT_TRUE(spinUntil([&] { return server.connections().isEmpty(); }));
    RawHttpClient next(port);
    ASSERT_TRUE(next.send("GET http://h/ok HTTP/1.0\r\n\r\n"));
    ASSERT_TRUE(next.readToEnd());
    EXPECT_EQ(next.received(), answerFor("ok"));
}

} // namespace
