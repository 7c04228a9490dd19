// sorvel-relay standalone keeps its origin connections: counted at a real origin through the
// real relay program. Kept per origin and per credentials, at most six per origin in the
// process, closed when idle, never used to send a request twice that may have reached the
// origin, and the fence judges every new connection whatever is kept.

#include "originpool.h"
#include "peers.h"
#include "relayconfig.h"
#include "relaywire.h"
#include "selfchild.h"
#include "stuborigin.h"
#include "tlstrace.h"

#include <QFile>
#include <QTemporaryDir>
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace sorvel::relay;

namespace {

const sorvel::cipher::TKeyTable Key = defaultKeyTable();

// An answer the relay's libcurl may keep its connection after.
QByteArray keptReply(const QByteArray &body)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + QByteArray::number(body.size())
           + "\r\n\r\n" + body;
}

size_t collect(char *data, size_t size, size_t count, void *userp)
{
    static_cast<QByteArray *>(userp)->append(data, qsizetype(size * count));
    return size * count;
}

// The relay's client: one HTTP/1.1 connection to the relay for all its requests, so that one
// relay worker serves them all.
class RelayClient
{
public:
    explicit RelayClient(QByteArray url) : m_url(std::move(url)), m_easy(curl_easy_init()) {}
    ~RelayClient() { curl_easy_cleanup(m_easy); }

    // The plain answer's status line ("" when the relay's answer holds none).
    QByteArray send(const QByteArray &envelope, QByteArray *plainOut = nullptr)
    {
        const QByteArray body = encipherEnvelope(envelope, Key);
        QByteArray answer;
        curl_easy_setopt(m_easy, CURLOPT_URL, m_url.constData());
        curl_easy_setopt(m_easy, CURLOPT_PROXY, "");
        curl_easy_setopt(m_easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(m_easy, CURLOPT_POSTFIELDS, body.constData());
        curl_easy_setopt(m_easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
        curl_easy_setopt(m_easy, CURLOPT_WRITEFUNCTION, &collect);
        curl_easy_setopt(m_easy, CURLOPT_WRITEDATA, &answer);
        curl_easy_setopt(m_easy, CURLOPT_TIMEOUT, 30L);
        if (curl_easy_perform(m_easy) != CURLE_OK)
            return "no relay answer";
        const QByteArray plain = readRelayAnswer(answer, Key).value_or(QByteArray());
        if (plainOut)
            *plainOut = plain;
        return headLines(plain).value(0);
    }

private:
    QByteArray m_url;
    CURL *m_easy;
};

bool waitFor(const std::function<bool()> &condition, int ms)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

const QByteArray AllowPrivate = "AllowPrivateTargets=1\r\n";

bool writeIni(const QString &path, const QByteArray &text)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(text) == text.size();
}

} // namespace

// The pool key and whether a request may go on a kept connection, as a table.
TEST(RelayOriginPool, PlanTable)
{
    const auto key = [](QByteArrayView url, const QByteArrayList &headers = {}) {
        return PlanOriginConnection("GET", url, headers, false).key;
    };
    EXPECT_EQ(key("http://Origin.Example/a"), "http://origin.example:80");
    EXPECT_EQ(key("http://origin.example:80/b?q"), key("http://ORIGIN.example/"));
    EXPECT_EQ(key("https://origin.example/"), "https://origin.example:443");
    EXPECT_NE(key("http://origin.example:8080/"), key("http://origin.example/"));
    EXPECT_NE(key("http://origin.example/"), key("https://origin.example:80/"));
    EXPECT_EQ(key("http://[::1]:8080/"), "http://[::1]:8080");
    // No origin: a connection of its own.
    for (const char *url : {"ftp://origin.example/", "http:///x", "not a url", ""})
        EXPECT_TRUE(key(url).isEmpty()) << url;

    // Credentials: the same values share, any difference (or none against some) does not;
    // the value itself is not in the key.
    const QByteArray a = key("http://o.example/", {"Authorization: Basic YTph"});
    EXPECT_EQ(a, key("http://o.example/x", {"authorization:  Basic YTph", "Accept: */*"}));
    EXPECT_NE(a, key("http://o.example/", {"Authorization: Basic Yjpi"}));
    EXPECT_NE(a, key("http://o.example/"));
    EXPECT_FALSE(a.contains("YTph"));
    EXPECT_TRUE(a.startsWith("http://o.example:80 "));
    EXPECT_NE(key("http://o.example/", {"Cookie: s=1"}), key("http://o.example/", {"Cookie: s=2"}));
    EXPECT_NE(key("http://o.example/", {"Cookie: s=1"}), key("http://o.example/", {"Authorization: s=1"}));
    EXPECT_NE(key("http://o.example/", {"Proxy-Authorization: Basic eA=="}), key("http://o.example/"));
    EXPECT_EQ(key("http://o.example/", {"Accept: a", "User-Agent: u"}), key("http://o.example/"));

    struct Row
    {
        const char *method;
        bool streamed;
        bool reuse;
    };
    for (const Row &r : {Row{"GET", false, true}, Row{"HEAD", false, true}, Row{"OPTIONS", false, true},
                         Row{"OPTIONS", true, false}, Row{"POST", false, false}, Row{"PUT", false, false},
                         Row{"PATCH", false, false}, Row{"DELETE", false, false}, Row{"get", false, false}}) {
        const OriginConnectionPlan plan = PlanOriginConnection(r.method, "http://o.example/", {}, r.streamed);
        EXPECT_EQ(plan.reuse, r.reuse) << r.method << (r.streamed ? " streamed" : "");
        EXPECT_FALSE(plan.key.isEmpty());
    }
}

