// The platform layer's files against the real system (Linux, and Windows under Wine): a
// file made owner-only passes the refusal rules, the upload spool keeps its bytes while it
// is written and read in turns and leaves nothing behind, a rename replaces, and a settings
// file that is not UTF-8 comes back byte for byte.

#include "localca.h"
#include "platform.h"
#include "settingslocation.h"
#include "settingsstore.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace sorvel::settings;
using namespace sorvel::tls;

using namespace sorvel::platform;

namespace {

// A file that can't be opened reads as empty, the same as an empty one. The callers compare with
// text that is not empty, so a missing file still fails their checks.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST(PlatformFiles, AFileMadeOwnerOnlyPassesTheRefusalRulesAndCannotBeMadeTwice)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QString error;
    ASSERT_TRUE(MakePrivateFolder(dir.filePath("private"), error)) << error.toStdString();
    const QString folder = dir.filePath("private");
    EXPECT_TRUE(CheckPrivateFolder(folder, error)) << error.toStdString();

    const QString path = folder + "/secret";
    const int fd = CreateNewFile(path, true);
    // Fatal, since the write, the flush and the close below all need a valid descriptor.
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "key", 3), 3);
    // The flush works on the open descriptor, so it has to come before the close.
    EXPECT_TRUE(FlushToDisk(fd));
    ::close(fd);
    EXPECT_TRUE(CheckPrivateFile(path, error)) << error.toStdString();
    EXPECT_EQ(EntryExists(path), 1);
    EXPECT_EQ(EntryExists(folder + "/none"), 0);

    // Cleared first, so that the EEXIST checked below can only come from this second call and not
    // from an earlier one.
    errno = 0;
    EXPECT_EQ(CreateNewFile(path, true), -1);
    EXPECT_EQ(errno, EEXIST);
    // The refused second creation must not have emptied the file: the three bytes from the first
    // are still there.
    EXPECT_EQ(readFile(path), "key");
}

TEST(PlatformFiles, TheLocalCaMakesAKeyItAcceptsAgain)
{
    QTemporaryDir dir;
    QString error;
    ASSERT_TRUE(MakePrivateFolder(dir.filePath("ca"), error));
    auto made = LocalCa::openOrCreate(dir.filePath("ca"), error);
    ASSERT_TRUE(made) << error.toStdString();
    // The first object is gone before the folder is opened again, so the two never hold it at the
    // same time.
    made.reset();
    EXPECT_TRUE(CheckPrivateKeyFile(dir.filePath("ca/") + CaKeyFileName, error)) << error.toStdString();
    auto opened = LocalCa::open(dir.filePath("ca"), error);
    ASSERT_TRUE(opened) << error.toStdString();
    EXPECT_TRUE(opened->siteCertificate("example.org"));
}

TEST(PlatformFiles, RenameReplacesAnExistingFile)
{
    QTemporaryDir dir;
    const QString a = dir.filePath("a");
    const QString b = dir.filePath("b");
    // The target already holds "old", so a rename that refuses an existing name fails here. Each
    // QFile closes at the end of its round, which leaves no handle open on either file when the
    // rename runs.
    for (const auto &[path, text] : {std::pair{a, QByteArray("new")}, std::pair{b, QByteArray("old")}}) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
    ASSERT_TRUE(RenameReplacing(a, b));
    EXPECT_EQ(readFile(b), "new");
    EXPECT_EQ(EntryExists(a), 0);
}

