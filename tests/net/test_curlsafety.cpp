// The safety of every fetch, against real peers and through each program's own fetch path:
// the proxy's client, sorvel-relay's origin fetch, and libcurl with the shared options alone.
// No scheme but http and https, no proxy from the environment, no unverified https peer.
#include "curlsafety.h"
#include "httpcli.h"
#include "peers.h"
#include "stuborigin.h"
#include "../relay/relaywire.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <vector>

namespace {

const QByteArray kPage = "<p>the origin's page</p>";
const QByteArray kSecret = "a local file's secret";
const char *const kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};

// What one fetch path made of a target: whether the origin's page came back, and every byte
// the path handed on (answer or error text).
struct Outcome
{
    bool page = false;
    QByteArray seen;
};

size_t collect(char *data, size_t size, size_t count, void *userp)
{
    static_cast<QByteArray *>(userp)->append(data, qsizetype(size * count));
    return size * count;
}

// A POST the test itself sends to sorvel-relay: never through a proxy.
QByteArray postToRelay(const QByteArray &url, const QByteArray &body)
{
    QByteArray answer;
    CURL *e = curl_easy_init();
    curl_easy_setopt(e, CURLOPT_URL, url.constData());
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.constData());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(e, CURLOPT_TIMEOUT, 30L);
    const CURLcode rc = curl_easy_perform(e);
    curl_easy_cleanup(e);
    EXPECT_EQ(rc, CURLE_OK) << url.constData();
    return answer;
}

// The proxy variables point at `trap` for as long as the object lives.
struct ProxyVariables
{
    explicit ProxyVariables(const QByteArray &trap)
    {
        for (const char *name : kProxyVariables)
            ::setenv(name, trap.constData(), 1);
        ::setenv("no_proxy", "", 1);
    }
    ~ProxyVariables()
    {
        for (const char *name : kProxyVariables)
            ::unsetenv(name);
        ::unsetenv("no_proxy");
    }
    static QStringList asList(const QByteArray &trap)
    {
        QStringList list;
        for (const char *name : kProxyVariables)
            list << QString::fromLatin1(name) + '=' + QString::fromLatin1(trap);
        return list;
    }
};

// A certificate for 127.0.0.1 signed by its own key, as a self-made server would use.
bool makeSelfSigned(const QString &dir, QByteArray &certPem, QByteArray &keyPem)
{
    QProcess p;
    p.start("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-days", "2",
                        "-keyout", dir + "/self.key", "-out", dir + "/self.crt"});
    if (!p.waitForFinished(30000) || p.exitCode() != 0)
        return false;
    QFile cert(dir + "/self.crt"), key(dir + "/self.key");
    if (!cert.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly))
        return false;
    certPem = cert.readAll();
    keyPem = key.readAll();
    return true;
}

} // namespace

