// The upstream client against stub servers that record the exact request bytes, and against
// real lighttpd and tinyproxy.
#include "loopbackports.h"
#include "httpcli.h"
#include "peers.h"
#include "stuborigin.h"
#include "uploadsource.h"

#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

using namespace sorvel::proxy;

namespace {

const QByteArray kAcceptLine = "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*\r\n";
const QByteArray kAgentLine = "User-Agent: Mozilla/4.0 (compatible; ICS)\r\n";
// Expected in every POST, even one with an empty body, and in no GET.
const QByteArray kFormLine = "Content-Type: application/x-www-form-urlencoded\r\n";
// A label longer than 63 characters: the C library refuses it without asking a resolver.
const QByteArray kUnresolvable = "http://" + QByteArray(70, 'a') + ".invalid/x";

// A client whose OnDocBegin behaves like the engine's: a fresh stream for every answer body.
struct Client
{
    // Public, so that a test can set credentials, proxy or hooks between construction and run().
    THttpCli cli;
    // Counts the answer bodies that began, not the requests: a challenge with a body that is
    // answered and refused again gives 2, an answer without a body gives 0.
    int docBegins = 0;
    // One entry for each counted body, in order, taken at the moment the body begins; -1 stands
    // for an answer that gave no length.
    std::vector<qint64> hints;

    // The hook captures this, so a Client has to stay at its address once built. Tests that keep
    // several, or destroy one early, hold it by unique_ptr for that reason.
    explicit Client(const QByteArray &url)
    {
        cli.URL = url;
        cli.OnDocBegin = [this](THttpCli *sender) {
            ++docBegins;
            hints.push_back(sender->ContentLengthHint);
            // Replaces the stream of an earlier answer in the same call, so after a repeated
            // request body() holds the last answer's bytes and not both bodies joined.
            sender->RcvdStream = std::make_unique<QByteArray>();
        };
    }

    // Starts the call and waits for its end; false when requestDone never came, or came
    // synchronously from inside Get or Post.
    bool run(bool post = false)
    {
        // The spy is connected before the call starts; connected later, it would miss a signal
        // emitted from inside Get or Post, which is just what the next check looks for.
        QSignalSpy spy(&cli, &THttpCli::requestDone);
        post ? cli.Post() : cli.Get();
        if (spy.count() != 0)
            return false;
        // wait() runs the event loop until the first signal or 15 seconds. The count then rejects
        // a signal sent twice in that time, and isPending() rejects a client that reports its end
        // while it still counts itself as busy.
        return spy.wait(15000) && spy.count() == 1 && !cli.isPending();
    }

    // The marker keeps "no stream was ever made" apart from "a stream was made and stayed empty";
    // the answer tables compare against it literally.
    QByteArray body() const { return cli.RcvdStream ? *cli.RcvdStream : QByteArray("<no stream>"); }
};

// The value expected in the Host line. The port is part of it because a stub does not listen on
// 80; for port 40001 the result ends in ":40001".
QByteArray hostOf(const StubOrigin &s)
{
    return "127.0.0.1:" + QByteArray::number(s.port());
}

// The path of a recorded request ("GET /a HTTP/1.0" → "/a").
QByteArray pathOf(const QByteArray &request)
{
    // Only the request line is searched, so spaces in later header lines do not matter. The target
    // lies between its first and last space: in "GET /n/7 HTTP/1.0" these are at 3 and 8, so 8 - 3
    // - 1 = 4 characters are taken from position 4, giving "/n/7".
    const QByteArray line = request.left(request.indexOf("\r\n"));
    return line.mid(line.indexOf(' ') + 1, line.lastIndexOf(' ') - line.indexOf(' ') - 1);
}

} // namespace

