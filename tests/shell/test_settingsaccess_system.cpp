// sorvel.ini where another local user could change it: the program does not start on it and
// says which file or folder is at fault. A throwaway user of this machine plays the other
// user (made and removed by the test, so it runs as root only: label "system").

#include "loopbackports.h"
#include "settingsstore.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace sorvel::settings;

namespace {

// Runs copies of the built program whose folder or sorvel.ini has been given a certain owner or
// mode, and judges from standard error whether each one served or refused. The fixture creates a
// second account in SetUp and deletes it in TearDown. Each case goes through prepare, its own
// arrange step and start, in that order; prepare leaves the chosen port in the fixture, and start
// waits for a log line with that port. The program is taken from SORVEL_BUILD_DIR, or from the
// parent of the test's own folder if that is empty.
QString buildDir()
{
    const QString fromEnv = qEnvironmentVariable("SORVEL_BUILD_DIR");
    return fromEnv.isEmpty() ? QCoreApplication::applicationDirPath() + "/.." : fromEnv;
}

// Gives the exit code, or -1 for a program that did not start, crashed or ran past 30 seconds, so
// a comparison with 0 covers all of these.
int run(const QString &program, const QStringList &args)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(30000))
        return -1;
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

class OtherUser : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0 || !QFileInfo::exists("/usr/sbin/useradd"))
            GTEST_SKIP() << "needs root and useradd";
        if (!QFileInfo::exists(buildDir() + "/sorvel"))
            GTEST_SKIP() << "no sorvel executable";
        // The remainder keeps at most five digits of the process id: 1234567 gives 34567.
        name = "sorvel-atk" + QString::number(::getpid() % 100000);
        ASSERT_EQ(run("/usr/sbin/useradd", {"-M", "-r", "-s", "/usr/sbin/nologin", name}), 0);
        // Set as soon as the account exists, because TearDown also runs after a failed assertion
        // or a skip: it then deletes the account if there is one and otherwise does nothing.
        made = true;
        // The result lies in storage that later lookups may overwrite, so both ids are copied out
        // at once.
        const passwd *pw = ::getpwnam(name.toLocal8Bit().constData());
        ASSERT_NE(pw, nullptr);
        uid = pw->pw_uid;
        gid = pw->pw_gid;
        ASSERT_TRUE(base.isValid());
        // QTemporaryDir makes its folder for the owner alone; 0711 lets the other user pass
        // through to the app folders without listing them.
        ASSERT_EQ(::chmod(QFile::encodeName(base.path()).constData(), 0711), 0);
    }
    void TearDown() override
    {
        if (made) {
            EXPECT_EQ(run("/usr/sbin/userdel", {name}), 0);
        }
    }

    // A copy of the program in its own folder `app` under the base, with a sorvel.ini.
    QString prepare(const QString &app)
    {
        const QString dir = base.filePath(app);
        // EXPECT is used because a fatal assertion cannot stand in a function that returns a
        // value.
        EXPECT_TRUE(QDir().mkpath(dir));
        ::chmod(QFile::encodeName(dir).constData(), 0755);
        EXPECT_TRUE(QFile::copy(buildDir() + "/sorvel", dir + "/sorvel"));
        port = freeLoopbackPort();
        QFile f(dir + "/sorvel.ini");
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("Port=" + QByteArray::number(port) + "\r\nRandKey=" + DefaultRandKey + "\r\n");
        f.close();
        ::chmod(QFile::encodeName(dir + "/sorvel.ini").constData(), 0600);
        return dir;
    }

    // Runs the copy headless until it ends or serves; its standard error.
    QByteArray start(const QString &dir, bool &served)
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("QT_LOGGING_RULES", "sorvel.log.info=true");
        env.insert("QT_MESSAGE_PATTERN", "%{message}");
        p.setProcessEnvironment(env);
        p.start(dir + "/sorvel", {});
        QByteArray err;
        // With port 4321 this is "Start service(Port=4321)", so a copy that read some other Port
        // does not count as serving.
        const QByteArray started = "Start service(Port=" + QByteArray::number(port) + ")";
        (void)QTest::qWaitFor(
            [&] {
                // Output is gathered across polls, since the line may arrive in pieces.
                err += p.readAllStandardError();
                return err.contains(started) || p.state() == QProcess::NotRunning;
            },
            30000);
        served = err.contains(started);
        if (p.state() != QProcess::NotRunning) {
            p.terminate();
            p.waitForFinished(20000);
        }
        // The last read adds what was written after the final poll, including during termination.
        return err + p.readAllStandardError();
    }

