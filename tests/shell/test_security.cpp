// What keeps Sorvel from serving or exposing more than its user: the listener takes only
// 127.0.0.1, "sorvel.ini" is its owner's, the relay password is never shown or stored in
// the clear, a failed save loses nothing, and the help and home page commands hand the
// opener one argument.

#include "shellfixture.h"

#include "browser.h"
#include "cipher.h"
#include "peers.h"
#include "tfrmsorvelconf.h"

#include <QCheckBox>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QTemporaryFile>
#include <QProcess>
#include <QTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

using namespace sorvel::cipher;
using namespace sorvel::settings;
using namespace sorvel::shell;

namespace {

// Whether a TCP connect to address:port is accepted.
bool connects(const char *address, quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

mode_t modeOf(const QString &path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : mode_t(-1);
}

class Security : public ShellFixture
{
protected:
    // Stored passwords are written under the key the program will read them with.
    void SetUp() override
    {
        ShellFixture::SetUp();
        ParseRandKey(DefaultRandKey);
    }
};

// 127.0.0.2 is loopback too, but another address: a listener on 127.0.0.1 refuses it, one
// on every address would not.
TEST_F(Security, ProxyAcceptsConnectionsOnlyOn127001)
{
    writeUsualIni();
    make();
    EXPECT_TRUE(connects("127.0.0.1", port));
    EXPECT_FALSE(connects("127.0.0.2", port));
    EXPECT_FALSE(connects("127.1.2.3", port));
}

// Through the quit path: a new file is for its owner only whatever the umask, an existing
// file keeps the mode its owner gave it.
TEST_F(Security, SavedSettingsFileIsTheOwnersOnly)
{
    struct Case
    {
        const char *name;
        int existingMode; // -1: no file yet
        mode_t expected;
    };
    const std::vector<Case> cases = {
        {"no file yet", -1, 0600},
        {"kept private", 0600, 0600},
        // It holds RandKey and the password enciphered with it: a save makes it private.
        {"shared with the group by its owner", 0640, 0600},
        {"readable by everyone", 0644, 0600},
    };
    const mode_t oldMask = ::umask(022);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        writeUsualIni({"BasicAuth=1", "User=u", "Password=" + MakeStoredPassword("pw")});
        if (c.existingMode >= 0) {
            ASSERT_EQ(::chmod(QFile::encodeName(iniPath()).constData(), mode_t(c.existingMode)), 0);
        }
        make();
        if (c.existingMode < 0) {
            ASSERT_TRUE(QFile::remove(iniPath()));
        }
        quits = 0;
        form->Q1->trigger();
        EXPECT_EQ(quits, 1);
        EXPECT_EQ(modeOf(iniPath()), c.expected);
        form.reset();
    }
    ::umask(oldMask);
}

// A page on lighttpd, and sorvel-relay as a CGI behind lighttpd's Basic authentication for
// the user "relayuser" with `password`.
struct PagesBehindAuthRelay
{
    explicit PagesBehindAuthRelay(const QByteArray &password)
        : password(password), basic((user + ":" + password).toBase64())
    {
        LighttpdOptions pageOptions;
        pageOptions.files["page.html"] = "<html>page</html>";
        origin = Lighttpd::start(pageOptions);
        LighttpdOptions relayOptions;
        relayOptions.cgiProgram = builtProgram("sorvel-relay");
        relayOptions.files["sorvel-relay.ini"] = "AllowPrivateTargets=1\r\n";
        relayOptions.authUser = user;
        relayOptions.authPassword = password;
        relay = Lighttpd::start(relayOptions);
    }
    // The lines of sorvel.ini that send Sorvel through the relay with the credentials.
    QByteArrayList iniLines() const
    {
        return {"RelayUrl=" + relay->url("/rel.cgi"), "BasicAuth=1", "User=" + user,
                "Password=" + MakeStoredPassword(password)};
    }
    const QByteArray user = "relayuser";
    const QByteArray password;
    const QByteArray basic; // the Basic credentials as they cross the wire
    std::unique_ptr<Lighttpd> origin;
    std::unique_ptr<Lighttpd> relay;
};

// The relay password with Basic authentication through lighttpd: the log view, the log
// category and the saved file never hold it, nor its Basic credentials, in the clear.
TEST_F(Security, RelayPasswordIsNeverShownOrStoredInTheClear)
{
    PagesBehindAuthRelay peers("Pw-7d1f!x secret");
    ASSERT_TRUE(peers.origin && peers.relay);
    const QByteArray &password = peers.password;
    const QByteArray &basic = peers.basic;
    auto &origin = peers.origin;

    writeUsualIni(peers.iniLines());
    static QByteArray logged;
    logged.clear();
    QLoggingCategory::setFilterRules(QStringLiteral("sorvel.log.info=true"));
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &m) {
        logged += m.toUtf8() + '\n';
    });
    TFrmSorvel &w = make();
    w.chkViewLog->setChecked(true);
    for (const char *path : {"/page.html", "/page.html?again"}) {
        const BrowserResult r = browse(port, "GET " + origin->url(path) + " HTTP/1.0\r\n\r\n");
        EXPECT_TRUE(r.received.endsWith("<html>page</html>")) << r.received.toStdString();
    }
    w.Q1->trigger();
    qInstallMessageHandler(previous);
    QLoggingCategory::setFilterRules(QString());

    const QByteArray view = logLines().join('\n').toUtf8();
    const QByteArray file = readIni();
    EXPECT_TRUE(view.contains("Decrypt OK")) << view.toStdString();
    EXPECT_TRUE(logged.contains("Decrypt OK")) << logged.toStdString();
    for (const QByteArray &secret : {password, basic}) {
        SCOPED_TRACE(secret.toStdString());
        EXPECT_FALSE(view.contains(secret));
        EXPECT_FALSE(logged.contains(secret));
        EXPECT_FALSE(file.contains(secret));
    }
    EXPECT_TRUE(file.contains("Password=" + MakeStoredPassword(password) + "\r\n"));
}

