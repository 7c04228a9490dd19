// The program on a desktop: the login start item and its entry, the help page of an
// installed copy.

#include "shellfixture.h"

#include "autostart.h"
#include "platform.h"

#include <QMenu>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

using namespace sorvel::platform;

using namespace sorvel::shell;

namespace {

struct ExecCase
{
    const char *name;
    QString program;
    QString exec; // the Exec value as written in the file
};

void PrintTo(const ExecCase &c, std::ostream *os)
{
    *os << c.name;
}

class DesktopExec : public ::testing::TestWithParam<ExecCase>
{
};

TEST_P(DesktopExec, QuotesAndEscapes)
{
    EXPECT_EQ(DesktopExecArgument(GetParam().program), GetParam().exec);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DesktopExec,
    ::testing::Values(ExecCase{"Plain", "/usr/bin/sorvel", "\"/usr/bin/sorvel\""},
                      ExecCase{"Space", "/opt/my apps/sorvel", "\"/opt/my apps/sorvel\""},
                      ExecCase{"DoubleQuote", "/opt/a\"b/sorvel", "\"/opt/a\\\\\"b/sorvel\""},
                      ExecCase{"Backslash", "/opt/a\\b/sorvel", "\"/opt/a\\\\\\\\b/sorvel\""},
                      ExecCase{"DollarAndBacktick", "/opt/$x`y/sorvel", "\"/opt/\\\\$x\\\\`y/sorvel\""},
                      ExecCase{"Percent", "/opt/100%/sorvel", "\"/opt/100%%/sorvel\""},
                      ExecCase{"FieldCodeLookalike", "/opt/%f/sorvel", "\"/opt/%%f/sorvel\""},
                      ExecCase{"Newline", "/opt/a\nb/sorvel", "\"/opt/a\\nb/sorvel\""},
                      ExecCase{"NonAscii", "/opt/ｿﾙｳﾞｪﾙ/sorvel", "\"/opt/ｿﾙｳﾞｪﾙ/sorvel\""}),
    [](const ::testing::TestParamInfo<ExecCase> &info) { return std::string(info.param.name); });

struct EntryPathCase
{
    const char *name;
    QString xdg;
    QString home;
    QString path;
};

void PrintTo(const EntryPathCase &c, std::ostream *os)
{
    *os << c.name;
}

class AutostartPath : public ::testing::TestWithParam<EntryPathCase>
{
};

TEST_P(AutostartPath, FollowsTheConfigurationFolder)
{
    EXPECT_EQ(AutostartEntryPath(GetParam().xdg, GetParam().home), GetParam().path);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AutostartPath,
    ::testing::Values(EntryPathCase{"Set", "/x/conf", "/home/u", "/x/conf/autostart/sorvel.desktop"},
                      EntryPathCase{"Unset", "", "/home/u", "/home/u/.config/autostart/sorvel.desktop"},
                      EntryPathCase{"Relative", "conf", "/home/u", "/home/u/.config/autostart/sorvel.desktop"},
                      EntryPathCase{"TrailingSlash", "/x/conf/", "/home/u", "/x/conf/autostart/sorvel.desktop"}),
    [](const ::testing::TestParamInfo<EntryPathCase> &info) { return std::string(info.param.name); });

class Desktop : public ShellFixture
{
protected:
    void SetUp() override
    {
        ShellFixture::SetUp();
        writeUsualIni();
    }

    TFrmSorvel &makeWithEntry()
    {
        TShellHooks h = hooks();
        h.autostartEntry = entry();
        h.program = "/opt/some where/sorvel";
        form = std::make_unique<TFrmSorvel>(std::move(h));
        return *form;
    }

    QString entry() const { return dir.filePath("config/autostart/sorvel.desktop"); }
};

TEST_F(Desktop, LoginStartItemWritesAndRemovesTheEntry)
{
    TFrmSorvel &w = makeWithEntry();
    // One action in both menus, right after the settings item.
    EXPECT_EQ(w.popAutostart, w.mnAutostart);
    EXPECT_EQ(w.PopupMenu1->actions().indexOf(w.popAutostart), w.PopupMenu1->actions().indexOf(w.popSetting) + 1);
    EXPECT_EQ(w.F1->actions().indexOf(w.mnAutostart), w.F1->actions().indexOf(w.S1) + 1);
    EXPECT_TRUE(w.mnAutostart->isCheckable());
    EXPECT_FALSE(w.mnAutostart->isChecked());

    // Clicked in either menu: on, off, on, off.
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        w.mnAutostart->trigger();
        const bool on = round % 2 == 0;
        EXPECT_EQ(QFileInfo::exists(entry()), on);
        EXPECT_EQ(w.mnAutostart->isChecked(), on);
        if (on) {
            QFile f(entry());
            ASSERT_TRUE(f.open(QIODevice::ReadOnly));
            EXPECT_EQ(f.readAll(), AutostartEntry("/opt/some where/sorvel"));
        }
    }
    EXPECT_TRUE(boxes.empty());
}

