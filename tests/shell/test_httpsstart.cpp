// HTTPS at start-up: a local CA key that others could read is refused with an error box and
// HTTPS stays off for the run; a private one leaves CONNECT intercepted.

#include "localca.h"
#include "shellfixture.h"

#include <QTest>

#include <sys/stat.h>

using namespace sorvel::tls;

namespace {

class HttpsStart : public ShellFixture
{
protected:
    // The first answer bytes to a CONNECT.
    QByteArray connectAnswer()
    {
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, port);
        if (!s.waitForConnected(5000))
            return {};
        s.write("CONNECT 127.0.0.1:443 HTTP/1.1\r\n\r\n");
        QByteArray got;
        (void)QTest::qWaitFor(
            [&] {
                got += s.readAll();
                return got.contains("\r\n\r\n");
            },
            5000);
        return got;
    }
};

} // namespace

TEST_F(HttpsStart, KeyOpenToOthersIsRefusedAndHttpsStaysOff)
{
    QString error;
    ASSERT_TRUE(LocalCa::openOrCreate(dir.path(), error)) << error.toStdString();
    const QByteArray key = QFile::encodeName(dir.filePath(CaKeyFileName));
    ASSERT_EQ(::chmod(key.constData(), 0644), 0);
    writeUsualIni({"HttpsRelay=1"});

    make();

    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(boxes[0].text.startsWith(QStringLiteral("HTTPS中継を無効にします: "))) << boxes[0].text.toStdString();
    EXPECT_TRUE(boxes[0].text.contains("0644")) << boxes[0].text.toStdString();
    EXPECT_EQ(boxes[0].icon, QMessageBox::Critical);
    EXPECT_TRUE(connectAnswer().startsWith("HTTP/1.1 501 Unimplemented\r\n"));
    struct stat st{};
    ::stat(key.constData(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0644u); // refused, not repaired
}

TEST_F(HttpsStart, PrivateKeyLeavesConnectIntercepted)
{
    QString error;
    ASSERT_TRUE(LocalCa::openOrCreate(dir.path(), error)) << error.toStdString();
    writeUsualIni({"HttpsRelay=1"});

    make();

    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(connectAnswer(), "HTTP/1.1 200 Connection established\r\n\r\n");
}