// The same through the built program, headless with the log mirror on standard error.
TEST_F(Security, RelayPasswordStaysOffStandardErrorOfTheProgram)
{
    const QString built = builtProgram("sorvel");
    if (!QFileInfo::exists(built))
        GTEST_SKIP() << "no sorvel executable";
    PagesBehindAuthRelay peers("Pw-9c2e?z secret");
    ASSERT_TRUE(peers.origin && peers.relay);
    const QByteArray &password = peers.password;
    const QByteArray &basic = peers.basic;
    auto &origin = peers.origin;

    ASSERT_TRUE(QFile::copy(built, dir.filePath("sorvel")));
    writeUsualIni(peers.iniLines());
    QProcess proc;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("QT_LOGGING_RULES", "sorvel.log.info=true");
    env.insert("QT_MESSAGE_PATTERN", "%{message}");
    proc.setProcessEnvironment(env);
    proc.start(dir.filePath("sorvel"), {});
    ASSERT_TRUE(proc.waitForStarted(10000));
    QByteArray err;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            err += proc.readAllStandardError();
            return reportedPort(err, SorvelBoundPortLine) != 0 || proc.state() == QProcess::NotRunning;
        },
        20000));
    port = reportedPort(err, SorvelBoundPortLine);
    ASSERT_NE(port, 0) << err.toStdString();
    const BrowserResult r = browse(port, "GET " + origin->url("/page.html") + " HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(r.received.endsWith("<html>page</html>")) << r.received.toStdString();
    proc.terminate();
    ASSERT_TRUE(proc.waitForFinished(20000));
    err += proc.readAllStandardError();
    EXPECT_TRUE(err.contains("Decrypt OK")) << err.toStdString();
    EXPECT_FALSE(err.contains(password)) << err.toStdString();
    EXPECT_FALSE(err.contains(basic)) << err.toStdString();
}