// Reads at offsets between writes must not move where the next write goes.
TEST(PlatformFiles, SpoolReadsBetweenWritesAndLeavesNothingBehind)
{
    QTemporaryDir dir;
    const QByteArray where = QFile::encodeName(dir.path());
    for (bool anonymous : {true, false}) {
        SCOPED_TRACE(anonymous);
        const int fd = OpenSpoolFile(where, anonymous);
        ASSERT_GE(fd, 0);
        QByteArray expected;
        for (int i = 0; i < 50; ++i) {
            // Pieces differ in length and content: round 0 gives 1000 bytes of "0", round 10 gives
            // "10" 1010 times, 2020 bytes. A write landing at the wrong place therefore shows up
            // in the comparison.
            const QByteArray piece = QByteArray::number(i).repeated(1000 + i);
            ASSERT_EQ(::write(fd, piece.constData(), unsigned(piece.size())), piece.size());
            expected += piece;
            char back[64];
            // A third of the way in, there are always 64 bytes left to read: after the first round
            // the offset is 333 of 1000.
            const qint64 at = expected.size() / 3;
            ASSERT_EQ(ReadAt(fd, back, sizeof back, at), qint64(sizeof back));
            ASSERT_EQ(QByteArray(back, sizeof back), expected.mid(at, sizeof back));
        }
        // Ten bytes more than were written, so the read has to stop at the end of the file and
        // return the shorter count.
        QByteArray all(expected.size() + 10, '\0');
        ASSERT_EQ(ReadAt(fd, all.data(), all.size(), 0), expected.size());
        all.truncate(expected.size());
        EXPECT_EQ(all, expected);
        char none;
        // Reading exactly at the end gives 0, not an error.
        EXPECT_EQ(ReadAt(fd, &none, 1, expected.size()), 0);
        ::close(fd);
        // Hidden and system entries are listed too, or a leftover with a dot name would go
        // unnoticed. Both rounds share the folder.
        EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System).isEmpty())
            << QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).join(' ').toStdString();
    }
}

// CP932 "日本語" and a half-width katakana line, as a Japanese Windows editor saves them.
const QByteArray Cp932Ini = "Port=8080\r\nUser=\x93\xfa\x96\x7b\x8c\xea\r\nMemo=\xdb\xb8\xde\xb2\xdd\r\n";

TEST(PlatformFiles, ASettingsFileThatIsNotUtf8ComesBackByteForByte)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("sorvel.ini");
    {
        // The inner block closes the file, so its bytes are written out before LoadSettings reads
        // them.
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(Cp932Ini);
    }
    TSettingsList settings;
    LoadSettings(settings, path);
    SaveSettings(settings, path);
    // The User value starts with 0x93, which can't begin a UTF-8 character, so the text is not
    // valid UTF-8. Saving unchanged settings must restore those bytes and the CRLF line ends.
    EXPECT_EQ(readFile(path), Cp932Ini);
}

TEST(PlatformFiles, TheUsersOwnSettingsFolderWinsOverTheXdgRule)
{
    // Filled in by hand instead of probed, so the Windows paths are checked on Linux as well.
    TSettingsPlace place;
    place.exeDir = QStringLiteral("C:/Program Files/Sorvel");
    place.installed = true;
    // Writable, yet the settings still don't go beside the program, because the copy is marked as
    // installed.
    place.dirWritable = true;
    place.home = QStringLiteral("C:/Users/me");
    place.userFolder = QStringLiteral("C:/Users/me/AppData/Roaming/Sorvel");
    const TSettingsLocation where = ChooseSettingsLocation(place);
    EXPECT_FALSE(where.besideProgram);
    EXPECT_EQ(where.iniPath, QStringLiteral("C:/Users/me/AppData/Roaming/Sorvel/sorvel.ini"));
    // With no user folder given, the choice falls back to .config/sorvel under the home folder.
    place.userFolder.clear();
    EXPECT_EQ(ChooseSettingsLocation(place).iniPath, QStringLiteral("C:/Users/me/.config/sorvel/sorvel.ini"));
}

TEST(PlatformFiles, TheProgramsFolderIsWhereTheTestRuns)
{
    const QString dir = sorvel::platform::ExecutableDir();
    EXPECT_TRUE(QFileInfo(dir).isDir()) << dir.toStdString();
    EXPECT_TRUE(IsWritable(dir));
    // A path that doesn't exist counts as not writable, even though the folder around it is.
    EXPECT_FALSE(IsWritable(dir + "/no-such-file"));
}

} // namespace