public:
    // Public because the arrange functions reach these through an OtherUser reference, which
    // protected access would not allow even from the derived test class.
    QString name;
    bool made = false;
    uid_t uid = 0;
    gid_t gid = 0;
    QTemporaryDir base;
    quint16 port = 0;
};

} // namespace

TEST_F(OtherUser, SettingsAnotherUserCouldChangeAreNotUsed)
{
    struct Case
    {
        const char *name;
        std::function<void(const QString &dir, OtherUser &t)> arrange;
        bool starts;
        QString fault; // in the message: "folder" or "file"
        QString why;
    };
    auto owned = [](const QString &path, uid_t u, gid_t g) {
        ASSERT_EQ(::chown(QFile::encodeName(path).constData(), u, g), 0);
    };
    const std::vector<Case> cases = {
        {"the folder belongs to the other user",
         [&](const QString &dir, OtherUser &t) { owned(dir, t.uid, t.gid); }, false, "folder", "belongs to another user"},
        {"the other user put their own sorvel.ini into a folder everyone may write",
         [&](const QString &dir, OtherUser &t) {
             ::chmod(QFile::encodeName(dir).constData(), 0777);
             // The other user cannot overwrite a 0600 file of root's, so it is removed first and
             // the 0777 folder lets them create their own. Folder and file are then both at fault,
             // and the message is expected to name the folder.
             QFile::remove(dir + "/sorvel.ini");
             ASSERT_EQ(run("/usr/sbin/runuser", {"-u", t.name, "--", "sh", "-c",
                                                 "printf 'Port=1\\r\\nRandKey=1,2,3\\r\\n' > '" + dir + "/sorvel.ini'"}),
                       0);
         },
         false, "folder", "can be written by other users"},
        {"the file belongs to the other user",
         [&](const QString &dir, OtherUser &t) { owned(dir + "/sorvel.ini", t.uid, t.gid); }, false, "file",
         "belongs to another user"},
        {"the group may write the file",
         [](const QString &dir, OtherUser &) { ::chmod(QFile::encodeName(dir + "/sorvel.ini").constData(), 0660); },
         false, "file", "can be written by other users"},
        {"others may only read the file", [](const QString &dir, OtherUser &) {
             ::chmod(QFile::encodeName(dir + "/sorvel.ini").constData(), 0644);
         }, true, "", ""},
    };
    int k = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case (app1, app2 and so on) keeps changed owners and modes from
        // reaching the next one.
        const QString dir = prepare("app" + QString::number(++k));
        c.arrange(dir, *this);
        // Read after arrange, so a file planted by the other user is the content that must survive
        // the refused start.
        const QByteArray before = [&] {
            QFile f(dir + "/sorvel.ini");
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        }();
        bool served = false;
        const QByteArray err = start(dir, served);
        EXPECT_EQ(served, c.starts) << err.toStdString();
        if (!c.starts) {
            const QString named = c.fault == "folder" ? dir : dir + "/sorvel.ini";
            EXPECT_TRUE(err.contains(("the " + c.fault + " " + named + " " + c.why).toUtf8())) << err.toStdString();
            QFile f(dir + "/sorvel.ini");
            ASSERT_TRUE(f.open(QIODevice::ReadOnly));
            EXPECT_EQ(f.readAll(), before) << "left as it was";
        }
    }
}
