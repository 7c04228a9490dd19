// The settings file's cases that need POSIX by nature: a file size limit (setrlimit) stands
// in for a full disk, and the private mode is the file's mode bits. The Windows side of the
// private file (its DACL) is tested in tests/platform.

#include "settingsfile.h"
#include "settingsstore.h"

#include <QDir>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

using namespace sorvel::settings;

namespace {

mode_t modeOf(const QString &p)
{
    struct stat st {};
    if (::stat(QFile::encodeName(p).constData(), &st) != 0)
        return mode_t(-1);
    return st.st_mode & 07777;
}

TEST_F(SettingsFile, FailedSaveRaisesAndKeepsTheOldFile)
{
    const QByteArray old("Port=1234\r\nRelayUrl=http://127.0.0.1:1/rel.cgi\r\n");
    struct Case
    {
        const char *name;
        qsizetype valueSize;
        rlim_t limit;
    };
    // A file size limit makes the write fail part-way, as a full disk would; it binds root
    // too. A small file fails only when its buffered bytes are written at the end.
    const std::vector<Case> cases = {
        {"fails while writing", 64 * 1024, 4096},
        {"fails when the last bytes go out", 200, 100},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(old);
        TSettingsList s;
        s.setValue("Port", "8080");
        s.setValue("RandKey", QByteArray(c.valueSize, '7'));

        struct rlimit saved {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = saved;
        small.rlim_cur = c.limit;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        bool raised = false;
        std::string message;
        try {
            SaveSettings(s, path());
        } catch (const ESettingsError &e) {
            raised = true;
            message = e.what();
        }
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, oldHandler);

        EXPECT_TRUE(raised);
        EXPECT_NE(message.find(path().toStdString()), std::string::npos) << message;
        EXPECT_EQ(readFile(), old);
        // No temporary file is left beside it.
        EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList({"sorvel.ini"}));
    }
}

// The file holds RandKey and the password enciphered with it: every save leaves it private,
// whatever mode it had.
TEST_F(SettingsFile, EverySaveLeavesTheFilePrivate)
{
    TSettingsList s;
    s.setValue("Password", "secret");

    const mode_t oldMask = ::umask(022);
    SaveSettings(s, path());
    ::umask(oldMask);
    EXPECT_EQ(modeOf(path()), mode_t(0600));

    for (const mode_t mode : {mode_t(0644), mode_t(0640), mode_t(0604), mode_t(0666), mode_t(0600)}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(::chmod(QFile::encodeName(path()).constData(), mode), 0);
        s.setValue("Port", QByteArray::number(mode));
        SaveSettings(s, path());
        EXPECT_EQ(modeOf(path()), mode_t(0600));
        EXPECT_EQ(readFile(), "Password=secret\r\nPort=" + QByteArray::number(mode) + "\r\n");
    }
}

} // namespace