// The request as it leaves the client, byte for byte: line order, the lines of a POST, the
// target with and without a proxy, and nothing libcurl would add of its own.
TEST(HttpCliRequest, ExactBytes)
{
    // One stub serves all the cases, so its list of requests grows by one for each case and is
    // never reset.
    StubOrigin stub(StubOrigin::okReply("ok"));
    const QByteArray self = hostOf(stub);
    const QByteArray port = QByteArray::number(stub.port());
    struct Case
    {
        const char *name;
        QByteArray url;
        bool post;
        // Applied to the client after construction and before the call; left empty where the URL
        // alone makes the case.
        std::function<void(THttpCli &)> setup;
        QByteArray expected;
    };
    // The expected texts are complete, down to the blank line and body, so an added, missing or
    // reordered line fails the case. The proxy cases point the client at the same stub, which is
    // how the absolute request target becomes visible.
    const std::vector<Case> cases = {
        {"plain GET", stub.url("/a/b.html?x=1&y=2"), false, {},
         "GET /a/b.html?x=1&y=2 HTTP/1.0\r\n" + kAcceptLine + kAgentLine + "Host: " + self + "\r\n\r\n"},
        {"no path", "http://" + self, false, {},
         "GET / HTTP/1.0\r\n" + kAcceptLine + kAgentLine + "Host: " + self + "\r\n\r\n"},
        {"query only, fragment dropped", "http://" + self + "?q=1#frag", false, {},
         "GET /?q=1 HTTP/1.0\r\n" + kAcceptLine + kAgentLine + "Host: " + self + "\r\n\r\n"},
        {"path kept as written", stub.url("/a/../b/%7e%41"), false, {},
         "GET /a/../b/%7e%41 HTTP/1.0\r\n" + kAcceptLine + kAgentLine + "Host: " + self + "\r\n\r\n"},
        {"POST with NoCache", stub.url("/rel.cgi"), true,
         [](THttpCli &c) {
             // Seven bytes, which is where the expected Content-Length of 7 comes from.
             c.SendStream = "a=1&b=2";
             c.NoCache = true;
         },
         "POST /rel.cgi HTTP/1.0\r\n" + kAcceptLine + kFormLine + kAgentLine + "Host: " + self
             + "\r\nPragma: no-cache\r\nContent-Length: 7\r\n\r\na=1&b=2"},
        {"empty POST", stub.url("/p"), true, {},
         "POST /p HTTP/1.0\r\n" + kAcceptLine + kFormLine + kAgentLine + "Host: " + self
             + "\r\nContent-Length: 0\r\n\r\n"},
        {"proxy: absolute URL, origin's Host", "http://origin.example:8080/p?q", false,
         [port](THttpCli &c) {
             // Here the stub plays the proxy. The origin's name is only passed on in the request
             // text and need not resolve.
             c.Proxy = "127.0.0.1";
             c.ProxyPort = port;
         },
         "GET http://origin.example:8080/p?q HTTP/1.0\r\n" + kAcceptLine + kAgentLine
             + "Host: origin.example:8080\r\n\r\n"},
        {"proxy: a port in Proxy wins, named port 80", "http://origin.example:80/x", false,
         [port](THttpCli &c) {
             // The request arrives at the stub only if the port inside Proxy is used and 3128 is
             // ignored. The expected text also shows that the target keeps the ":80" of the URL
             // while Host drops it, 80 being the default for http.
             c.Proxy = "127.0.0.1:" + port;
             c.ProxyPort = "3128";
         },
         "GET http://origin.example:80/x HTTP/1.0\r\n" + kAcceptLine + kAgentLine + "Host: origin.example\r\n\r\n"},
        {"proxy: POST, no port in URL", "http://origin.example", true,
         [port](THttpCli &c) {
             // Proxy may be written as a URL: scheme and closing slash have to be stripped to get
             // at host and port. The origin URL has no path, and the request target gains a "/".
             c.Proxy = "http://127.0.0.1:" + port + "/";
             c.SendStream = "z";
         },
         "POST http://origin.example/ HTTP/1.0\r\n" + kAcceptLine + kFormLine + kAgentLine
             + "Host: origin.example\r\nContent-Length: 1\r\n\r\nz"},
        {"ExtraAuthorization on every request", stub.url("/img.png"), true,
         [](THttpCli &c) {
             // No user name or password is set and the stub sends no challenge, so the
             // Authorization line can come only from ExtraAuthorization, already on the first
             // request.
             c.SendStream = "b";
             c.NoCache = true;
             c.ExtraAuthorization = "Basic dTpw";
         },
         "POST /img.png HTTP/1.0\r\n" + kAcceptLine + kFormLine + kAgentLine + "Host: " + self
             + "\r\nPragma: no-cache\r\nContent-Length: 1\r\nAuthorization: Basic dTpw\r\n\r\nb"},
        {"OnBeforeHeaderSend rewrites in place", stub.url("/x"), false,
         [](THttpCli &c) {
             // Username serves here as a value the hook can read back through its sender argument,
             // which shows that the hook gets the client itself.
             c.Username = "Digest captured";
             c.ExtraAuthorization = "Basic original";
             c.OnBeforeHeaderSend = [](THttpCli *sender, const QByteArray &, QByteArrayList &lines) {
                 // The loop takes references, since a change to a copy would not reach the list
                 // that is sent. Rewriting the line where it stands also keeps its place in the
                 // header.
                 for (QByteArray &line : lines)
                     if (line.startsWith("Authorization"))
                         line = "Authorization: " + sender->Username;
             };
         },
         "GET /x HTTP/1.0\r\n" + kAcceptLine + kAgentLine + "Host: " + self
             + "\r\nAuthorization: Digest captured\r\n\r\n"},
        {"OnBeforeHeaderSend: empty and CR LF lines left out, request line changed", stub.url("/x"), false,
         [](THttpCli &c) {
             c.OnBeforeHeaderSend = [](THttpCli *, const QByteArray &, QByteArrayList &lines) {
                 // Entry 0 is the request line, so a hook can change the target that goes out
                 // without touching the URL property.
                 lines[0] = "GET /changed HTTP/1.0";
                 // Entry 1 is Accept. Written out as an empty line it would end the header early,
                 // so an emptied entry has to vanish altogether.
                 lines[1] = "";
                 // An entry with a line break inside would turn into two header lines. The whole
                 // entry is dropped, not just the part after the break: neither name appears in
                 // the expected request.
                 lines.append("X-Evil: a\r\nX-Smuggled: b");
                 // Comes after the dropped entry to show that the lines behind it are still sent.
                 lines.append("X-Fine: c");
             };
         },
         "GET /changed HTTP/1.0\r\n" + kAgentLine + "Host: " + self + "\r\nX-Fine: c\r\n\r\n"},
    };
    int seen = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Client client(c.url);
        // Calling an empty std::function throws, so cases without a setup are skipped here.
        if (c.setup)
            c.setup(client.cli);
        ASSERT_TRUE(client.run(c.post));
        EXPECT_FALSE(client.cli.Failed) << client.cli.ReasonPhrase.constData();
        EXPECT_EQ(client.body(), "ok");
        ++seen;
        // Checked before last() is used: with exactly one new request for each case, the last one
        // recorded must belong to this case.
        ASSERT_EQ(stub.requestCount(), seen);
        EXPECT_EQ(stub.requests().last().toStdString(), c.expected.toStdString());
    }
}