TEST(CurlSafety, EveryFetchPath)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile secret(dir.path() + "/secret.txt");
    ASSERT_TRUE(secret.open(QIODevice::WriteOnly) && secret.write(kSecret) == kSecret.size());
    secret.close();
    QByteArray certPem, keyPem;
    ASSERT_TRUE(makeSelfSigned(dir.path(), certPem, keyPem));
    const QByteArray caFile = QFile::encodeName(dir.path() + "/self.crt");

    // The would-be proxy of the environment: any connection it gets is a fault.
    StubOrigin trap(StubOrigin::okReply("trap"));
    const QByteArray trapUrl = trap.url("/");
    StubOrigin plain(StubOrigin::okReply(kPage));
    LighttpdOptions tlsOptions;
    tlsOptions.files["page.html"] = kPage;
    tlsOptions.tlsCertPem = certPem;
    tlsOptions.tlsKeyPem = keyPem;
    auto selfSigned = Lighttpd::start(tlsOptions);
    ASSERT_TRUE(selfSigned);

    // sorvel-relay started with the proxy variables set, once with the system's CAs, once
    // with the origin's certificate as CaFile.
    const QStringList env = ProxyVariables::asList(trapUrl);
    auto relay = StandaloneRelayProcess::start("AllowPrivateTargets=1\r\n", {}, {}, env);
    auto trustingRelay = StandaloneRelayProcess::start("AllowPrivateTargets=1\r\nCaFile=" + caFile + "\r\n", {}, {}, env);
    ASSERT_TRUE(relay && trustingRelay);

    ProxyVariables variables(trapUrl);

    using Path = std::function<Outcome(const QByteArray &url, bool trust)>;
    const Path proxyClient = [&](const QByteArray &url, bool trust) {
        sorvel::proxy::THttpCli cli;
        cli.URL = url;
        cli.CaFile = trust ? caFile : QByteArray();
        cli.OnDocBegin = [](sorvel::proxy::THttpCli *sender) { sender->RcvdStream = std::make_unique<QByteArray>(); };
        QSignalSpy spy(&cli, &sorvel::proxy::THttpCli::requestDone);
        cli.Get();
        Outcome o;
        EXPECT_TRUE(spy.count() == 1 || spy.wait(30000));
        const QByteArray body = cli.RcvdStream ? *cli.RcvdStream : QByteArray();
        o.seen = cli.ReasonPhrase + '\n' + cli.RcvdHeader.join('\n') + '\n' + body;
        o.page = !cli.Failed && cli.StatusCode == 200 && body == kPage;
        return o;
    };
    const Path relayFetch = [&](const QByteArray &url, bool trust) {
        const QByteArray answer = postToRelay((trust ? trustingRelay : relay)->url(),
                                              encipherEnvelope("GET|" + url + "|", defaultKeyTable()));
        Outcome o;
        const auto plainAnswer = readRelayAnswer(answer, defaultKeyTable());
        o.seen = plainAnswer.value_or(answer);
        o.page = plainAnswer && plainAnswer->startsWith("HTTP/1.1 200 ") && plainAnswer->endsWith("\r\n\r\n" + kPage);
        return o;
    };
    const Path optionsAlone = [&](const QByteArray &url, bool trust) {
        Outcome o;
        CURL *e = curl_easy_init();
        curl_easy_setopt(e, CURLOPT_URL, url.constData());
        sorvel::net::ApplyCurlSafety(e, {QByteArray(), trust ? caFile : QByteArray()});
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &collect);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &o.seen);
        curl_easy_setopt(e, CURLOPT_TIMEOUT, 30L);
        const CURLcode rc = curl_easy_perform(e);
        long status = 0;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_cleanup(e);
        o.page = rc == CURLE_OK && status == 200 && o.seen == kPage;
        return o;
    };
    const std::vector<std::pair<const char *, Path>> paths = {
        {"the proxy's client", proxyClient}, {"sorvel-relay's fetch", relayFetch}, {"the options alone", optionsAlone}};

    struct Row
    {
        const char *name;
        QByteArray url;
        bool trust; // the origin's certificate is the CA file
        bool page;
    };
    const std::vector<Row> rows = {
        {"a file:// target", "file://" + QFile::encodeName(secret.fileName()), false, false},
        {"an http origin", plain.url("/page.html"), false, true},
        {"a self-signed https origin", selfSigned->url("/page.html"), false, false},
        {"a self-signed https origin whose certificate is the CA file", selfSigned->url("/page.html"), true, true},
    };
    for (const auto &[pathName, fetch] : paths)
        for (const Row &row : rows) {
            SCOPED_TRACE(std::string(pathName) + ", " + row.name);
            const int trapped = trap.acceptedConnections();
            const Outcome o = fetch(row.url, row.trust);
            EXPECT_EQ(o.page, row.page) << o.seen.constData();
            EXPECT_FALSE(o.seen.contains(kSecret)) << o.seen.constData();
            EXPECT_EQ(trap.acceptedConnections(), trapped);
        }
}
