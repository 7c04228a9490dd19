// Where sorvel.ini lives: the decision as a table, then the folder it makes.

#include "settingslocation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace sorvel::settings;

namespace {

struct LocationCase
{
    const char *name;
    bool iniExists;
    bool iniWritable;
    bool dirWritable;
    bool installed;
    QString xdg;
    QString iniPath;
    bool beside;
};

void PrintTo(const LocationCase &c, std::ostream *os)
{
    *os << c.name;
}

class SettingsLocationTable : public ::testing::TestWithParam<LocationCase>
{
};

TEST_P(SettingsLocationTable, Chooses)
{
    const LocationCase &c = GetParam();
    TSettingsPlace place;
    place.exeDir = "/opt/sorvel";
    place.iniExists = c.iniExists;
    place.iniWritable = c.iniWritable;
    place.dirWritable = c.dirWritable;
    place.installed = c.installed;
    place.xdgConfigHome = c.xdg;
    place.home = "/home/u";
    const TSettingsLocation l = ChooseSettingsLocation(place);
    EXPECT_EQ(l.iniPath, c.iniPath);
    EXPECT_EQ(l.besideProgram, c.beside);
    EXPECT_EQ(l.folder, QFileInfo(c.iniPath).path());
}

const QString kBeside = "/opt/sorvel/sorvel.ini";
const QString kHomeIni = "/home/u/.config/sorvel/sorvel.ini";
const QString kXdgIni = "/x/conf/sorvel/sorvel.ini";

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsLocationTable,
    ::testing::Values(
        // A portable copy: beside itself, whether the file is there yet or not.
        LocationCase{"PortableNew", false, false, true, false, "", kBeside, true},
        LocationCase{"PortableExisting", true, true, true, false, "", kBeside, true},
        // A writable file beside the program wins, installed or not.
        LocationCase{"InstalledWithWritableIni", true, true, false, true, "/x/conf", kBeside, true},
        // An installed copy, even where root could write.
        LocationCase{"InstalledRootCanWrite", false, false, true, true, "", kHomeIni, false},
        LocationCase{"InstalledXdg", false, false, false, true, "/x/conf", kXdgIni, false},
        LocationCase{"InstalledRelativeXdg", false, false, false, true, "x/conf", kHomeIni, false},
        // A file there that cannot be written, or a folder that takes no file.
        LocationCase{"ReadOnlyIni", true, false, true, false, "", kHomeIni, false},
        LocationCase{"ReadOnlyFolder", false, false, false, false, "/x/conf/", kXdgIni, false}),
    [](const ::testing::TestParamInfo<LocationCase> &info) { return std::string(info.param.name); });

TEST(SettingsLocation, ProbeSeesTheFolderAndTheMark)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(QDir().mkpath(dir.filePath("bin")));
    TSettingsPlace p = ProbeSettingsPlace(dir.filePath("bin"));
    EXPECT_FALSE(p.iniExists);
    EXPECT_TRUE(p.dirWritable);
    EXPECT_FALSE(p.installed);

    ASSERT_TRUE(QDir().mkpath(dir.filePath("share/sorvel")));
    QFile mark(dir.filePath("share/sorvel/installed"));
    ASSERT_TRUE(mark.open(QIODevice::WriteOnly));
    mark.close();
    QFile ini(dir.filePath("bin/sorvel.ini"));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.close();
    p = ProbeSettingsPlace(dir.filePath("bin"));
    EXPECT_TRUE(p.installed);
    EXPECT_TRUE(p.iniExists);
    EXPECT_TRUE(p.iniWritable);
}

TEST(SettingsLocation, UserFolderIsMadeForItsOwnerOnly)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    TSettingsPlace place;
    place.exeDir = "/nonexistent";
    place.installed = true;
    place.xdgConfigHome = dir.filePath("deep/conf");
    const TSettingsLocation l = ChooseSettingsLocation(place);
    QString error;
    ASSERT_TRUE(PrepareSettingsFolder(l, error)) << error.toStdString();
    struct stat st{};
    ASSERT_EQ(::stat(QFile::encodeName(l.folder).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // Made already: left as it is.
    ASSERT_TRUE(PrepareSettingsFolder(l, error));

    // A file where the folder should be.
    place.xdgConfigHome = dir.filePath("blocked");
    QFile blocker(dir.filePath("blocked"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_FALSE(PrepareSettingsFolder(ChooseSettingsLocation(place), error));
    EXPECT_FALSE(error.isEmpty());
}

} // namespace
