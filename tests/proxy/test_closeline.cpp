// An answer after which the proxy closes the browser's connection says "Connection: close"
// to an HTTP/1.1 browser, on every route and for the proxy's own answers, so that a browser
// that keeps its connections never sends a request into one that is going away.

#include "cipher.h"
#include "closeline.h"
#include "engineharness.h"
#include "settingsstore.h"

#include <gtest/gtest.h>

using namespace sorvel::cipher;
using namespace sorvel::settings;
using namespace sorvel::proxy;

using sorvel::proxy::WithConnectionClose;

TEST(CloseLine, HeadRewrites)
{
    struct Case
    {
        const char *name;
        QByteArray in;
        QByteArray out;
    };
    const std::vector<Case> cases = {
        {"added last, body kept", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi"},
        {"status line alone", "HTTP/1.1 404 Not Found\r\n\r\n", "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n"},
        {"keep-alive taken out, Keep-Alive line gone",
         "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nKeep-Alive: timeout=5\r\nX: y\r\n\r\n",
         "HTTP/1.1 200 OK\r\nX: y\r\nConnection: close\r\n\r\n"},
        {"other Connection tokens stay", "HTTP/1.1 200 OK\r\nconnection: keep-alive, X-Hop\r\n\r\n",
         "HTTP/1.1 200 OK\r\nConnection: X-Hop\r\nConnection: close\r\n\r\n"},
        {"says close already: not doubled", "HTTP/1.0 502 Bad Gateway\r\nConnection: close\r\n\r\nx",
         "HTTP/1.0 502 Bad Gateway\r\nConnection: close\r\n\r\nx"},
        {"a body that looks like a head is not touched", "HTTP/1.1 200 OK\r\n\r\nConnection: keep-alive\r\n\r\n",
         "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nConnection: keep-alive\r\n\r\n"},
        {"no whole head: as it is", "HTTP/1.1 200 OK\r\nContent-Le", "HTTP/1.1 200 OK\r\nContent-Le"},
        {"nothing", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(WithConnectionClose(c.in), c.out);
    }
}

namespace {

QByteArray headOf(const QByteArray &answer)
{
    const qsizetype end = answer.indexOf("\r\n\r\n");
    return end < 0 ? answer : answer.left(end + 4);
}

enum class Route { Direct, Relay };

struct Scene
{
    // The origin answers by path; the relay deciphers the envelope and answers what the
    // origin part of its table says for the path named in it.
    std::map<QByteArray, QByteArray> originAnswers;
    std::map<QByteArray, QByteArray> relayPlainAnswers;
    std::unique_ptr<StubOrigin> origin;
    std::unique_ptr<RelayStub> relay;

    Scene()
    {
        originAnswers = {
            {"/keep.png", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"},
            {"/until-close.png", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nall of it"},
            {"/broken.png", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: keep-alive\r\n"
                            "Keep-Alive: timeout=5\r\n\r\nshort"},
            {"/two-lengths.png", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
        };
        relayPlainAnswers = {
            {"/keep", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"},
            {"/short", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhi"},
            {"/no-length", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nhi"},
            {"/two-lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
        };
        origin = std::make_unique<StubOrigin>([this](const QByteArray &request) {
            return StubReply{originAnswers[request.split(' ').value(1)]};
        });
        relay = std::make_unique<RelayStub>([this](const QByteArray &envelope) {
            const QByteArray url = envelope.split('|').value(1);
            const QByteArray path = url.mid(url.indexOf('/', url.indexOf("//") + 2));
            return "|" + Encrypt(relayPlainAnswers[path], ' ') + "|";
        });
    }
    QByteArray target(Route r, const QByteArray &path) const
    {
        return r == Route::Direct ? origin->url(path) : "http://h.invalid" + path;
    }
};

} // namespace

TEST(CloseLine, EveryAnswerAfterWhichTheProxyClosesSaysSo)
{
    struct Case
    {
        const char *name;
        Route route;
        QByteArray path;
        QByteArrayList headers; // the browser's, besides Host (keep-alive when empty)
        QByteArray method;
        bool closes;            // the proxy ends the connection after the answer
        QByteArray expectedHead;
    };
    const std::vector<Case> cases = {
        {"direct, whole with a length: kept, no line", Route::Direct, "/keep.png", {}, "GET", false,
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"},
        // Without a Connection line the proxy keeps only a tunnel's connections open.
        {"direct, no Connection line", Route::Direct, "/keep.png", {"Accept: */*"}, "GET", true,
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n"},
        {"relay, no Connection line", Route::Relay, "/keep", {"Accept: */*"}, "GET", true,
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n"},
        {"direct, ended by the close", Route::Direct, "/until-close.png", {}, "GET", true,
         "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n"},
        {"direct, broken off under a keep-alive head", Route::Direct, "/broken.png", {}, "GET", true,
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n"},
        {"direct, refused head: our 502", Route::Direct, "/two-lengths.png", {}, "GET", true,
         "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: 14\r\nConnection: close\r\n\r\n"},
        {"direct, the browser asked for close", Route::Direct, "/keep.png", {"Connection: close"}, "GET", true,
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n"},
        {"relay, whole with a length: kept, no line", Route::Relay, "/keep", {}, "GET", false,
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n"},
        {"relay, length promises more", Route::Relay, "/short", {}, "GET", true,
         "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\n"},
        {"relay, no length", Route::Relay, "/no-length", {}, "GET", true,
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n"},
        {"relay, refused answer: our 502", Route::Relay, "/two-lengths", {}, "GET", true,
         "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: 75\r\nConnection: close\r\n\r\n"},
        {"relay, the browser asked for close", Route::Relay, "/keep", {"Connection: close"}, "GET", true,
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n"},
        {"refused method", Route::Direct, "/keep.png", {}, "TRACE", true,
         "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET, POST, HEAD, PUT, PATCH, DELETE, OPTIONS\r\n"
         "Content-Type: text/plain\r\nContent-Length: 23\r\nConnection: close\r\n\r\n"},
        {"own, 501 with close", Route::Direct, "/keep.png", {"Connection: close"}, "CONNECT", true,
         "HTTP/1.1 501 Unimplemented\r\nContent-Type: text/plain\r\nContent-Length: 17\r\nConnection: close\r\n\r\n"},
        {"own, 501 kept", Route::Direct, "/keep.png", {}, "CONNECT", false,
         "HTTP/1.1 501 Unimplemented\r\nContent-Type: text/plain\r\nContent-Length: 17\r\n\r\n"},
    };
    Scene scene;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EngineHarness h;
        if (c.route == Route::Relay)
            h.form.relayUrls = {scene.relay->url()};
        QByteArray raw = c.method + " " + scene.target(c.route, c.path) + " HTTP/1.1\r\nHost: h\r\n";
        for (const QByteArray &line : c.headers.isEmpty() ? QByteArrayList{"Connection: keep-alive"} : c.headers)
            raw += line + "\r\n";
        raw += "\r\n";
        RawHttpClient browser(h.port);
        ASSERT_TRUE(browser.send(raw));
        if (c.closes) {
            EXPECT_TRUE(browser.readToEnd(10000));
        } else {
            EXPECT_TRUE(browser.readUntil([](const QByteArray &r) { return r.contains("\r\n\r\n"); }, 10000));
            // Still open: the next request on it is answered.
            spinUntil([&] { return h.engine->pendingFetches() == 0; });
            ASSERT_TRUE(browser.send(raw));
            const qsizetype first = browser.received().size();
            EXPECT_TRUE(browser.readUntil(
                [&](const QByteArray &r) { return r.size() > first && r.indexOf("\r\n\r\n", first) > 0; }, 10000));
            EXPECT_FALSE(browser.atEnd());
        }
        EXPECT_EQ(headOf(browser.received()).toStdString(), c.expectedHead.toStdString());
        spinUntil([&] { return h.engine->pendingFetches() == 0; });
    }
}

TEST(CloseLine, RefusalSaysCloseOnlyToHttp11)
{
    StubOrigin origin(StubOrigin::okReply("img"));
    EngineHarness h;
    h.form.relayUrls = {"http://127.0.0.1:9/rel.cgi"};
    h.form.settings.setValue(SettingKey::KillUnsupport, "1");
    const BrowserResult r11 = h.request("GET", origin.url("/a.png"), {}, {}, "HTTP/1.1");
    EXPECT_EQ(r11.received, "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(r11.closedByPeer);
    const BrowserResult r10 = h.request("GET", origin.url("/b.png"), {"Connection: keep-alive"}, {}, "HTTP/1.0");
    EXPECT_EQ(r10.received, "HTTP/1.0 404 Not Found\r\n\r\n");
    EXPECT_TRUE(r10.closedByPeer);
}

// A browser that keeps its connection and opens a new one only where an answer says close
// (or ends by the close): every request is answered, on both routes.
TEST(CloseLine, ClientThatReusesItsConnectionSeesNoFailure)
{
    Scene scene;
    EngineHarness h;
    h.form.relayUrls = {scene.relay->url()};
    const std::vector<std::pair<Route, QByteArray>> rounds = {
        {Route::Direct, "/keep.png"}, {Route::Relay, "/two-lengths"}, {Route::Relay, "/keep"},
        {Route::Direct, "/two-lengths.png"}, {Route::Direct, "/keep.png"}, {Route::Relay, "/keep"},
    };
    int answered = 0;
    int connections = 0;
    std::unique_ptr<RawHttpClient> browser;
    for (int i = 0; i < 30; ++i) {
        const auto &[route, path] = rounds[size_t(i) % rounds.size()];
        if (!browser) {
            browser = std::make_unique<RawHttpClient>(h.port);
            ++connections;
        }
        const qsizetype from = browser->received().size();
        ASSERT_TRUE(browser->send("GET " + scene.target(route, path)
                                  + " HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\n\r\n"));
        // The answer: its head, then the length it declares.
        qsizetype headEnd = -1;
        qint64 length = -1;
        const bool got = browser->readUntil(
            [&](const QByteArray &r) {
                headEnd = r.indexOf("\r\n\r\n", from);
                if (headEnd < 0)
                    return false;
                const QByteArray head = r.mid(from, headEnd - from).toLower();
                const qsizetype cl = head.indexOf("\r\ncontent-length: ");
                length = cl < 0 ? -1 : head.mid(cl + 18, head.indexOf("\r\n", cl + 2) - cl - 18).toLongLong();
                return length >= 0 && r.size() >= headEnd + 4 + length;
            },
            10000);
        ASSERT_TRUE(got) << "request " << i << ": " << browser->received().mid(from).constData();
        ++answered;
        const QByteArray head = browser->received().mid(from, headEnd - from);
        spinUntil([&] { return h.engine->pendingFetches() == 0; });
        if (head.contains("\r\nConnection: close")) {
            EXPECT_TRUE(browser->readToEnd(5000));
            browser.reset();
        }
    }
    EXPECT_EQ(answered, 30);
    EXPECT_EQ(connections, 1 + 2 * 30 / int(rounds.size()));
}