// A save that fails on a read-only or a full file system leaves the old file byte for byte,
// and the error reaches the user: headless, on standard error. The file systems are mounted
// in a mount namespace of this test process alone.
TEST_F(Security, FailedSaveOnAFileSystemThatRefusesLeavesTheOldFile)
{
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "cannot make a mount namespace here (not root?)";
    enum class Kind { ReadOnly, Full };
    for (const Kind kind : {Kind::ReadOnly, Kind::Full}) {
        SCOPED_TRACE(kind == Kind::ReadOnly ? "read-only" : "full");
        QTemporaryDir place;
        ASSERT_TRUE(place.isValid());
        const QByteArray mountPoint = QFile::encodeName(place.path());
        if (kind == Kind::Full) {
            ASSERT_EQ(::mount("sorveltest", mountPoint.constData(), "tmpfs", 0, "size=64k,mode=0700"), 0);
        }
        const QByteArray old = QByteArray("Port=0\r\nRandKey=") + DefaultRandKey + "\r\nkept line\r\n";
        {
            QFile f(place.filePath("sorvel.ini"));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            ASSERT_EQ(f.write(old), old.size());
        }
        if (kind == Kind::ReadOnly) {
            ASSERT_EQ(::mount(mountPoint.constData(), mountPoint.constData(), nullptr, MS_BIND, nullptr), 0);
            ASSERT_EQ(::mount(nullptr, mountPoint.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
        } else {
            // Fill what is left.
            QFile filler(place.filePath("filler"));
            ASSERT_TRUE(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
            const QByteArray block(4096, 'f');
            while (filler.write(block) == block.size()) {
            }
        }

        TShellHooks h = hooks();
        h.appDir = place.path();
        h.box = nullptr; // the real box: headless, its text goes to standard error
        QTemporaryFile errFile;
        ASSERT_TRUE(errFile.open());
        std::fflush(stderr);
        const int savedErr = ::dup(2);
        ::dup2(errFile.handle(), 2);
        {
            TFrmSorvel w(h);
            w.popRelayUrlClick(w.relayUrlItems().at(0));
            quits = 0;
            w.Q1->trigger();
            EXPECT_EQ(quits, 0) << "the program keeps running with its settings in memory";
            EXPECT_EQ(w.Settings().value("RelayUrlNum"), "1");
        }
        std::fflush(stderr);
        ::dup2(savedErr, 2);
        ::close(savedErr);
        errFile.seek(0);
        const QByteArray err = errFile.readAll();
        EXPECT_TRUE(err.contains("sorvel: ")) << err.toStdString();
        EXPECT_TRUE(err.contains(QFile::encodeName(place.filePath("sorvel.ini")))) << err.toStdString();

        QFile f(place.filePath("sorvel.ini"));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), old);
        const QStringList left = QDir(place.path()).entryList(QDir::Files | QDir::Hidden);
        EXPECT_EQ(left, kind == Kind::Full ? QStringList({"filler", "sorvel.ini"}) : QStringList({"sorvel.ini"}));
        ASSERT_EQ(::umount2(mountPoint.constData(), MNT_DETACH), 0);
    }
}

// The help page and the home page go to the opener as one URL each, whatever the folder's
// name holds: no command line is built from it.
TEST_F(Security, HelpAndHomePageGoToTheOpenerWhole)
{
    const QString odd = dir.filePath(QStringLiteral("my \"odd\" 'folder' $(touch x) & ; |"));
    ASSERT_TRUE(QDir().mkpath(odd));
    {
        QFile readme(odd + "/readme.html");
        ASSERT_TRUE(readme.open(QIODevice::WriteOnly));
    }
    TShellHooks h = hooks();
    h.appDir = odd;
    {
        QFile ini(odd + "/sorvel.ini");
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        ini.write(QByteArray("Port=0\r\nRandKey=") + DefaultRandKey + "\r\n");
    }
    TFrmSorvel w(h);
    w.mnHelp->trigger();
    w.popHP->trigger();
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_TRUE(opened[0].isLocalFile());
    EXPECT_EQ(opened[0].toLocalFile(), odd + "/readme.html");
    EXPECT_EQ(opened[1], HomePageUrl());
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("x")));
    EXPECT_FALSE(QFileInfo::exists(odd + "/x"));
}

} // namespace