// The two settings, and a bad value refused with a message.
TEST(RelayOriginPool, Settings)
{
    struct Row
    {
        QByteArray ini;
        bool loads;
        bool keep;
        int idle;
    };
    const std::vector<Row> rows = {
        {"", true, true, 30},
        {"KeepOriginConnections=0\r\n", true, false, 30},
        {"KeepOriginConnections=1\r\nOriginIdleSeconds=5\r\n", true, true, 5},
        {"OriginIdleSeconds=3600\r\n", true, true, 3600},
        {"OriginIdleSeconds=\r\n", true, true, 30},
        {"OriginIdleSeconds=0\r\n", false, true, 0},
        {"OriginIdleSeconds=3601\r\n", false, true, 0},
        {"OriginIdleSeconds=-1\r\n", false, true, 0},
        {"OriginIdleSeconds=ten\r\n", false, true, 0},
        {"OriginIdleSeconds=1.5\r\n", false, true, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.ini.toStdString());
        QTemporaryDir dir;
        ASSERT_TRUE(writeIni(dir.path() + "/sorvel-relay.ini", r.ini));
        RelayConfig config;
        QByteArray error;
        EXPECT_EQ(LoadRelayConfig(dir.path() + "/sorvel-relay.ini", config, error), r.loads);
        if (r.loads) {
            EXPECT_EQ(config.keepOriginConnections, r.keep);
            EXPECT_EQ(config.originIdleSeconds, r.idle);
        } else {
            EXPECT_TRUE(error.contains("OriginIdleSeconds")) << error.constData();
        }
    }
}