TEST_F(Desktop, CheckMarkFollowsTheFileWhenAMenuOpens)
{
    TFrmSorvel &w = makeWithEntry();
    ASSERT_TRUE(QDir().mkpath(QFileInfo(entry()).path()));
    QFile f(entry());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    for (QMenu *menu : {w.PopupMenu1, w.F1}) {
        w.mnAutostart->setChecked(false);
        emit menu->aboutToShow();
        EXPECT_TRUE(w.mnAutostart->isChecked()) << menu->objectName().toStdString();
    }
    ASSERT_TRUE(QFile::remove(entry()));
    emit w.F1->aboutToShow();
    EXPECT_FALSE(w.mnAutostart->isChecked());
}

TEST_F(Desktop, LoginStartEntryThatCannotBeWrittenSaysSo)
{
    // The autostart folder is a file: nothing can be made in it.
    ASSERT_TRUE(QDir().mkpath(dir.filePath("config")));
    QFile blocker(dir.filePath("config/autostart"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    TFrmSorvel &w = makeWithEntry();
    w.mnAutostart->trigger();
    EXPECT_FALSE(w.mnAutostart->isChecked());
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(boxes[0].text.contains("autostart")) << boxes[0].text.toStdString();
    EXPECT_EQ(boxes[0].icon, QMessageBox::Critical);
}

TEST_F(Desktop, EntryPassesTheDesktopFileValidator)
{
    const QString validator = QStandardPaths::findExecutable("desktop-file-validate");
    if (validator.isEmpty())
        GTEST_SKIP() << "desktop-file-validate is not installed";
    QString error;
    ASSERT_TRUE(SetAutostart(true, entry(), "/opt/a \"b\" $c/100%/sorvel", error)) << error.toStdString();
    QProcess p;
    p.start(validator, {entry()});
    ASSERT_TRUE(p.waitForFinished(20000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAll().toStdString();
}

TEST_F(Desktop, InstalledCopyFindsTheHelpPageInItsDocumentation)
{
    // bin/sorvel with share/doc/sorvel/readme.html beside bin.
    ASSERT_TRUE(QDir().mkpath(dir.filePath("bin")));
    ASSERT_TRUE(QDir().mkpath(dir.filePath("share/doc/sorvel")));
    QFile::rename(iniPath(), dir.filePath("bin/sorvel.ini"));
    QFile page(dir.filePath("share/doc/sorvel/readme.html"));
    ASSERT_TRUE(page.open(QIODevice::WriteOnly));
    page.close();
    TShellHooks h = hooks();
    h.appDir = dir.filePath("bin");
    form = std::make_unique<TFrmSorvel>(std::move(h));
    form->mnHelpClick();
    form->mnHPClick();
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0], QUrl::fromLocalFile(dir.filePath("share/doc/sorvel/readme.html")));
    EXPECT_EQ(opened[1], HomePageUrl());

    // One beside the program comes first.
    QFile beside(dir.filePath("bin/readme.html"));
    ASSERT_TRUE(beside.open(QIODevice::WriteOnly));
    beside.close();
    form->mnHelpClick();
    ASSERT_EQ(opened.size(), 3u);
    EXPECT_EQ(opened[2], QUrl::fromLocalFile(dir.filePath("bin/readme.html")));
}

} // namespace

// The entry as the desktop reads it: GLib's parser (gio launch) must load it and start the
// very program it names, whatever the path holds; a path that no Exec line can name is
// refused with a message and no entry is written.
TEST(DesktopEntryForGLib, LoadsAndStartsTheProgramItNames)
{
    if (QStandardPaths::findExecutable("gio").isEmpty())
        GTEST_SKIP() << "gio not installed";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString marker = dir.filePath("started");
    const QStringList folders = {"plain",      "100%",       "%f field",      "a b  c",  "quo\"te's",
                                 "$HOME`x`\\", "ｿﾙｳﾞｪﾙ é", "%%u and %", "semi;colon=x"};
    int n = 0;
    for (const QString &folder : folders) {
        SCOPED_TRACE(folder.toStdString());
        const QString program = dir.filePath(folder + "/sorvel");
        ASSERT_TRUE(QDir().mkpath(QFileInfo(program).path()));
        {
            QFile f(program);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("#!/bin/sh\nprintf '%s' \"$0\" > '" + QFile::encodeName(marker) + "'\n");
        }
        ASSERT_TRUE(QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        const QString entry = dir.filePath("autostart" + QString::number(++n) + "/sorvel.desktop");
        QString error;
        ASSERT_TRUE(sorvel::platform::SetLoginStart(true, entry, program, error)) << error.toStdString();
        QFile::remove(marker);
        QProcess gio;
        gio.start("gio", {"launch", entry});
        ASSERT_TRUE(gio.waitForFinished(20000));
        EXPECT_EQ(gio.exitCode(), 0) << gio.readAllStandardError().toStdString();
        EXPECT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(marker); }, 10000)) << "not started";
        QFile m(marker);
        if (m.open(QIODevice::ReadOnly)) {
            EXPECT_EQ(QFile::decodeName(m.readAll()), program);
        }
    }
    for (const QString &bad : {dir.filePath("new\nline/sorvel"), dir.filePath("tab\there/sorvel")}) {
        SCOPED_TRACE(bad.toStdString());
        const QString entry = dir.filePath("refused/sorvel.desktop");
        QString error;
        EXPECT_FALSE(sorvel::platform::SetLoginStart(true, entry, bad, error));
        EXPECT_TRUE(error.contains("Exec")) << error.toStdString();
        EXPECT_FALSE(QFileInfo::exists(entry));
    }
}
