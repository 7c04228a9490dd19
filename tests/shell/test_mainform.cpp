// The main window: log view, close and quit, the commands of both menus, the tray icon.

#include "shellfixture.h"

#include "rawhttpclient.h"
#include "sorvelengine.h"
#include "stuborigin.h"

#include <QCheckBox>
#include <QFileInfo>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QRegularExpression>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>

using namespace sorvel::settings;
using namespace sorvel::shell;

namespace {

class MainForm : public ShellFixture
{
protected:
    void SetUp() override
    {
        ShellFixture::SetUp();
        writeUsualIni();
    }

    void showAndWait(TFrmSorvel &w)
    {
        w.popWindowClick();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    }

    static QStringList captions(const QMenu *menu)
    {
        QStringList out;
        for (const QAction *a : menu->actions())
            out << (a->isSeparator() ? QStringLiteral("-") : a->text());
        return out;
    }
};

TEST_F(MainForm, MenusCarryTheirItemsInOrder)
{
    TFrmSorvel &w = make();

    EXPECT_EQ(captions(w.PopupMenu1),
              (QStringList{"ｳｨﾝﾄﾞｳ表示(&V)", "-", "暗号化無効(&M)", "設定(&S)", "ﾛｸﾞｲﾝ時に起動(&L)", "中継URL",
                           "中継URLの確認(&T)", "-", "ﾍﾙﾌﾟ(&H)", "ﾎｰﾑﾍﾟｰｼﾞ(&P)", "ﾊﾞｰｼﾞｮﾝ(&A)", "-", "終了(&Q)"}));
    EXPECT_EQ(captions(w.MainMenu1->findChild<QMenu *>("F1")),
              (QStringList{"暗号化無効(&M)", "設定(&S)", "ﾛｸﾞｲﾝ時に起動(&L)", "中継URL", "中継URLの確認(&T)", "-",
                           "終了(&Q)"}));
    EXPECT_EQ(captions(w.H1), (QStringList{"ﾍﾙﾌﾟ(&H)", "ﾎｰﾑﾍﾟｰｼﾞ(&P)", "ﾊﾞｰｼﾞｮﾝ(&A)"}));
    EXPECT_EQ(w.MainMenu1->actions().at(0)->text(), "ﾌｧｲﾙ(&F)");
    EXPECT_EQ(w.MainMenu1->actions().at(1)->text(), "ﾍﾙﾌﾟ(&H)");
    EXPECT_EQ(w.popRelayUrl->actions().at(0)->text(), "ﾗﾝﾀﾞﾑ(&R)");
    EXPECT_EQ(w.mnRelayUrl->actions().at(0)->text(), "ﾗﾝﾀﾞﾑ(&R)");
    EXPECT_EQ(w.trayIcon()->contextMenu(), w.PopupMenu1);

    // F1 on the main menu's help item is the only shortcut.
    const QList<QAction *> all = w.findChildren<QAction *>();
    for (const QAction *a : all)
        EXPECT_EQ(a->shortcut(), a == w.mnHelp ? QKeySequence(Qt::Key_F1) : QKeySequence()) << a->text().toStdString();
    // The settings commands wait for the dialog.
    EXPECT_TRUE(w.S1->isEnabled());
    EXPECT_TRUE(w.popSetting->isEnabled());

    showAndWait(w);
    EXPECT_EQ(w.windowTitle(), "Sorvel");
    EXPECT_EQ(w.size(), QSize(437, 232));
    EXPECT_EQ(w.minimumSize(), QSize(308, 133));
    EXPECT_EQ(w.Panel1->height(), 18);
    EXPECT_TRUE(w.chkViewLog->isChecked());
    EXPECT_FALSE(w.Memo1->isReadOnly());
    EXPECT_EQ(w.Memo1->lineWrapMode(), QPlainTextEdit::NoWrap);
}

TEST_F(MainForm, BypassIsOneSwitchInBothMenus)
{
    TFrmSorvel &w = make();
    QAction *inPopup = w.PopupMenu1->actions().at(2);
    QAction *inMainMenu = w.F1->actions().at(0);
    ASSERT_EQ(inPopup->text(), "暗号化無効(&M)");
    EXPECT_FALSE(w.Bypass());

    inPopup->trigger();
    EXPECT_TRUE(w.Bypass());
    EXPECT_TRUE(inMainMenu->isChecked());

    inMainMenu->trigger();
    EXPECT_FALSE(w.Bypass());
    EXPECT_FALSE(inPopup->isChecked());

    w.popBypassClick();
    EXPECT_TRUE(w.Bypass());
    EXPECT_TRUE(inMainMenu->isChecked() && inPopup->isChecked());
}

TEST_F(MainForm, LogShowsLinesOnlyWhileTicked)
{
    TFrmSorvel &w = make();
    showAndWait(w);
    const QString start = "Start service(Port=0, BoundPort=" + QString::number(port) + ")";

    w.AddLog("GET 1 http://a/");
    w.AddLog("RESP 1 200 OK ｱｲｳ");
    EXPECT_EQ(logLines(), (QStringList{start, "GET 1 http://a/", "RESP 1 200 OK ｱｲｳ"}));

    w.chkViewLog->setChecked(false);
    w.AddLog("GET 2 http://b/");
    EXPECT_EQ(logLines().size(), 3) << "an unticked box drops lines and keeps the old ones";

    QTest::mouseClick(w.chkViewLog, Qt::LeftButton, {}, QPoint(6, w.chkViewLog->height() / 2));
    ASSERT_TRUE(w.chkViewLog->isChecked());
    w.AddLog("GET 3 http://c/");
    EXPECT_EQ(logLines(), (QStringList{start, "GET 1 http://a/", "RESP 1 200 OK ｱｲｳ", "GET 3 http://c/"}));

    // Shown, the lines arrive by themselves shortly.
    w.AddLog("GET 4 http://d/");
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.Memo1->toPlainText().endsWith("GET 4 http://d/"); }));
}