// What OnBeforeHeaderSend is given: the method, and lines 1 to 8 with the request line first.
TEST(HttpCliRequest, BeforeHeaderSendSeesEveryLine)
{
    StubOrigin stub(StubOrigin::okReply("ok"));
    Client client(stub.url("/f"));
    client.cli.SendStream = "abc";
    client.cli.NoCache = true;
    client.cli.ExtraAuthorization = "Basic eA==";
    // The hook writes to these locals by reference. That works because it runs inside run(), while
    // they are still in scope.
    QByteArray method;
    QByteArrayList seen;
    client.cli.OnBeforeHeaderSend = [&](THttpCli *, const QByteArray &m, QByteArrayList &lines) {
        method = m;
        // Keeps a copy of the list as the hook got it; nothing is changed, so the request goes out
        // as built.
        seen = lines;
    };
    ASSERT_TRUE(client.run(true));
    EXPECT_EQ(method, "POST");
    // All the optional parts are switched on above, which gives the longest header the client
    // builds by itself: eight entries, without line ends.
    const QByteArrayList expected = {"POST /f HTTP/1.0",
                                     "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*",
                                     "Content-Type: application/x-www-form-urlencoded",
                                     "User-Agent: Mozilla/4.0 (compatible; ICS)",
                                     "Host: " + hostOf(stub),
                                     "Pragma: no-cache",
                                     "Content-Length: 3",
                                     "Authorization: Basic eA=="};
    EXPECT_EQ(seen, expected);
}

