// Saving where the folder is not writable but the file is: the file is rewritten in place,
// keeping its inode, owner and mode; elsewhere the save stays atomic. The folder is made
// read-only by a bind mount in a private mount namespace of a child process (root ignores
// mode bits), so nothing outside the test changes.

#include "settingsstore.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace sorvel::settings;

namespace {

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

struct stat statOf(const QString &path)
{
    struct stat st {};
    ::stat(QFile::encodeName(path).constData(), &st);
    return st;
}

// Exit codes of the child.
enum : int { Saved = 0, Refused = 1, NoNamespace = 77, SetupFailed = 78 };

// Saves `settings` to `dir`/sorvel.ini in a child whose view of `dir` is read-only; the file
// itself stays writable when `fileWritable`. Gives the child's exit code and, on a refused
// save, its message.
int saveWithReadOnlyFolder(const QString &dir, bool fileWritable, const TSettingsList &settings)
{
    const QByteArray folder = QFile::encodeName(dir);
    const QByteArray file = QFile::encodeName(dir + "/sorvel.ini");
    const pid_t child = ::fork();
    if (child == 0) {
        // A fresh single-threaded process: its own mount namespace, nothing propagated back.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(NoNamespace);
        // The file as its own (writable) mount, kept by the recursive bind of the folder,
        // whose top is then made read-only: nothing can be created beside the file.
        if (fileWritable && ::mount(file.constData(), file.constData(), nullptr, MS_BIND, nullptr) != 0)
            ::_exit(SetupFailed);
        if (::mount(folder.constData(), folder.constData(), nullptr, MS_BIND | MS_REC, nullptr) != 0
            || ::mount(nullptr, folder.constData(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            ::_exit(SetupFailed);
        int code = Saved;
        try {
            SaveSettings(settings, dir + "/sorvel.ini");
        } catch (const ESettingsError &) {
            code = Refused;
        }
        ::_exit(code);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return SetupFailed;
    return WEXITSTATUS(status);
}

} // namespace

TEST(SettingsSave, ReadOnlyFolderRewritesTheFileInPlace)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("sorvel.ini");
    // Longer than what is saved: the rewrite must cut the old tail.
    writeFile(path, "Port=8080\r\nUser=someone-with-a-long-name\r\nUnknown line kept\r\n");
    ASSERT_TRUE(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup));
    ASSERT_EQ(::chown(QFile::encodeName(path).constData(), 1234, 5678), 0) << "needs root";
    const struct stat before = statOf(path);

    TSettingsList settings;
    settings.setLines({"Port=8081", "User=u"});
    const int code = saveWithReadOnlyFolder(dir.path(), true, settings);
    if (code == NoNamespace)
        GTEST_SKIP() << "no private mount namespace here";
    ASSERT_EQ(code, Saved);
    EXPECT_EQ(readAll(path), "Port=8081\r\nUser=u\r\n");
    const struct stat after = statOf(path);
    EXPECT_EQ(after.st_ino, before.st_ino) << "rewritten in place";
    EXPECT_EQ(after.st_uid, 1234u);
    EXPECT_EQ(after.st_gid, 5678u);
    EXPECT_EQ(after.st_mode & 07777, 0600u) << "private after every save";
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"sorvel.ini"});
}

TEST(SettingsSave, ReadOnlyFolderAndFileReportTheFailureAndKeepTheFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("sorvel.ini");
    writeFile(path, "Port=8080\r\n");
    TSettingsList settings;
    settings.setLines({"Port=8081"});
    const int code = saveWithReadOnlyFolder(dir.path(), false, settings);
    if (code == NoNamespace)
        GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(code, Refused);
    EXPECT_EQ(readAll(path), "Port=8080\r\n");
}

TEST(SettingsSave, WritableFolderStaysAtomicKeepsTheOwnerAndMakesThePrivateMode)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("sorvel.ini");
    writeFile(path, "Port=8080\r\n");
    ASSERT_TRUE(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther));
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(QFile::encodeName(path).constData(), 1234, 5678), 0);
    }
    const struct stat before = statOf(path);

    TSettingsList settings;
    settings.setLines({"Port=8081"});
    SaveSettings(settings, path);

    EXPECT_EQ(readAll(path), "Port=8081\r\n");
    const struct stat after = statOf(path);
    EXPECT_NE(after.st_ino, before.st_ino) << "written beside and renamed over";
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(after.st_mode & 07777, 0600u);
}