TEST_F(MainForm, ClosingHidesAndKeepsServingLinesStillCollected)
{
    TFrmSorvel &w = make();
    showAndWait(w);

    EXPECT_FALSE(w.close()) << "the close is refused: the window only hides";
    EXPECT_FALSE(w.isVisible());
    EXPECT_TRUE(accepts(port));
    EXPECT_EQ(quits, 0);
    const QByteArray before = readIni();

    for (int i = 0; i < 1000; ++i)
        w.AddLog("GET " + QByteArray::number(i) + " http://hidden/");
    EXPECT_EQ(w.Memo1->blockCount(), 1) << "a hidden window takes no lines into Memo1";

    showAndWait(w);
    EXPECT_EQ(w.Memo1->blockCount(), 1001);
    EXPECT_TRUE(w.Memo1->toPlainText().endsWith("GET 999 http://hidden/"));
    EXPECT_EQ(readIni(), before);
}

TEST_F(MainForm, MinimisingHides)
{
    TFrmSorvel &w = make();
    showAndWait(w);
    w.showMinimized();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !w.isVisible(); }));
    w.popWindowClick();
    EXPECT_TRUE(w.isVisible());
    EXPECT_FALSE(w.isMinimized());
}

TEST_F(MainForm, TrayLeftButtonShowsTheWindowOtherActivationsDoNothing)
{
    TFrmSorvel &w = make();
    for (auto reason : {QSystemTrayIcon::Context, QSystemTrayIcon::DoubleClick, QSystemTrayIcon::MiddleClick,
                        QSystemTrayIcon::Unknown}) {
        emit w.trayIcon()->activated(reason);
        EXPECT_FALSE(w.isVisible()) << int(reason);
    }
    emit w.trayIcon()->activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(w.isVisible());
}

TEST_F(MainForm, WithoutNotificationAreaTheWindowShowsAndClosingMinimises)
{
    notificationArea = false;
    TFrmSorvel &w = make();
    EXPECT_TRUE(w.isVisible());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));

    w.close();
    EXPECT_TRUE(w.isVisible());
    EXPECT_TRUE(w.isMinimized());
    QTest::qWait(20);
    EXPECT_TRUE(w.isVisible()) << "minimised, not hidden: the menus stay within reach";
    EXPECT_EQ(quits, 0);
}

TEST_F(MainForm, QuitStopsTheServiceAndWritesTheFileEvenUnchanged)
{
    writeIni({"Port=0", "no equals sign", "",
              "port=1", QByteArray("RandKey=") + DefaultRandKey});
    TFrmSorvel &w = make();
    QFile::remove(iniPath());

    w.Q1->trigger();

    EXPECT_EQ(quits, 1);
    EXPECT_TRUE(w.quitting());
    EXPECT_EQ(readIni(), QByteArray("Port=0\r\nno equals sign\r\n\r\nport=1\r\nRandKey=")
                             + DefaultRandKey + "\r\n");
    EXPECT_EQ(logLines().last(), "Stop service");
    EXPECT_FALSE(accepts(port));
    EXPECT_TRUE(boxes.empty());
}

TEST_F(MainForm, FailedSaveShowsTheErrorAndAQuitLaterTriesAgain)
{
    TFrmSorvel &w = make();
    w.popRelayUrlClick(w.relayUrlItems().at(0));
    // A directory where the file belongs makes the save fail.
    ASSERT_TRUE(QFile::remove(iniPath()));
    ASSERT_TRUE(QDir(dir.path()).mkdir("sorvel.ini"));

    w.popQuit->trigger();

    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "sorvel");
    EXPECT_EQ(boxes[0].icon, QMessageBox::Critical);
    EXPECT_FALSE(boxes[0].text.isEmpty());
    EXPECT_EQ(quits, 0) << "the application keeps running";
    EXPECT_FALSE(accepts(port)) << "the service stopped before the save";
    EXPECT_EQ(w.Settings().value("RelayUrlNum"), "1");

    ASSERT_TRUE(QDir(dir.path()).rmdir("sorvel.ini"));
    w.popQuitClick();
    EXPECT_EQ(quits, 1);
    EXPECT_TRUE(readIni().contains("RelayUrlNum=1\r\n"));
}