// A proxy named in the environment is never used: the client always says where to go.
TEST(HttpCliRequest, EnvironmentProxyIgnored)
{
    // Answers with a different body from the origin's, so a request that went the wrong way shows
    // up in the body as well as in the count.
    StubOrigin trap(StubOrigin::okReply("trap"));
    StubOrigin origin(StubOrigin::okReply("origin"));
    const QByteArray trapUrl = trap.url("/");
    // libcurl reads proxy variables from the environment by itself unless it is told which proxy
    // to use or to use none. Both spellings are set, for http and for all schemes.
    for (const char *name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
        ::setenv(name, trapUrl.constData(), 1);
    Client client(origin.url("/e"));
    // The result is kept and asserted only after the variables are removed: an assertion that
    // returned here would leave them set for the later tests of this process.
    const bool done = client.run();
    for (const char *name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
        ::unsetenv(name);
    ASSERT_TRUE(done);
    EXPECT_EQ(client.body(), "origin");
    EXPECT_EQ(trap.requestCount(), 0);
}

// Through a real tinyproxy to a stub origin: the origin gets the request, the answer comes back.
TEST(HttpCliProxy, ThroughTinyproxy)
{
    StubOrigin origin(StubOrigin::okReply("via tinyproxy"));
    auto proxy = Tinyproxy::start();
    ASSERT_TRUE(proxy);
    Client client(origin.url("/t?k=v"));
    client.cli.Proxy = "127.0.0.1";
    // Tinyproxy's port is known only once it runs, so it is passed on as text, the form ProxyPort
    // takes.
    client.cli.ProxyPort = QByteArray::number(proxy->port());
    client.cli.SendStream = "payload";
    ASSERT_TRUE(client.run(true));
    EXPECT_FALSE(client.cli.Failed) << client.cli.ReasonPhrase.constData();
    EXPECT_EQ(client.cli.StatusCode, 200);
    EXPECT_EQ(client.body(), "via tinyproxy");
    ASSERT_EQ(origin.requestCount(), 1);
    const QByteArray request = origin.requests()[0];
    // The minor version is left open, because the request line that reaches the origin is written
    // by tinyproxy and not by the client. For the same reason the rest is checked by its parts and
    // not byte for byte.
    EXPECT_TRUE(request.startsWith("POST /t?k=v HTTP/1.")) << request.constData();
    EXPECT_TRUE(request.contains("\r\nHost: " + hostOf(origin) + "\r\n")) << request.constData();
    // The body must follow the blank line directly and end the request, so the proxy has passed it
    // on whole.
    EXPECT_TRUE(request.endsWith("\r\n\r\npayload"));
}

// The Basic challenge of lighttpd's own authentication: answered once with the client's or
// the URL's credentials; not answered without both a user name and a password.
TEST(HttpCliChallenge, AgainstLighttpd)
{
    // Only the path below is protected, and the file lies inside it, so each case meets the
    // challenge on its first request.
    LighttpdOptions options;
    options.files["secret/page.html"] = "<p>secret</p>";
    options.authUser = "relay";
    options.authPassword = "s3cret";
    options.authPath = "/secret/";
    auto web = Lighttpd::start(options);
    ASSERT_TRUE(web);
    const QByteArray hostPort = "127.0.0.1:" + QByteArray::number(web->port());
    struct Case
    {
        const char *name;
        QByteArray url;
        QByteArray user, password;
        int status;
        QByteArray body; // empty: no body expected to be checked
    };
    // A 401 here is a normal end of the call, not a failure. In the last case %61 is "a" and %65
    // is "e", so the pair matches the server's only after decoding. The case before it gives the
    // client a wrong pair, so it succeeds only if the URL's pair wins.
    const std::vector<Case> cases = {
        {"client credentials", web->url("/secret/page.html"), "relay", "s3cret", 200, "<p>secret</p>"},
        {"wrong password: answered once, the 401 is final", web->url("/secret/page.html"), "relay", "nope", 401, {}},
        {"empty password: not answered", web->url("/secret/page.html"), "relay", "", 401, {}},
        {"empty user: not answered", web->url("/secret/page.html"), "", "s3cret", 401, {}},
        {"credentials in the URL", "http://relay:s3cret@" + hostPort + "/secret/page.html", "", "", 200,
         "<p>secret</p>"},
        {"URL credentials replace the client's", "http://relay:s3cret@" + hostPort + "/secret/page.html",
         "other", "wrong", 200, "<p>secret</p>"},
        {"percent-encoded URL credentials", "http://rel%61y:s3cr%65t@" + hostPort + "/secret/page.html", "", "",
         200, "<p>secret</p>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Client client(c.url);
        client.cli.Username = c.user;
        client.cli.Password = c.password;
        ASSERT_TRUE(client.run());
        EXPECT_EQ(client.cli.StatusCode, c.status);
        EXPECT_FALSE(client.cli.Failed); // neither 200 nor 401 is a failure
        ASSERT_FALSE(client.cli.RcvdHeader.isEmpty());
        // Status and reason must agree with the status line kept in RcvdHeader, such as one ending
        // in " 401 Unauthorized". This also shows that the kept header is that of the final
        // answer, not of the challenge before it.
        EXPECT_TRUE(client.cli.RcvdHeader[0].endsWith(" " + QByteArray::number(c.status) + " "
                                                      + client.cli.ReasonPhrase));
        if (!c.body.isEmpty()) {
            EXPECT_EQ(client.body(), c.body);
        }
    }
}

// The exact repeated request, and that a challenge is answered once only.
TEST(HttpCliChallenge, RepeatedRequestBytes)
{
    // Refuses every request, with or without credentials, so a client that answered each challenge
    // would go on repeating. The challenge carries a second parameter after the realm, which must
    // not keep it from being recognized as Basic.
    StubOrigin stub([](const QByteArray &) {
        return StubReply{"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"relay\", charset=\"UTF-8\"\r\n"
                         "Content-Length: 6\r\n\r\ndenied"};
    });
    Client client(stub.url("/rel.cgi"));
    client.cli.Username = "user";
    client.cli.Password = "pass";
    client.cli.SendStream = "enc";
    ASSERT_TRUE(client.run(true));
    EXPECT_FALSE(client.cli.Failed);
    EXPECT_EQ(client.cli.StatusCode, 401);
    EXPECT_EQ(client.cli.ReasonPhrase, "Unauthorized");
    EXPECT_EQ(client.body(), "denied"); // the final 401's body
    // Both 401 answers have a body of 6 bytes and each begins a stream. Without a fresh stream for
    // the second, the body checked above would hold the text twice.
    EXPECT_EQ(client.docBegins, 2);
    ASSERT_EQ(stub.requestCount(), 2);
    // Stops before the blank line, so that the first request can be finished with it and the
    // second can put the Authorization line in between. Everything else, the body included, has to
    // be the same in both.
    const QByteArray first = "POST /rel.cgi HTTP/1.0\r\n" + kAcceptLine + kFormLine + kAgentLine + "Host: "
                             + hostOf(stub) + "\r\nContent-Length: 3\r\n";
    EXPECT_EQ(stub.requests()[0].toStdString(), (first + "\r\nenc").toStdString());
    EXPECT_EQ(stub.requests()[1].toStdString(),
              (first + "Authorization: Basic dXNlcjpwYXNz\r\n\r\nenc").toStdString());
}

namespace {

// A body given piece by piece: fails its reads from `failAt` on, or cannot tell its length.
class FakeSource : public UploadSource
{
public:
    // With failAt equal to the size of the bytes, all of them can be read; a smaller value puts
    // the error inside the body.
    FakeSource(QByteArray bytes, qint64 failAt, bool lengthKnown)
        : m_bytes(std::move(bytes)), m_failAt(failAt), m_lengthKnown(lengthKnown) {}
    // A length of -1 means unknown. The client has to end such a call before sending, as it could
    // not write a Content-Length.
    qint64 length() override { return m_lengthKnown ? m_bytes.size() : -1; }
    qint64 read(qint64 offset, char *out, qint64 n) override
    {
        // This also covers a read at the very end when failAt is the size: it reports an error,
        // not 0. A client that asked for more after the last byte would therefore fail the case
        // that should succeed.
        if (offset >= m_failAt)
            return -1;
        // Gives the bytes before the failing point first and the error on the next read. With
        // failAt at 102400, a read of 65536 bytes at offset 65536 returns 36864, and the one at
        // 102400 returns -1. The check above keeps the last term above 0.
        n = std::min({n, m_bytes.size() - offset, m_failAt - offset});
        std::memcpy(out, m_bytes.constData() + offset, size_t(n));
        return n;
    }
    // The text is fixed, so the tests can expect it in ReasonPhrase behind the client's own "can't
    // read the upload: ".
    QByteArray error() const override { return "Input/output error (Error #5)"; }

private:
    QByteArray m_bytes;
    qint64 m_failAt;
    bool m_lengthKnown;
};

} // namespace

// A body from a source goes with its exact length, again whole after a challenge, and a
// source that cannot be read ends the call as failed.
TEST(HttpCliUpload, SourceSentWholeWithItsLength)
{
    // 307204 bytes: 300 KiB, one zero byte and "end". The zero byte would cut the body short if it
    // were anywhere treated as a C string.
    const QByteArray bytes = QByteArray(300 * 1024, 'u') + QByteArray(1, '\0') + "end";
    struct Case
    {
        const char *name;
        qint64 failAt;
        bool lengthKnown;
        // -1 leaves the number unchecked: when the source fails in mid-body, what the stub has
        // recorded by then is not fixed.
        int requests;     // that reach the origin
        QByteArray reason; // empty: the call succeeds
    };
    const std::vector<Case> cases = {
        {"whole, twice", bytes.size(), true, 2, {}},
        {"read error while sent", 100 * 1024, true, -1, "can't read the upload: Input/output error (Error #5)"},
        {"length unknown", bytes.size(), false, 0, "can't read the upload: Input/output error (Error #5)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Challenges any request without credentials, so a successful upload is sent twice and the
        // source must be read again from offset 0.
        StubOrigin stub([](const QByteArray &request) {
            if (!request.contains("\r\nAuthorization: "))
                return StubReply{"HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\nContent-Length: 0\r\n\r\n"};
            return StubReply{StubOrigin::okReply("ok", "text/plain")};
        });
        Client client(stub.url("/rel.cgi"));
        client.cli.Username = "user";
        client.cli.Password = "pass";
        // A new source for each case, given through a shared pointer; SendStream stays unset, so
        // the body can come from nowhere else.
        client.cli.SendSource = std::make_shared<FakeSource>(bytes, c.failAt, c.lengthKnown);
        ASSERT_TRUE(client.run(true));
        EXPECT_EQ(client.cli.Failed, !c.reason.isEmpty());
        if (!c.reason.isEmpty()) {
            EXPECT_EQ(client.cli.StatusCode, 404);
            EXPECT_EQ(client.cli.ReasonPhrase, c.reason);
            // The fault lies with the source and not the network, so this stays false even for the
            // unknown length, where no request was sent at all.
            EXPECT_FALSE(client.cli.ConnectFailed);
        }
        if (c.requests >= 0) {
            ASSERT_EQ(stub.requestCount(), c.requests);
        }
        const QByteArray head = "POST /rel.cgi HTTP/1.0\r\n" + kAcceptLine + kFormLine + kAgentLine + "Host: " + hostOf(stub)
                                + "\r\nContent-Length: " + QByteArray::number(bytes.size()) + "\r\n";
        // Does not run for 0 or -1 requests. The first request has no Authorization line, the
        // repeated one has it after Content-Length. Comparing inside EXPECT_TRUE keeps a mismatch
        // from printing 300 KiB twice; the first 400 bytes are shown instead.
        for (int i = 0; i < c.requests; ++i)
            EXPECT_TRUE(stub.requests()[i] == head + (i == 0 ? "" : "Authorization: Basic dXNlcjpwYXNz\r\n") + "\r\n" + bytes)
                << stub.requests()[i].left(400).constData();
        if (c.reason.isEmpty()) {
            EXPECT_EQ(client.body(), "ok");
        }
    }
}

// Redirects are never followed: each one reaches the caller as it came (status, header lines,
// the body its length promises) after exactly one request, whatever the method and wherever
// the Location points (another port of loopback, a relative path, another scheme). Followed
// here, a page could read the user's own services under its origin's URL.
TEST(HttpCliRedirect, HandedOnAsItCame)
{
    // The place two of the redirects point to. It would answer happily, so its request count is
    // what shows whether anyone followed.
    StubOrigin other(StubOrigin::okReply("loopback secret"));
    const QByteArray otherUrl = other.url("/secret");
    struct Case
    {
        const char *name;
        QByteArray reply;
        bool post;
        int status;
        QByteArrayList header;
        QByteArray body;
    };
    // With a Content-Length of 0 no stream begins, hence the marker; the other answers hand on the
    // redirect's own short body.
    const std::vector<Case> cases = {
        {"302 to another loopback service", "HTTP/1.1 302 Found\r\nLocation: " + otherUrl + "\r\nContent-Length: 5\r\n\r\nmoved",
         false, 302, {"HTTP/1.1 302 Found", "Location: " + otherUrl, "Content-Length: 5"}, "moved"},
        {"301 relative", "HTTP/1.0 301 Moved\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n", false, 301,
         {"HTTP/1.0 301 Moved", "Location: /next", "Content-Length: 0"}, "<no stream>"},
        {"307 after a POST", "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + otherUrl + "\r\nContent-Length: 2\r\n\r\nno",
         true, 307, {"HTTP/1.1 307 Temporary Redirect", "Location: " + otherUrl, "Content-Length: 2"}, "no"},
        {"303 after a POST", "HTTP/1.1 303 See Other\r\nLocation: /done\r\nContent-Length: 0\r\n\r\n", true, 303,
         {"HTTP/1.1 303 See Other", "Location: /done", "Content-Length: 0"}, "<no stream>"},
        {"308 to https", "HTTP/1.1 308 Permanent Redirect\r\nLocation: https://127.0.0.1/\r\nContent-Length: 0\r\n\r\n",
         false, 308, {"HTTP/1.1 308 Permanent Redirect", "Location: https://127.0.0.1/", "Content-Length: 0"}, "<no stream>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StubOrigin stub(c.reply);
        Client client(stub.url("/x.jpg"));
        client.cli.SendStream = "a=1";
        ASSERT_TRUE(client.run(c.post));
        EXPECT_FALSE(client.cli.Failed);
        EXPECT_EQ(client.cli.StatusCode, c.status);
        EXPECT_EQ(client.cli.RcvdHeader, c.header);
        EXPECT_EQ(client.body(), c.body);
        // Counts requests at the redirecting server: a relative Location, if followed, would come
        // back to this same stub.
        EXPECT_EQ(stub.requestCount(), 1);
    }
    // Checked once after the loop, as the redirect target is shared by all the cases.
    EXPECT_EQ(other.requestCount(), 0);
}

// Calls that end without an answer: the exact status and reason, no header lines, no stream,
// and the signal from the event loop.
TEST(HttpCliFailure, WithoutAnswer)
{
    // Lives outside the loop, as do the other endpoints, because several cases use it in turn.
    RefusingPort refusing;
    const QByteArray closedPort = QByteArray::number(refusing.port());
    StubOrigin silent(QByteArray{}); // accepts, reads the request, closes without a word
    FullBacklogPort backlog;         // never answers the connect
    ASSERT_TRUE(backlog.ok());
    const QByteArray dropping = "http://127.0.0.1:" + QByteArray::number(backlog.port()) + "/";
    struct Case
    {
        const char *name;
        QByteArray url;
        QByteArray proxy, proxyPort;
        int status;
        QByteArray reason;
        // Also false for ftp: that scheme is turned down with status 501 and is not reported as a
        // failed connect.
        bool connectFailed; // nothing was sent anywhere
        long connectTimeoutMs = 0;
    };
    // 111 and 110 are Linux's numbers for a refused and a timed-out connect. "proxy refused" uses
    // a host that cannot be resolved and still expects the refusal, so with a proxy set the
    // origin's name is not looked up first. The port "31x8" is rejected whole, not read as 31.
    const std::vector<Case> cases = {
        {"unresolvable host", kUnresolvable, {}, {}, 404, "can't resolve hostname to IP address", true},
        {"relative path", "/index.html", {}, {}, 404, "can't resolve hostname to IP address", true},
        {"no host", "http:///index.html", {}, {}, 404, "can't resolve hostname to IP address", true},
        {"empty URL", "", {}, {}, 404, "can't resolve hostname to IP address", true},
        {"refused", "http://127.0.0.1:" + closedPort + "/", {}, {}, 404,
         "can't connect: Connection refused (Error #111)", true},
        {"closed without an answer", silent.url("/"), {}, {}, 404, "Empty reply from server", false},
        {"https refused", "https://127.0.0.1:" + closedPort + "/", {}, {}, 404,
         "can't connect: Connection refused (Error #111)", true},
        {"https through a refused proxy", "https://127.0.0.1/", "127.0.0.1", closedPort, 404,
         "can't connect: Connection refused (Error #111)", true},
        {"ftp", "ftp://127.0.0.1/file", {}, {}, 501, "Protocol \"ftp\" not implemented", false},
        {"proxy refused", kUnresolvable, "127.0.0.1", closedPort, 404,
         "can't connect: Connection refused (Error #111)", true},
        {"proxy unresolvable", "http://127.0.0.1/", QByteArray(70, 'p') + ".invalid", "3128", 404,
         "can't resolve hostname to IP address", true},
        {"bad proxy port", "http://127.0.0.1/", "127.0.0.1", "31x8", 404,
         "can't connect: invalid proxy port \"31x8\"", true},
        {"connect not answered in time", dropping, {}, {}, 404, "can't connect: Connection timed out (Error #110)",
         true, 300},
        {"proxy's connect not answered in time", "http://127.0.0.1/", "127.0.0.1",
         QByteArray::number(backlog.port()), 404, "can't connect: Connection timed out (Error #110)", true, 300},
        {"a connect timeout does not limit the answer", silent.url("/"), {}, {}, 404, "Empty reply from server",
         false, 300},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Client client(c.url);
        client.cli.Proxy = c.proxy;
        client.cli.ProxyPort = c.proxyPort;
        client.cli.ConnectTimeoutMs = c.connectTimeoutMs;
        // run() also demands that the signal come later, from the event loop, even where the URL
        // alone decides the outcome, as with an empty one.
        ASSERT_TRUE(client.run());
        EXPECT_TRUE(client.cli.Failed);
        EXPECT_EQ(client.cli.ConnectFailed, c.connectFailed);
        EXPECT_EQ(client.cli.StatusCode, c.status);
        EXPECT_EQ(client.cli.ReasonPhrase, c.reason);
        EXPECT_TRUE(client.cli.RcvdHeader.isEmpty());
        // Together with the empty header this marks a 404 the client made itself, as against a 404
        // a server sent.
        EXPECT_FALSE(client.cli.RcvdStream);
        EXPECT_EQ(client.docBegins, 0);
    }
}

// The shapes of answers: header lines as received, bodies only when bytes arrive, failure
// for error statuses with the answer kept.
TEST(HttpCliAnswer, Shapes)
{
    struct Case
    {
        const char *name;
        QByteArray reply;
        int status;
        QByteArray reason;
        bool failed;
        QByteArrayList header;
        QByteArray body; // "<no stream>" when OnDocBegin must not run
        // Compared only when a body began; in the "<no stream>" rows the -1 is a filler, even in
        // "empty 200", whose header does give a length.
        qint64 hint;
    };
    // In the chunked case 5 and 7 bytes join to "hello, world", and the trailer line does not
    // appear in the header list. An answer without any header counts as 200 OK with an empty list.
    // Error statuses such as 404 and 500 set Failed, while 401 and 407 do not.
    const std::vector<Case> cases = {
        {"204", "HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n", 204, "No Content", false,
         {"HTTP/1.1 204 No Content", "X-A: 1"}, "<no stream>", -1},
        {"304", "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n", 304, "Not Modified", false,
         {"HTTP/1.1 304 Not Modified", "ETag: \"x\""}, "<no stream>", -1},
        {"empty 200", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", 200, "OK", false,
         {"HTTP/1.0 200 OK", "Content-Length: 0"}, "<no stream>", -1},
        {"chunked, de-chunked, framing line kept",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n7\r\n, world\r\n0\r\nX-Trailer: t\r\n\r\n",
         200, "OK", false, {"HTTP/1.1 200 OK", "Transfer-Encoding: chunked"}, "hello, world", -1},
        {"HTTP/0.9: no header, all is body", "<html>no header at all</html>", 200, "OK", false, {},
         "<html>no header at all</html>", -1},
        {"close-delimited, case kept", "HTTP/1.0 200 OK\r\nX-MiXeD: VaLuE\r\n\r\nuntil close", 200, "OK", false,
         {"HTTP/1.0 200 OK", "X-MiXeD: VaLuE"}, "until close", -1},
        {"interim 100 not kept", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", 200,
         "OK", false, {"HTTP/1.1 200 OK", "Content-Length: 2"}, "hi", 2},
        {"404 fails, answer kept", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone", 404, "Not Found", true,
         {"HTTP/1.1 404 Not Found", "Content-Length: 4"}, "gone", 4},
        {"500 with a long reason", "HTTP/1.0 500 Internal Server Error\r\n\r\n", 500, "Internal Server Error", true,
         {"HTTP/1.0 500 Internal Server Error"}, "<no stream>", -1},
        {"407 is no failure", "HTTP/1.0 407 Proxy Authentication Required\r\nContent-Length: 1\r\n\r\nx", 407,
         "Proxy Authentication Required", false, {"HTTP/1.0 407 Proxy Authentication Required", "Content-Length: 1"},
         "x", 1},
        {"401 without Basic is handed on", "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\"\r\n\r\n",
         401, "Unauthorized", false, {"HTTP/1.0 401 Unauthorized", "WWW-Authenticate: Digest realm=\"r\""},
         "<no stream>", -1},
        {"status without reason", "HTTP/1.0 200\r\nContent-Length: 1\r\n\r\nz", 200, "", false,
         {"HTTP/1.0 200", "Content-Length: 1"}, "z", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StubOrigin stub(c.reply);
        Client client(stub.url("/s"));
        client.cli.Username = "u"; // a challenge of another scheme must not be answered
        client.cli.Password = "p";
        ASSERT_TRUE(client.run());
        EXPECT_EQ(client.cli.StatusCode, c.status);
        EXPECT_EQ(client.cli.ReasonPhrase, c.reason);
        EXPECT_EQ(client.cli.Failed, c.failed);
        EXPECT_EQ(client.cli.RcvdHeader, c.header);
        EXPECT_EQ(client.body(), c.body);
        // The marker in the table doubles as the expectation for the hook: no stream means it did
        // not run, anything else means it ran once.
        EXPECT_EQ(client.docBegins, c.body == "<no stream>" ? 0 : 1);
        // Without this guard, hints[0] would be read from an empty vector in the cases that have
        // no body.
        if (client.docBegins == 1) {
            EXPECT_EQ(client.hints[0], c.hint);
        }
        EXPECT_EQ(stub.requestCount(), 1);
    }
}

// A receive stream begins only for an answer that carries a body by its header: a length
// above 0, or none with a status other than 204, 301, 302, 304, 401 and 407. Bytes that
// follow any other answer are dropped.
TEST(HttpCliAnswer, BodyOnlyWhereTheHeaderPromisesOne)
{
    struct Case
    {
        const char *name;
        QByteArray reply;
        int status;
        QByteArray body; // "<no stream>" when OnDocBegin must not run
    };
    // 401 and 301 appear both with and without a length, and only the length decides whether their
    // bytes reach a stream. 403 and 200 need none: their body then runs until the connection
    // closes.
    const std::vector<Case> cases = {
        {"401 without a length", "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\"\r\n\r\ndenied",
         401, "<no stream>"},
        {"407 without a length", "HTTP/1.0 407 Proxy Authentication Required\r\n\r\nproxy page", 407, "<no stream>"},
        {"301 without a length", "HTTP/1.0 301 Moved Permanently\r\n\r\nmoved page", 301, "<no stream>"},
        {"302 without a length", "HTTP/1.0 302 Found\r\nLocation: https://h.invalid/\r\n\r\nfound page",
         302, "<no stream>"},
        {"401 with a length", "HTTP/1.0 401 Unauthorized\r\nContent-Length: 2\r\n\r\nno", 401, "no"},
        {"301 with a length", "HTTP/1.0 301 Moved Permanently\r\nContent-Length: 3\r\n\r\nabc", 301, "abc"},
        {"403 without a length", "HTTP/1.0 403 Forbidden\r\n\r\nforbidden", 403, "forbidden"},
        {"200 without a length", "HTTP/1.0 200 OK\r\n\r\nuntil close", 200, "until close"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StubOrigin stub(c.reply);
        Client client(stub.url("/s"));
        ASSERT_TRUE(client.run());
        EXPECT_EQ(client.cli.StatusCode, c.status);
        // Bytes dropped on purpose must not make the answer look like one that was cut short.
        EXPECT_FALSE(client.cli.BrokenOff);
        EXPECT_EQ(client.body(), c.body);
        EXPECT_EQ(client.docBegins, c.body == "<no stream>" ? 0 : 1);
        EXPECT_EQ(stub.requestCount(), 1);
    }
}

// A real web server as the origin: a static file and a missing one.
TEST(HttpCliAnswer, LighttpdStaticFile)
{
    LighttpdOptions options;
    // The size is repeated as text in the Content-Length check below; change both together.
    const QByteArray page(100000, 'p');
    options.files["big.html"] = page;
    auto web = Lighttpd::start(options);
    ASSERT_TRUE(web);
    {
        Client client(web->url("/big.html"));
        ASSERT_TRUE(client.run());
        EXPECT_FALSE(client.cli.Failed);
        EXPECT_EQ(client.cli.StatusCode, 200);
        EXPECT_EQ(client.body(), page);
        // Comparing the whole vector checks two things at once: one body began, and its announced
        // length was the size of the file.
        EXPECT_EQ(client.hints, std::vector<qint64>{page.size()});
        EXPECT_TRUE(client.cli.RcvdHeader.contains("Content-Length: 100000"));
    }
    {
        Client client(web->url("/missing.html"));
        ASSERT_TRUE(client.run());
        EXPECT_TRUE(client.cli.Failed);
        EXPECT_EQ(client.cli.StatusCode, 404);
        EXPECT_EQ(client.cli.ReasonPhrase, "Not Found");
        // A 404 from the server brings header lines, unlike the 404 the client sets when no answer
        // came.
        EXPECT_FALSE(client.cli.RcvdHeader.isEmpty());
    }
}

// A transfer that breaks after the header: failed, with the header and the bytes that came.
TEST(HttpCliAnswer, BrokenBody)
{
    // Promises 1000 bytes, of which the stub sends only the 7 of "partial".
    const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "closed early");
        StubOrigin stub([&](const QByteArray &) {
            StubReply r{head + "partial"};
            // Chooses how the connection ends after the same bytes: by a reset, or by an ordinary
            // close before the promised length.
            r.resetAfter = reset;
            return r;
        });
        Client client(stub.url("/b"));
        ASSERT_TRUE(client.run());
        EXPECT_TRUE(client.cli.Failed);
        // The status stays the one received and is not replaced by 404, so a caller can tell a
        // broken answer from a missing one only if it looks at Failed as well.
        EXPECT_EQ(client.cli.StatusCode, 200);
        EXPECT_EQ(client.cli.ReasonPhrase, "OK");
        EXPECT_EQ(client.cli.RcvdHeader, (QByteArrayList{"HTTP/1.1 200 OK", "Content-Length: 1000"}));
        // The hint is the promised length, taken when the body begins, not the number of bytes
        // that came.
        EXPECT_EQ(client.hints, std::vector<qint64>{1000});
        if (!reset) { // a reset may discard what the kernel had not handed over yet
            EXPECT_EQ(client.body(), "partial");
        }
    }
}

// Abort and destruction of a pending call: the outcome at once, no signal, ever.
TEST(HttpCliAbort, PendingCall)
{
    StubOrigin stub([](const QByteArray &) {
        StubReply r{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst bytes"};
        // Keeps the answer open after its first 11 bytes, so the call stays pending until it is
        // aborted, its client is destroyed or the stub lets go.
        r.hang = true;
        return r;
    });
    {
        SCOPED_TRACE("Abort while waiting");
        Client client(stub.url("/hang"));
        QSignalSpy spy(&client.cli, &THttpCli::requestDone);
        client.cli.Get();
        // Waits until the body has begun, so that the abort hits a transfer under way and not one
        // still connecting.
        ASSERT_TRUE(QTest::qWaitFor([&] { return client.docBegins == 1; }, 10000));
        client.cli.Abort();
        EXPECT_FALSE(client.cli.isPending());
        EXPECT_TRUE(client.cli.Failed);
        EXPECT_EQ(client.cli.StatusCode, 404);
        EXPECT_EQ(client.cli.ReasonPhrase, "Connection aborted on request");
        // Gives the event loop 200 ms in which a signal already queued would be delivered and
        // counted; checking the spy at once would miss it.
        QTest::qWait(200);
        EXPECT_EQ(spy.count(), 0);
    }
    {
        SCOPED_TRACE("Abort from OnDocBegin");
        Client client(stub.url("/hang"));
        // Replaces the hook set by Client, so docBegins stays 0 here and the wait below has to
        // watch isPending() instead. The abort comes from inside the client's own callback, which
        // the client has to survive.
        client.cli.OnDocBegin = [](THttpCli *sender) { sender->Abort(); };
        QSignalSpy spy(&client.cli, &THttpCli::requestDone);
        client.cli.Get();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !client.cli.isPending(); }, 10000));
        EXPECT_EQ(client.cli.ReasonPhrase, "Connection aborted on request");
        QTest::qWait(200);
        EXPECT_EQ(spy.count(), 0);
    }
    {
        SCOPED_TRACE("Abort before anything happened, and of a call that failed at once");
        // Get and Abort follow each other with no turn of the event loop between them, so an end
        // that is already queued must be withdrawn, and its reason replaced by that of the abort.
        for (const QByteArray &url : {stub.url("/hang"), QByteArray("https://127.0.0.1/")}) {
            Client client(url);
            QSignalSpy spy(&client.cli, &THttpCli::requestDone);
            client.cli.Get();
            client.cli.Abort();
            EXPECT_EQ(client.cli.ReasonPhrase, "Connection aborted on request");
            QTest::qWait(200);
            EXPECT_EQ(spy.count(), 0);
        }
    }
    {
        SCOPED_TRACE("destroyed while pending");
        // On the heap, so that it can be destroyed in mid-transfer while the stub and the event
        // loop go on.
        auto client = std::make_unique<Client>(stub.url("/hang"));
        QSignalSpy spy(&client->cli, &THttpCli::requestDone);
        client->cli.Get();
        ASSERT_TRUE(QTest::qWaitFor([&] { return client->docBegins == 1; }, 10000));
        client.reset();
        // The event loop keeps running after the destruction, so that a leftover timer, socket
        // notice or queued call of the client would show itself here.
        QTest::qWait(200);
    }
    // Comes last, since every block above needs the stub to keep its answers open.
    stub.releaseHanging();
}

// Many calls at once, each on its own connection, each with its own answer.
TEST(HttpCliConcurrency, FiftyClients)
{
    // Puts the request's own path in the answer, so that mixed-up calls can be told apart. The
    // delay of 20 ms helps the calls to overlap.
    StubOrigin stub([](const QByteArray &request) {
        StubReply r{StubOrigin::okReply("answer for " + pathOf(request))};
        r.delayMs = 20;
        return r;
    });
    std::vector<std::unique_ptr<Client>> clients;
    int done = 0;
    // The event loop does not run in this loop, so all 50 calls are started before the wait below
    // lets any of them report its end.
    for (int i = 0; i < 50; ++i) {
        // The vector moves its elements as it grows; with unique_ptr only the pointers move, and
        // the addresses held by the hooks and connections stay valid.
        clients.push_back(std::make_unique<Client>(stub.url("/n/" + QByteArray::number(i))));
        QObject::connect(&clients.back()->cli, &THttpCli::requestDone, [&done] { ++done; });
        clients.back()->cli.Get();
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return done == 50; }, 30000)) << done;
    for (int i = 0; i < 50; ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(clients[i]->cli.Failed);
        // Client i must hold the answer for path i: number 7 expects "answer for /n/7", in
        // whatever order the calls ended.
        EXPECT_EQ(clients[i]->body(), "answer for /n/" + QByteArray::number(i));
    }
    // No call was repeated or left out: one request for each client.
    EXPECT_EQ(stub.requestCount(), 50);
}