// Which requests share a connection, counted at the origin.
TEST(RelayOriginPool, KeptByOriginAndCredentials)
{
    struct Row
    {
        const char *name;
        QByteArray ini;
        QByteArray reply;
        bool closeAfter;                // the origin closes after each answer
        std::vector<QByteArray> headers; // one request each, in order
        int connections;
    };
    const QByteArray kept = keptReply("page");
    const QByteArray http10 = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\npage";
    const QByteArray saysClose = StubOrigin::okReply("page", "text/plain");
    const QByteArray a = "Authorization: Basic YTph\r\n";
    const QByteArray b = "Authorization: Basic Yjpi\r\n";
    const std::vector<Row> rows = {
        {"one origin, no credentials: one connection", {}, kept, false, {"", "", "", ""}, 1},
        {"two Authorization values: one connection each", {}, kept, false, {a, b, a, b, a}, 2},
        {"a cookie and none: one connection each", {}, kept, false, {"Cookie: s=1\r\n", "", "Cookie: s=1\r\n", ""}, 2},
        {"three cookie values: three connections", {}, kept, false,
         {"Cookie: s=1\r\n", "Cookie: s=2\r\n", "Cookie: s=3\r\n", "Cookie: s=2\r\n"}, 3},
        {"an HTTP/1.0 origin: a connection each", {}, http10, true, {"", "", ""}, 3},
        {"answers with Connection: close: a connection each", {}, saysClose, true, {"", "", ""}, 3},
        {"the origin closes after each answer: a new connection each", {}, kept, true, {"", "", ""}, 3},
        {"KeepOriginConnections=0: a connection each", "KeepOriginConnections=0\r\n", kept, false, {"", "", ""}, 3},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        StubOrigin origin([&r](const QByteArray &) { return StubReply{r.reply, r.closeAfter}; });
        auto relay = StandaloneRelayProcess::start(AllowPrivate + r.ini);
        ASSERT_TRUE(relay);
        RelayClient client(relay->url());
        for (size_t i = 0; i < r.headers.size(); ++i) {
            QByteArray plain;
            EXPECT_TRUE(client.send("GET|" + origin.url("/" + QByteArray::number(i)) + "|" + r.headers[i], &plain)
                            .endsWith(" 200 OK"))
                << "request " << i;
            EXPECT_TRUE(plain.endsWith("page"));
            // The close of an origin that closes reaches the relay before its next request.
            if (r.closeAfter) {
                EXPECT_TRUE(waitFor([&] { return origin.openConnections() == 0; }, 5000));
            }
        }
        EXPECT_EQ(origin.requestCount(), int(r.headers.size()));
        EXPECT_EQ(origin.acceptedConnections(), r.connections);
        // The credentials went as sent, each with its own request.
        const QByteArrayList seen = origin.requests();
        for (size_t i = 0; i < r.headers.size() && i < size_t(seen.size()); ++i) {
            if (!r.headers[i].isEmpty()) {
                EXPECT_TRUE(seen[qsizetype(i)].contains(r.headers[i])) << seen[qsizetype(i)].constData();
            }
        }
    }
}