TEST_F(MainForm, VersionBox)
{
    TFrmSorvel &w = make();
    w.mnVersion->trigger();
    w.popVersion->trigger();
    ASSERT_EQ(boxes.size(), 2u);
    for (const RecordedBox &b : boxes) {
        EXPECT_TRUE(QRegularExpression("^Sorvel Version \\d+\\.\\d+\\.\\d+$").match(b.text).hasMatch()) << b.text.toStdString();
        EXPECT_EQ(b.caption, "Sorvel");
        EXPECT_EQ(b.icon, QMessageBox::Information);
    }
}

TEST_F(MainForm, HelpAndHomePageNeedTheHelpFileBesideTheProgram)
{
    TFrmSorvel &w = make();
    for (QAction *a : {w.mnHelp, w.popHelp, w.mnHP, w.popHP})
        a->trigger();
    EXPECT_TRUE(opened.empty());

    // A directory of that name is not the help page either.
    ASSERT_TRUE(QDir(dir.path()).mkdir("readme.html"));
    w.mnHelpClick();
    EXPECT_TRUE(opened.empty());
    ASSERT_TRUE(QDir(dir.path()).rmdir("readme.html"));

    QFile readme(dir.filePath("readme.html"));
    ASSERT_TRUE(readme.open(QIODevice::WriteOnly));
    readme.close();
    for (QAction *a : {w.mnHelp, w.popHelp, w.mnHP, w.popHP})
        a->trigger();
    const QUrl help = QUrl::fromLocalFile(dir.filePath("readme.html"));
    ASSERT_EQ(opened.size(), 4u);
    EXPECT_EQ(opened[0], help);
    EXPECT_EQ(opened[1], help);
    EXPECT_EQ(opened[2], HomePageUrl());
    EXPECT_EQ(opened[3], HomePageUrl());
    EXPECT_TRUE(HomePageUrl().scheme().startsWith("http"));
    EXPECT_TRUE(boxes.empty());
}

TEST_F(MainForm, KilledFromOutsideStopsWithoutSaving)
{
    TFrmSorvel &w = make();
    w.popRelayUrlClick(w.relayUrlItems().at(0));
    const QByteArray before = readIni();

    w.TerminateBySignal();

    EXPECT_EQ(quits, 1);
    EXPECT_FALSE(accepts(port));
    EXPECT_EQ(logLines().last(), "Stop service");
    EXPECT_EQ(readIni(), before);
}

// Quitting, by the command or by a signal, with a fetch pending: the service stops first
// (its line, and the browser's connection is aborted without an answer), then the fetch
// ends with its own line.
TEST_F(MainForm, QuitAndSignalWithAFetchPendingStopTheServiceFirst)
{
    StubOrigin silent([](const QByteArray &) { return StubReply{{}, true, false, true}; });
    for (bool bySignal : {false, true}) {
        SCOPED_TRACE(bySignal ? "signal" : "quit");
        writeUsualIni();
        TFrmSorvel &w = make();
        RawHttpClient browser(port);
        ASSERT_TRUE(browser.send("GET " + silent.url("/slow.gif") + " HTTP/1.0\r\n\r\n"));
        ASSERT_TRUE(spinUntil([&] { return w.engine().pendingFetches() == 1; }));

        bySignal ? w.TerminateBySignal() : w.popQuitClick();

        const QStringList lines = logLines();
        const qsizetype stop = lines.indexOf("Stop service");
        const qsizetype ended = lines.indexOf("RESP 1:Err 404 Connection aborted on request");
        ASSERT_GE(stop, 0) << lines.join('\n').toStdString();
        EXPECT_GT(ended, stop) << lines.join('\n').toStdString();
        EXPECT_EQ(lines.count("RESP 1:Err 404 Connection aborted on request"), 1);
        EXPECT_TRUE(browser.readToEnd());
        EXPECT_TRUE(browser.received().isEmpty()) << browser.received().constData();
        form.reset();
    }
    silent.releaseHanging();
}

} // namespace

namespace {

// With the real end of the event loop: the loop must end even while the window is shown
// (which refuses a plain close), and the quit path must stop and save exactly once.
TEST_F(MainForm, EventLoopEndsOnceForQuitAndForASignal)
{
    for (bool bySignal : {false, true}) {
        SCOPED_TRACE(bySignal ? "signal" : "quit");
        notificationArea = false; // the window is shown
        TShellHooks h = hooks();
        h.quit = nullptr;
        form = std::make_unique<TFrmSorvel>(h);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
        QFile::remove(iniPath());

        QTimer::singleShot(0, form.get(), [&] { bySignal ? form->TerminateBySignal() : form->popQuitClick(); });
        QTimer safety;
        safety.setSingleShot(true);
        QObject::connect(&safety, &QTimer::timeout, [] { QCoreApplication::exit(1); });
        safety.start(10000);
        EXPECT_EQ(QCoreApplication::exec(), 0);

        EXPECT_EQ(logLines().count("Stop service"), 1);
        EXPECT_EQ(QFileInfo::exists(iniPath()), !bySignal);
        form.reset();
        writeUsualIni();
    }
}

} // namespace
