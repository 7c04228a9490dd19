// The relay check from the menus, and the relay URL items of URLs that cool down.

#include "shellfixture.h"

#include "browser.h"
#include "engineharness.h"
#include "peers.h"

#include <QMenu>
#include <QTest>

using namespace sorvel::proxy;
using namespace sorvel::shell;

namespace {

class RelayCheckMenu : public ShellFixture
{
protected:
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point(std::chrono::hours(1));

    TFrmSorvel &makeWithClock()
    {
        TShellHooks h = hooks();
        h.relayClock = [this] { return now; };
        return make(h);
    }
};

} // namespace

TEST_F(RelayCheckMenu, OneCommandInBothMenusAfterTheRelayUrlSubmenu)
{
    writeUsualIni();
    TFrmSorvel &w = make();
    const QList<QAction *> popup = w.PopupMenu1->actions();
    const QList<QAction *> file = w.F1->actions();
    const qsizetype inPopup = popup.indexOf(w.popRelayUrl->menuAction());
    const qsizetype inFile = file.indexOf(w.mnRelayUrl->menuAction());
    ASSERT_GE(inPopup, 0);
    ASSERT_GE(inFile, 0);
    ASSERT_LT(inPopup + 1, popup.size());
    ASSERT_LT(inFile + 1, file.size());
    EXPECT_EQ(popup[inPopup + 1], w.popCheckRelay);
    EXPECT_EQ(file[inFile + 1], w.mnCheckRelay);
    EXPECT_EQ(w.popCheckRelay, w.mnCheckRelay);
    EXPECT_EQ(w.mnCheckRelay->text(), QStringLiteral("中継URLの確認(&T)"));
}

TEST_F(RelayCheckMenu, RunsWithoutBlockingAndShowsOneLinePerUrl)
{
    auto relay = StandaloneRelayProcess::start(QByteArray("AllowPrivateTargets=1\r\n"));
    ASSERT_TRUE(relay);
    RefusingPort refusing;
    const QByteArray closed = "http://127.0.0.1:" + QByteArray::number(refusing.port()) + "/rel.cgi";
    const QByteArray withCredentials =
        "http://someone:hunter2@127.0.0.1:" + QByteArray::number(relay->port()) + "/rel.cgi";
    writeUsualIni({"RelayUrl=" + withCredentials + "|" + closed});
    TFrmSorvel &w = make();

    w.mnCheckRelay->trigger();
    // The command returns at once; the probes run in the event loop, the item rests meanwhile.
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(w.relayCheckRunning());
    EXPECT_FALSE(w.popCheckRelay->isEnabled());
    w.popCheckRelay->trigger(); // ignored while the check runs
    ASSERT_TRUE(QTest::qWaitFor([&] { return !boxes.empty(); }, 20000));
    QTest::qWait(50);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, QStringLiteral("Sorvel"));
    EXPECT_EQ(boxes[0].icon, QMessageBox::Information);
    const QStringList lines = boxes[0].text.split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 2) << boxes[0].text.toStdString();
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("1 ") + QString::fromUtf8(relay->url()) + QStringLiteral(" 正常 ")))
        << lines[0].toStdString();
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral("ms")));
    EXPECT_EQ(lines[1], QStringLiteral("2 ") + QString::fromUtf8(closed) + QStringLiteral(" 接続できません -"));
    EXPECT_FALSE(boxes[0].text.contains(QStringLiteral("hunter2")));
    EXPECT_TRUE(w.popCheckRelay->isEnabled());
    EXPECT_FALSE(w.relayCheckRunning());

    // Again, from the other menu's item (the same command).
    w.popCheckRelay->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return boxes.size() == 2; }, 20000));
    EXPECT_EQ(boxes[1].text.split(QLatin1Char('\n')).size(), 2);
}