// A kept connection that the origin closes as the next request arrives: a request that may
// be sent twice goes again on a new connection; POST, PUT, PATCH and DELETE never take a kept
// connection at all, so the one they went on cannot have been dropped idle, and a request that
// may have reached the origin is answered with the relay's 502, never sent again.
TEST(RelayOriginPool, OriginClosesAsTheRequestArrives)
{
    struct Row
    {
        const char *name;
        QByteArray envelopeTail; // after "METHOD|URL|"
        const char *method;
        bool resent;
    };
    const std::vector<Row> rows = {
        {"GET is sent again", "", "GET", true},
        {"HEAD is sent again", "", "HEAD", true},
        {"OPTIONS is sent again", "", "OPTIONS", true},
        {"POST is not", "Content-Length: 3\r\n|abc", "POST", false},
        {"PUT is not", "Content-Length: 3\r\n|abc", "PUT", false},
        {"DELETE is not", "", "DELETE", false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // The first request is answered and its connection kept; the second request, on
        // whatever connection it comes, is read and its connection closed without an answer;
        // later ones are answered.
        std::atomic<int> n{0};
        StubOrigin origin([&n](const QByteArray &) {
            return ++n == 2 ? StubReply{"", true} : StubReply{keptReply("page"), false};
        });
        auto relay = StandaloneRelayProcess::start(AllowPrivate);
        ASSERT_TRUE(relay);
        RelayClient client(relay->url());
        ASSERT_EQ(client.send("GET|" + origin.url("/first") + "|"), "HTTP/1.1 200 OK");
        ASSERT_EQ(origin.acceptedConnections(), 1);
        const QByteArray status = client.send(QByteArray(r.method) + "|" + origin.url("/second") + "|" + r.envelopeTail);
        const QByteArrayList seen = origin.requests();
        int times = 0;
        for (const QByteArray &request : seen)
            times += request.startsWith(QByteArray(r.method) + " /second ");
        if (r.resent) {
            EXPECT_EQ(status, "HTTP/1.1 200 OK");
            EXPECT_EQ(times, 2);
            EXPECT_EQ(origin.acceptedConnections(), 2); // the kept one, then a new one
        } else {
            EXPECT_TRUE(status.startsWith("HTTP/1.1 502")) << status.constData();
            EXPECT_EQ(times, 1);
            EXPECT_EQ(origin.acceptedConnections(), 2); // a new connection of its own
        }
        // The kept connection still serves.
        EXPECT_EQ(client.send("GET|" + origin.url("/third") + "|"), "HTTP/1.1 200 OK");
        EXPECT_EQ(origin.acceptedConnections(), 2);
    }
}

// Ten fetches at once toward one origin through different client connections (and so
// different relay workers): all get a connection, six stay open afterwards, and those six
// serve what follows.
TEST(RelayOriginPool, AtMostSixKeptPerOriginInTheProcess)
{
    StubOrigin origin([](const QByteArray &) {
        StubReply reply{keptReply("page"), false};
        reply.delayMs = 300; // so that all ten are under way together
        return reply;
    });
    auto relay = StandaloneRelayProcess::start(AllowPrivate);
    ASSERT_TRUE(relay);
    constexpr int N = 10;
    std::vector<std::thread> threads;
    std::atomic<int> served{0};
    for (int i = 0; i < N; ++i)
        threads.emplace_back([&] {
            RelayClient client(relay->url());
            served += client.send("GET|" + origin.url("/at-once") + "|") == "HTTP/1.1 200 OK";
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(served.load(), N);
    EXPECT_EQ(origin.acceptedConnections(), N);
    EXPECT_TRUE(waitFor([&] { return origin.openConnections() <= KeptPerOrigin; }, 5000)) << origin.openConnections();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(origin.openConnections(), KeptPerOrigin);
}

// Requests with ever new cookie values: each is served, and no more than KeptInAll
// connections stay open (the worker's drivers are bounded too, past which the pool is left).
TEST(RelayOriginPool, EverNewCredentialsKeepAtMostTheCapInAll)
{
    StubOrigin origin([](const QByteArray &) { return StubReply{keptReply("page"), false}; });
    auto relay = StandaloneRelayProcess::start(AllowPrivate);
    ASSERT_TRUE(relay);
    RelayClient client(relay->url());
    constexpr int N = MaxDriversPerWorker + 44;
    int served = 0;
    for (int i = 0; i < N; ++i)
        served += client.send("GET|" + origin.url("/c") + "|Cookie: s=" + QByteArray::number(i) + "\r\n") == "HTTP/1.1 200 OK";
    EXPECT_EQ(served, N);
    EXPECT_EQ(origin.acceptedConnections(), N);
    EXPECT_TRUE(waitFor([&] { return origin.openConnections() <= KeptInAll; }, 5000)) << origin.openConnections();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(origin.openConnections(), KeptInAll);
}

// An https origin that closes after each answer (openssl s_server -www, HTTP/1.0): each
// fetch needs a new connection, and the later ones resume the TLS session the one before
// got, as the origin's handshakes show.
TEST(RelayOriginPool, NewConnectionsToAnHttpsOriginResumeItsSession)
{
    auto origin = TraceServer::start();
    ASSERT_TRUE(origin);
    auto relay = StandaloneRelayProcess::start(AllowPrivate + "CaFile=" + origin->caFile().toLocal8Bit() + "\r\n");
    ASSERT_TRUE(relay);
    RelayClient client(relay->url());
    const QByteArray url = "https://127.0.0.1:" + QByteArray::number(origin->port()) + "/";
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(client.send("GET|" + url + "|").endsWith(" 200 ok")) << i;
    // What the server answered each ClientHello: a ServerHello with the psk extension has
    // taken the session offered.
    const QByteArray trace = origin->trace();
    QByteArrayList serverHellos;
    for (qsizetype at = trace.indexOf("ServerHello,"); at >= 0; at = trace.indexOf("ServerHello,", at + 1))
        serverHellos.append(trace.mid(at, trace.indexOf("Sent Record", at) - at));
    ASSERT_EQ(serverHellos.size(), 3) << trace.left(2000).constData();
    EXPECT_FALSE(serverHellos[0].contains("extension_type=psk(41)"));
    EXPECT_TRUE(serverHellos[1].contains("extension_type=psk(41)")) << serverHellos[1].constData();
    EXPECT_TRUE(serverHellos[2].contains("extension_type=psk(41)")) << serverHellos[2].constData();
}

// Idle kept connections close after OriginIdleSeconds; the next request opens a new one.
TEST(RelayOriginPool, IdleConnectionsClose)
{
    StubOrigin origin([](const QByteArray &) { return StubReply{keptReply("page"), false}; });
    auto relay = StandaloneRelayProcess::start(AllowPrivate + "OriginIdleSeconds=1\r\n");
    ASSERT_TRUE(relay);
    RelayClient client(relay->url());
    ASSERT_EQ(client.send("GET|" + origin.url("/a") + "|"), "HTTP/1.1 200 OK");
    EXPECT_EQ(origin.openConnections(), 1);
    EXPECT_TRUE(waitFor([&] { return origin.openConnections() == 0; }, 5000));
    EXPECT_EQ(client.send("GET|" + origin.url("/b") + "|"), "HTTP/1.1 200 OK");
    EXPECT_EQ(origin.acceptedConnections(), 2);

    // With the default idle time it is still open a moment later.
    StubOrigin other([](const QByteArray &) { return StubReply{keptReply("page"), false}; });
    auto defaults = StandaloneRelayProcess::start(AllowPrivate);
    ASSERT_TRUE(defaults);
    RelayClient second(defaults->url());
    ASSERT_EQ(second.send("GET|" + other.url("/a") + "|"), "HTTP/1.1 200 OK");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(other.openConnections(), 1);
}

namespace {

const char FenceChildVariable[] = "SORVEL_RELAY_POOL_FENCE_CHILD";
// A globally reachable address, put on the loopback device of a network namespace that the
// test makes for itself: nothing leaves the namespace.
const char PublicAddress[] = "11.0.0.1";

} // namespace

// Runs in a network namespace of its own where PublicAddress is local and the origin listens
// on every address: the relay keeps the connection to the allowed address, and still refuses
// a new connection to a name or literal that means loopback, for the same port.
TEST(RelayOriginPoolChild, FenceJudgesEveryNewConnection)
{
    if (!std::getenv(FenceChildVariable))
        GTEST_SKIP() << "runs as a child of another test";
    StubOrigin origin([](const QByteArray &) { return StubReply{keptReply("secret"), false}; }, 0, true);
    auto relay = StandaloneRelayProcess::start(QByteArray()); // the fence as a public relay has it
    ASSERT_TRUE(relay);
    RelayClient client(relay->url());
    const QByteArray port = QByteArray::number(origin.port());
    const QByteArray allowed = "http://" + QByteArray(PublicAddress) + ':' + port;
    QByteArray plain;
    ASSERT_EQ(client.send("GET|" + allowed + "/a|", &plain), "HTTP/1.1 200 OK") << plain.constData();
    ASSERT_EQ(origin.acceptedConnections(), 1);
    for (const QByteArray &host : {QByteArray("localhost"), QByteArray("127.0.0.1"), QByteArray("[::ffff:127.0.0.1]")}) {
        SCOPED_TRACE(host.toStdString());
        EXPECT_EQ(client.send("GET|http://" + host + ':' + port + "/b|", &plain), "HTTP/1.1 403 Forbidden");
        EXPECT_FALSE(plain.contains("secret"));
        EXPECT_EQ(origin.acceptedConnections(), 1);
    }
    // The kept connection to the allowed address still serves it.
    EXPECT_EQ(client.send("GET|" + allowed + "/c|", &plain), "HTTP/1.1 200 OK");
    EXPECT_EQ(origin.acceptedConnections(), 1);
    EXPECT_EQ(origin.requestCount(), 2);
}

TEST(RelayOriginPool, FenceJudgesEveryNewConnection)
{
    std::vector<std::string> env = CurrentEnvironment();
    env.push_back(std::string(FenceChildVariable) + "=1");
    const std::string setup = std::string("ip link set lo up && ip addr add ") + PublicAddress + "/32 dev lo";
    const SelfChild child = RunSelfInChild("RelayOriginPoolChild.FenceJudgesEveryNewConnection", std::move(env), [&] {
        if (::unshare(CLONE_NEWNET) != 0)
            return 77;
        return std::system(setup.c_str()) != 0 ? 78 : 0;
    }, 120);
    if (!child.ended)
        FAIL() << "the child did not end in time";
    ASSERT_TRUE(child.exited);
    if (child.exitCode == 77)
        GTEST_SKIP() << "no network namespace of its own here (not root?)";
    EXPECT_EQ(child.exitCode, 0) << "see the child's output above";
}
