// The test peers themselves: if these fail, every test built on them would mislead.
#include "peers.h"
#include "stuborigin.h"

#include <QNetworkProxy>
#include <QTcpSocket>
#include <gtest/gtest.h>

namespace {

QByteArray exchange(quint16 port, const QByteArray &request)
{
    QTcpSocket s;
    s.setProxy(QNetworkProxy::NoProxy);
    s.connectToHost(QHostAddress::LocalHost, port);
    if (!s.waitForConnected(3000))
        return {};
    s.write(request);
    QByteArray answer;
    while (s.waitForReadyRead(3000))
        answer += s.readAll();
    return answer + s.readAll();
}

} // namespace

TEST(Peers, StubOriginRecordsAndAnswers)
{
    StubOrigin origin(StubOrigin::okReply("hello"));
    const QByteArray answer = exchange(origin.port(), "POST /x HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_TRUE(answer.endsWith("\r\n\r\nhello"));
    ASSERT_EQ(origin.requestCount(), 1);
    EXPECT_TRUE(origin.requests()[0].endsWith("\r\n\r\nabc"));
}

TEST(Peers, LighttpdServesFilesAndDeniesIni)
{
    LighttpdOptions options;
    options.files["page.html"] = "<p>page</p>";
    options.files["sorvel-relay.ini"] = "RandKey=1";
    auto web = Lighttpd::start(options);
    ASSERT_TRUE(web);
    EXPECT_TRUE(exchange(web->port(), "GET /page.html HTTP/1.0\r\n\r\n").endsWith("<p>page</p>"));
    EXPECT_TRUE(exchange(web->port(), "GET /sorvel-relay.ini HTTP/1.0\r\n\r\n").startsWith("HTTP/1.0 403"));
}

TEST(Peers, TinyproxyForwards)
{
    StubOrigin origin(StubOrigin::okReply("via proxy"));
    auto proxy = Tinyproxy::start();
    ASSERT_TRUE(proxy);
    const QByteArray answer = exchange(proxy->port(), "GET " + origin.url("/a") + " HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(answer.endsWith("via proxy")) << answer.constData();
}