TEST_F(RelayCheckMenu, CoolingUrlsSaySoInBothSubmenusWhileTheyCool)
{
    const QStringList urls{"http://127.0.0.1:1/a.cgi", "http://127.0.0.1:1/b.cgi", "http://127.0.0.1:1/c.cgi"};
    writeUsualIni({"RelayUrl=" + urls.join('|').toUtf8(), "RelayUrlNum=2"});
    TFrmSorvel &w = makeWithClock();
    auto captions = [&] {
        QStringList out;
        for (const QAction *a : w.relayUrlItems())
            out << a->text();
        return out;
    };
    EXPECT_EQ(captions(), urls);

    w.relayHealth().report(1, relayhealth::Effect::Cool);
    w.relayHealth().report(2, relayhealth::Effect::Retry);
    // The change reaches the captions through the event loop (it may come from any thread).
    ASSERT_TRUE(QTest::qWaitFor([&] { return captions() != urls; }, 5000));
    EXPECT_EQ(captions(), (QStringList{urls[0], urls[1] + " (休止中)", urls[2] + " (休止中)"}));
    // The items are shared by both submenus; the check mark stays where it was.
    EXPECT_EQ(w.mnRelayUrl->actions(), w.popRelayUrl->actions());
    EXPECT_TRUE(w.relayUrlItems()[1]->isChecked());

    // A success ends one cool-down at once; the other ends with its time.
    w.relayHealth().report(2, relayhealth::Effect::Success);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !captions()[2].contains("休止中"); }, 5000));
    EXPECT_EQ(captions(), (QStringList{urls[0], urls[1] + " (休止中)", urls[2]}));
    now += std::chrono::seconds(30);
    // Opening a submenu brings the captions up to date.
    emit w.popRelayUrl->aboutToShow();
    EXPECT_EQ(captions(), urls);
    EXPECT_TRUE(w.relayUrlItems()[1]->isChecked());
}

TEST_F(RelayCheckMenu, ANewListKeepsOnlyTheStateOfUnchangedUrls)
{
    writeUsualIni({"RelayUrl=http://127.0.0.1:1/a.cgi|http://127.0.0.1:1/b.cgi"});
    TFrmSorvel &w = makeWithClock();
    w.relayHealth().report(0, relayhealth::Effect::Cool);
    w.relayHealth().report(1, relayhealth::Effect::Cool);
    w.RelayUrlList() = QByteArrayList{"http://127.0.0.1:1/a.cgi", "http://127.0.0.1:1/x.cgi"};
    w.BuildRelayMenus();
    EXPECT_EQ(w.relayUrlItems()[0]->text(), QStringLiteral("http://127.0.0.1:1/a.cgi (休止中)"));
    EXPECT_EQ(w.relayUrlItems()[1]->text(), QStringLiteral("http://127.0.0.1:1/x.cgi"));
}

TEST_F(RelayCheckMenu, ARelayThatFailsOverCoolsInTheCaptions)
{
    auto working = RelayStub::answering("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
    RefusingPort refusing;
    const QByteArray dead = "http://127.0.0.1:" + QByteArray::number(refusing.port()) + "/rel.cgi";
    writeUsualIni({"RelayUrl=" + dead + "|" + working->url()});
    TFrmSorvel &w = makeWithClock();
    // The first draw (16838) is even: the dead relay, then the working one.
    const BrowserResult r = browse(port, "GET http://origin.test/a HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(r.received.endsWith("\r\n\r\nok")) << r.received.constData();
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.relayUrlItems()[0]->text().endsWith(" (休止中)"); }, 5000));
    EXPECT_EQ(w.relayUrlItems()[1]->text(), QString::fromUtf8(working->url()));
    EXPECT_TRUE(w.mnRandom->isChecked());
    // The request's lines reach the log once it has ended, after the browser's answer.
    ASSERT_TRUE(QTest::qWaitFor([&] { return logLines().contains("GET 1:Crypt(2) http://origin.test/a"); }, 5000));
    const QStringList log = logLines();
    EXPECT_TRUE(log.contains("GET 1:Crypt(1) http://origin.test/a"));
    EXPECT_TRUE(log.contains("RESP 1:Err 404 can't connect: Connection refused (Error #111)"));
    EXPECT_TRUE(log.contains("GET 1:Crypt(2) http://origin.test/a"));
    now += std::chrono::seconds(30);
    emit w.mnRelayUrl->aboutToShow();
    EXPECT_EQ(w.relayUrlItems()[0]->text(), QString::fromUtf8(dead));
}
