// The start-up order of the main form and what each of its failures does.

#include "shellfixture.h"

#include "cipher.h"
#include "httpserver.h"
#include "sorvelengine.h"
#include "strtoint.h"

#include <QFileInfo>
#include <QSystemTrayIcon>
#include <QTcpServer>

using namespace sorvel::common;
using namespace sorvel::cipher;
using namespace sorvel::settings;
using namespace sorvel::shell;

namespace {

using Startup = ShellFixture;

TEST_F(Startup, FirstRunKeepsDefaultsInMemoryAndListensOn8080)
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 8080))
        GTEST_SKIP() << "port 8080 is taken on this machine";
    probe.close();

    TFrmSorvel &w = make();

    EXPECT_EQ(w.Settings().lines(),
              (QByteArrayList{"Port=8080", QByteArray("RelayUrl=") + DefaultRelayUrl,
                              QByteArray("RandKey=") + DefaultRandKey}));
    EXPECT_EQ(w.RelayUrls(), QByteArrayList{DefaultRelayUrl});
    EXPECT_FALSE(QFileInfo::exists(iniPath())) << "the file is first written by the quit command";
    EXPECT_EQ(logLines(), QStringList{"Start service(Port=8080)"});
    EXPECT_TRUE(accepts(8080));
    EXPECT_EQ(w.engine().FRequestNo, 1);
    EXPECT_EQ(w.RelayUrlNum(), 0);
    EXPECT_FALSE(w.Bypass());
    EXPECT_TRUE(w.BasicAuthPassword().isEmpty());
    EXPECT_FALSE(w.isVisible());
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(AppDir, dir.path() + "/");
    EXPECT_EQ(w.iniPath(), iniPath());
}

TEST_F(Startup, LoadsTheFileAndDeciphersTheStoredPassword)
{
    ParseRandKey(DefaultRandKey);
    writeUsualIni({"RelayUrl=http://127.0.0.1:1/a.cgi|http://127.0.0.1:1/b.cgi", "RelayUrlNum=2",
                   "Password=" + MakeStoredPassword("s3cret pass"), "Unknown line"});

    TFrmSorvel &w = make();

    EXPECT_EQ(w.BasicAuthPassword(), "s3cret pass");
    EXPECT_EQ(BasicAuthPassword, "s3cret pass");
    EXPECT_EQ(w.RelayUrls().size(), 2);
    EXPECT_EQ(w.RelayUrlNum(), 2);
    EXPECT_TRUE(accepts(port));
    EXPECT_EQ(logLines(), QStringList{"Start service(Port=0, BoundPort=" + QString::number(port) + ")"});
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(w.Settings().lines().last(), "Unknown line");
    ASSERT_NE(w.trayIcon(), nullptr);
    EXPECT_EQ(w.trayIcon()->toolTip(), "sorvel");
    EXPECT_FALSE(w.trayIcon()->icon().isNull());
    EXPECT_FALSE(w.windowIcon().isNull());
}

TEST_F(Startup, BadKeyTextShowsItsBoxAndStartUpGoesOn)
{
    writeIni({"Port=0", "RandKey=1,2,3"});

    make();

    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "RandKeyがｴﾗｰ");
    EXPECT_EQ(boxes[0].caption, "Sorvel");
    EXPECT_EQ(boxes[0].icon, QMessageBox::Critical);
    EXPECT_TRUE(accepts(port));
}

// Each of these ends the start-up with an exception for the entry point to show.
TEST_F(Startup, FailuresRaiseAndLeaveNothingBehind)
{
    QTcpServer occupant;
    ASSERT_TRUE(occupant.listen(QHostAddress::LocalHost, 0));
    const QByteArray busy = QByteArray::number(occupant.serverPort());

    struct Case
    {
        const char *name;
        QByteArrayList ini; // empty: sorvel.ini is a directory, which cannot be read
    };
    const std::vector<Case> cases = {
        {"RelayUrlNum not an integer", {"Port=0", "RelayUrlNum=abc"}},
        {"RelayUrlNum with trailing blank", {"Port=0", "RelayUrlNum=1 "}},
        {"port already taken", {"Port=" + busy}},
        {"settings file unreadable", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(iniPath());
        QDir(dir.path()).rmdir("sorvel.ini");
        if (c.ini.isEmpty())
            ASSERT_TRUE(QDir(dir.path()).mkdir("sorvel.ini"));
        else
            writeIni(c.ini);
        const QByteArray before = readIni();

        EXPECT_ANY_THROW(TFrmSorvel w(hooks()));

        EXPECT_EQ(readIni(), before) << "a failed start-up writes nothing";
        // The failed form must not stay behind as the key-error reporter.
        const size_t shown = boxes.size();
        ParseRandKey("not a key");
        EXPECT_EQ(boxes.size(), shown);
    }
    QDir(dir.path()).rmdir("sorvel.ini");
}

TEST_F(Startup, NonIntegerRelayUrlNumIsAConversionError)
{
    writeUsualIni({"RelayUrlNum=3x"});
    EXPECT_THROW(TFrmSorvel w(hooks()), EConvertError);
}

} // namespace
