#include "cipher.h"
#include "messagebox.h"
#include "settingsstore.h"
#include "tfrmsorvelconf.h"
#include "ui_TFrmSorvelconf.h"

#include <QApplication>
#include <QTimer>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace sorvel::cipher;
using namespace sorvel::settings;
using namespace sorvel::shell;

namespace {

// Stands in for the main form: keeps the settings and records what the dialog asks of it.
class FakeHost : public ISettingsHost
{
public:
    TSettingsList &Settings() override { return settings; }
    QByteArrayList &RelayUrls() override { return relayUrls; }
    void BuildRelayMenus() override
    {
        calls.push_back("BuildRelayMenus");
        urlsAtBuild = relayUrls;
        settingsAtBuild = settings.lines();
    }
    void SetBasicAuthPassword(const QByteArray &p) override
    {
        calls.push_back("SetBasicAuthPassword:" + p.toStdString());
        password = p;
    }
    void StopService() override { calls.push_back("StopService"); }
    void StartService() override
    {
        calls.push_back("StartService");
        if (failStart)
            throw std::runtime_error("port in use");
    }

    TSettingsList settings;
    QByteArrayList relayUrls;
    std::vector<std::string> calls;
    QByteArray password = "unset";
    QByteArrayList urlsAtBuild;
    QByteArrayList settingsAtBuild;
    bool failStart = false;
};

struct Box
{
    QString text;
    QMessageBox::Icon icon;
};

class SettingsDialog : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ParseRandKey(DefaultRandKey);
        SetMessageBoxHook([this](const QString &text, QMessageBox::Icon icon) { boxes.push_back({text, icon}); });
        SetFirstRunDefaults(host.settings);
        SplitRelayUrls(host.relayUrls, host.settings.value(SettingKey::RelayUrl));
    }
    void TearDown() override { SetMessageBoxHook({}); }

    void showFilled()
    {
        dialog.Fill(host);
        dialog.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    }

    // Runs the whole sequence with `during` called once the modal loop is running. A guard
    // ends a loop that the code under test failed to end, so a fault cannot hang the suite.
    bool runWith(std::function<void()> during)
    {
        bool guardFired = false;
        QTimer::singleShot(0, &dialog, [&] { during(); });
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, &dialog, [&] {
            guardFired = true;
            dialog.done(QDialog::Rejected);
        });
        guard.start(20000);
        const bool confirmed = RunSettingsDialog(dialog, host);
        EXPECT_FALSE(guardFired) << "the dialog did not close";
        return confirmed;
    }

    Ui::TFrmSorvelconf &ui() { return *dialog.ui; }

    TFrmSorvelconf dialog;
    FakeHost host;
    std::vector<Box> boxes;
};

TEST_F(SettingsDialog, FirstRunShowsTheStartValues)
{
    showFilled();
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Sorvelの設定"));
    EXPECT_EQ(dialog.size(), QSize(337, 269));
    EXPECT_EQ(dialog.minimumSize(), dialog.maximumSize());
    EXPECT_FALSE(dialog.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));

    EXPECT_EQ(ui().EdtPort->text(), "8080");
    EXPECT_FALSE(ui().ChkProxy->isChecked());
    EXPECT_EQ(ui().EdtProxyServer->text(), "");
    EXPECT_EQ(ui().EdtProxyPort->text(), "");
    EXPECT_FALSE(ui().EdtProxyServer->isEnabled());
    EXPECT_FALSE(ui().EdtProxyPort->isEnabled());
    EXPECT_FALSE(ui().ChkKillUnsupport->isChecked());
    EXPECT_FALSE(ui().ChkHttpsRelay->isChecked());
    EXPECT_EQ(ui().ChkHttpsRelay->text(), QStringLiteral("HTTPS中継"));
    EXPECT_FALSE(ui().ChkReuseConnections->isChecked());
    EXPECT_EQ(ui().ChkReuseConnections->text(), QStringLiteral("接続を再利用"));
    // The same style as the boxes beside it.
    EXPECT_EQ(ui().ChkReuseConnections->font(), ui().ChkKillUnsupport->font());
    EXPECT_EQ(ui().ChkReuseConnections->styleSheet(), ui().ChkKillUnsupport->styleSheet());
    EXPECT_EQ(ui().MemRelayUrl->toPlainText(), "http://127.0.0.1:8081/rel.cgi\n");
    EXPECT_FALSE(ui().ChkBasicAuth->isChecked());
    EXPECT_EQ(ui().EdtUser->text(), "");
    EXPECT_EQ(ui().EdtPassword->text(), "");
    EXPECT_FALSE(ui().EdtUser->isEnabled());
    EXPECT_FALSE(ui().EdtPassword->isEnabled());

    // Neither button is a default one.
    EXPECT_FALSE(ui().Button1->isDefault() || ui().Button1->autoDefault());
    EXPECT_FALSE(ui().Button2->isDefault() || ui().Button2->autoDefault());
    // The password shows one "*" per character.
    ui().EdtPassword->setText(QStringLiteral("pä!"));
    EXPECT_EQ(ui().EdtPassword->displayText(), "***");
}

TEST_F(SettingsDialog, OpeningRefillsEveryControlFromTheSettings)
{
    // An earlier opening leaves edits behind; the next one replaces them all.
    showFilled();
    ui().EdtPort->setText("1");
    ui().ChkKillUnsupport->setChecked(true);
    ui().ChkHttpsRelay->setChecked(false);

    TSettingsList &s = host.settings;
    s.setValue("useproxy", "1");
    s.setValue(SettingKey::ProxyServer, "proxy.example");
    s.setValue(SettingKey::ProxyPort, "3128");
    s.setValue(SettingKey::KillUnsupport, " 1"); // only "1" is on
    s.setValue("httpsrelay", "1");
    s.setValue(SettingKey::BasicAuth, "1");
    s.setValue(SettingKey::User, "\xe5\xa4\xaa\xe9\x83\x8e");
    s.setValue(SettingKey::Password, MakeStoredPassword("p\xc3\xa4ss|~w"));
    // The memo shows the list in memory, not the stored text.
    host.relayUrls = {"http://127.0.0.1:1/a", "", "http://127.0.0.1:2/b"};

    dialog.Fill(host);
    EXPECT_EQ(ui().EdtPort->text(), "8080");
    EXPECT_TRUE(ui().ChkProxy->isChecked());
    EXPECT_EQ(ui().EdtProxyServer->text(), "proxy.example");
    EXPECT_EQ(ui().EdtProxyPort->text(), "3128");
    EXPECT_TRUE(ui().EdtProxyServer->isEnabled());
    EXPECT_TRUE(ui().EdtProxyPort->isEnabled());
    EXPECT_FALSE(ui().ChkKillUnsupport->isChecked());
    EXPECT_TRUE(ui().ChkHttpsRelay->isChecked());
    EXPECT_EQ(ui().MemRelayUrl->toPlainText(), "http://127.0.0.1:1/a\n\nhttp://127.0.0.1:2/b\n");
    EXPECT_TRUE(ui().ChkBasicAuth->isChecked());
    EXPECT_EQ(ui().EdtUser->text(), QStringLiteral("太郎"));
    EXPECT_EQ(ui().EdtPassword->text(), QStringLiteral("päss|~w"));
    EXPECT_TRUE(ui().EdtUser->isEnabled());
    EXPECT_TRUE(ui().EdtPassword->isEnabled());
}

TEST_F(SettingsDialog, OkChecksTheFieldsInOrder)
{
    struct Case
    {
        const char *name;
        QString port;
        bool proxy;
        QString server;
        QString proxyPort;
        QString memo;
        QString message; // empty: every check passes
        const char *focus;
    };
    const QString url = QStringLiteral("http://127.0.0.1:8081/rel.cgi\n");
    const QString noPort = QStringLiteral("動作ﾎﾟｰﾄを入力してください");
    const QString badPort = QStringLiteral("動作ﾎﾟｰﾄが数値ではありません");
    const QString noServer = QStringLiteral("ﾌﾟﾛｷｼｻｰﾊﾞｰを入力してください");
    const QString noProxyPort = QStringLiteral("ﾌﾟﾛｷｼﾎﾟｰﾄを入力してください");
    const QString badProxyPort = QStringLiteral("ﾌﾟﾛｷｼﾎﾟｰﾄが数値ではありません");
    const QString noMemo = QStringLiteral("中継URLを入力してください");
    const std::vector<Case> cases = {
        {"empty port", "", false, "", "", url, noPort, "EdtPort"},
        {"empty port is reported before an empty memo", "", false, "", "", "", noPort, "EdtPort"},
        {"port with letters", "80a", false, "", "", url, badPort, "EdtPort"},
        {"port of blanks", "   ", false, "", "", url, badPort, "EdtPort"},
        {"port with a trailing blank", "80 ", false, "", "", url, badPort, "EdtPort"},
        {"proxy without server", "8080", true, "", "3128", url, noServer, "EdtProxyServer"},
        {"proxy without port", "8080", true, "proxy", "", url, noProxyPort, "EdtProxyPort"},
        {"proxy port with letters", "8080", true, "proxy", "31x", url, badProxyPort, "EdtProxyPort"},
        {"empty memo", "8080", false, "", "", "", noMemo, "MemRelayUrl"},
        {"memo of line breaks only", "8080", false, "", "", "\n\n", "", nullptr},
        {"unticked proxy fields are not checked", "8080", false, "", "junk", url, "", nullptr},
        {"blank server is not empty", "8080", true, " ", " 8", url, "", nullptr},
        {"range is not checked", "99999", true, "proxy", "-1", url, "", nullptr},
        {"port zero and hex", "0", true, "proxy", "$1F", url, "", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        showFilled();
        ui().EdtPort->setText(c.port);
        ui().ChkProxy->setChecked(c.proxy);
        ui().EdtProxyServer->setText(c.server);
        ui().EdtProxyPort->setText(c.proxyPort);
        ui().MemRelayUrl->setPlainText(c.memo);
        dialog.UpdateProxyControls();
        ui().Button1->setFocus(); // a click on OK takes the focus
        boxes.clear();
        dialog.setResult(-1);

        ui().Button1->click();

        if (c.message.isEmpty()) {
            EXPECT_TRUE(boxes.empty()) << boxes.front().text.toStdString();
            EXPECT_EQ(dialog.result(), QDialog::Accepted);
            EXPECT_FALSE(dialog.isVisible());
        } else {
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0].text, c.message);
            EXPECT_EQ(boxes[0].icon, QMessageBox::Warning);
            EXPECT_TRUE(dialog.isVisible());
            EXPECT_EQ(dialog.result(), -1);
            ASSERT_NE(dialog.focusWidget(), nullptr);
            EXPECT_EQ(dialog.focusWidget()->objectName(), c.focus);
            // What the user typed stays.
            EXPECT_EQ(ui().EdtPort->text(), c.port);
            EXPECT_EQ(ui().MemRelayUrl->toPlainText(), c.memo);
        }
    }
}

TEST_F(SettingsDialog, ApplyWritesTheKeysAndRestartsInOrder)
{
    TSettingsList &s = host.settings;
    s.setLines(QByteArrayList({"; note", "", "Foo=bar", "user=old", "ProxyServer=old.example", "Password=xyz"})
               + s.lines());
    dialog.Fill(host);
    ui().EdtPort->setText("9000");
    ui().ChkProxy->setChecked(false);
    ui().EdtProxyServer->setText("");
    ui().EdtProxyPort->setText("3128");
    ui().ChkKillUnsupport->setChecked(true);
    ui().ChkHttpsRelay->setChecked(true);
    ui().MemRelayUrl->setPlainText("http://127.0.0.1:1/a\n\n  \nhttp://127.0.0.1:2/b\n");
    ui().ChkBasicAuth->setChecked(false);
    ui().EdtUser->setText("alice");
    ui().EdtPassword->setText(QStringLiteral("pw|ß"));

    dialog.Apply(host);

    const QByteArray joined = "http://127.0.0.1:1/a|  |http://127.0.0.1:2/b";
    const QByteArray stored = MakeStoredPassword("pw|\xc3\x9f");
    EXPECT_EQ(s.lines(), QByteArrayList({"; note", "", "Foo=bar", "User=alice", "Password=" + stored, "Port=9000",
                                         "RelayUrl=" + joined, QByteArray("RandKey=") + DefaultRandKey,
                                         "UseProxy=0", "ProxyPort=3128", "KillUnsupport=1", "HttpsRelay=1",
                                         "BasicAuth=0"}));
    EXPECT_EQ(ReadStoredPassword(s.value(SettingKey::Password)), "pw|\xc3\x9f");
    EXPECT_EQ(host.relayUrls, QByteArrayList({"http://127.0.0.1:1/a", "  ", "http://127.0.0.1:2/b"}));
    EXPECT_EQ(host.calls, std::vector<std::string>({"BuildRelayMenus", "SetBasicAuthPassword:pw|\xc3\x9f",
                                                    "StopService", "StartService"}));
    // The menus are rebuilt from the new list, before the authentication keys are written.
    EXPECT_EQ(host.urlsAtBuild, host.relayUrls);
    TSettingsList atBuild;
    atBuild.setLines(host.settingsAtBuild);
    EXPECT_EQ(atBuild.value(SettingKey::RelayUrl), joined);
    EXPECT_EQ(atBuild.value(SettingKey::BasicAuth), "");
    EXPECT_EQ(atBuild.value(SettingKey::User), "old");
}

// "ReuseConnections" is written once the box has been ticked; a file that never had it keeps
// the lines it had.
TEST_F(SettingsDialog, ReuseConnectionsBoxReadsAndWritesItsKey)
{
    dialog.Fill(host);
    EXPECT_FALSE(ui().ChkReuseConnections->isChecked());
    ui().ChkReuseConnections->setChecked(true);
    dialog.Apply(host);
    EXPECT_EQ(host.settings.value(SettingKey::ReuseConnections), "1");
    const QByteArrayList &lines = host.settings.lines();
    EXPECT_EQ(lines.indexOf("ReuseConnections=1"), lines.indexOf("HttpsRelay=0") + 1);

    dialog.Fill(host);
    EXPECT_TRUE(ui().ChkReuseConnections->isChecked());
    ui().ChkReuseConnections->setChecked(false);
    dialog.Apply(host);
    EXPECT_EQ(host.settings.value(SettingKey::ReuseConnections), "0");
    dialog.Fill(host);
    EXPECT_FALSE(ui().ChkReuseConnections->isChecked());
}

TEST_F(SettingsDialog, ApplyWithEmptyTextsRemovesTheirLines)
{
    // Unchanged first-run values still write the flags and restart the service.
    dialog.Fill(host);
    dialog.Apply(host);
    EXPECT_EQ(host.settings.lines(),
              QByteArrayList({"Port=8080", QByteArray("RelayUrl=") + DefaultRelayUrl,
                              QByteArray("RandKey=") + DefaultRandKey, "UseProxy=0", "KillUnsupport=0", "HttpsRelay=0",
                              "BasicAuth=0"}));
    EXPECT_EQ(host.password, "");
    EXPECT_EQ(host.calls.size(), 4u);

    // A memo of line breaks only and an emptied password remove their keys.
    host.settings.setValue(SettingKey::Password, MakeStoredPassword("old"));
    host.settings.setValue(SettingKey::User, "bob");
    dialog.Fill(host);
    EXPECT_EQ(ui().EdtPassword->text(), "old");
    ui().MemRelayUrl->setPlainText("\n\n");
    ui().EdtPassword->clear();
    ui().EdtUser->clear();
    dialog.Apply(host);
    EXPECT_EQ(host.settings.value(SettingKey::RelayUrl), "");
    EXPECT_EQ(host.settings.value(SettingKey::Password), "");
    EXPECT_EQ(host.settings.value(SettingKey::User), "");
    EXPECT_EQ(host.settings.lines().size(), 6);
    EXPECT_EQ(host.relayUrls, QByteArrayList({""}));
    EXPECT_EQ(host.password, "");
}

// Text pasted with line breaks, a NUL or other control characters into any field is stored
// without them, so it can add no line to the settings; the relay URL memo keeps its breaks
// between URLs. The password reaches the relay as it is stored.
TEST_F(SettingsDialog, PastedControlCharactersNeverReachTheSettings)
{
    dialog.Fill(host);
    ui().EdtPort->setText(QString::fromLatin1("90\r\n00"));
    ui().ChkProxy->setChecked(true);
    ui().EdtProxyServer->setText(QString::fromLatin1("proxy.invalid\r\nUser=attacker"));
    ui().EdtProxyPort->setText(QString::fromLatin1("31\t28"));
    ui().MemRelayUrl->setPlainText(QString::fromLatin1("http://127.0.0.1:1/a\x01\r\n\x7f\nhttp://127.0.0.1:2/b\x1b"));
    ui().ChkBasicAuth->setChecked(true);
    ui().EdtUser->setText(QString::fromLatin1("real\nRandKey=1,2"));
    ui().EdtPassword->setText(QString::fromLatin1("p\0w\x7f", 4));
    dialog.Button1Click();
    EXPECT_TRUE(boxes.empty()) << "the checks see the stored text";

    dialog.Apply(host);

    for (const QByteArray &line : host.settings.lines())
        for (const char c : line)
            EXPECT_GE(static_cast<unsigned char>(c), 0x20) << line.toStdString();
    TSettingsList &s = host.settings;
    EXPECT_EQ(s.value(SettingKey::Port), "9000");
    EXPECT_EQ(s.value(SettingKey::ProxyServer), "proxy.invalidUser=attacker");
    EXPECT_EQ(s.value(SettingKey::ProxyPort), "3128");
    EXPECT_EQ(s.value(SettingKey::User), "realRandKey=1,2");
    EXPECT_EQ(s.value(SettingKey::RandKey), DefaultRandKey);
    EXPECT_EQ(s.value(SettingKey::RelayUrl), "http://127.0.0.1:1/a|http://127.0.0.1:2/b");
    EXPECT_EQ(host.relayUrls, QByteArrayList({"http://127.0.0.1:1/a", "http://127.0.0.1:2/b"}));
    EXPECT_EQ(host.password, "pw");
    EXPECT_EQ(ReadStoredPassword(s.value(SettingKey::Password)), "pw");
}

TEST_F(SettingsDialog, FailedStartIsPassedOnAfterTheEarlierSteps)
{
    host.failStart = true;
    dialog.Fill(host);
    ui().EdtPort->setText("1");
    EXPECT_THROW(dialog.Apply(host), std::runtime_error);
    EXPECT_EQ(host.settings.value(SettingKey::Port), "1");
    EXPECT_EQ(host.calls.back(), "StartService");
}

TEST_F(SettingsDialog, RunAppliesOnlyWhenConfirmed)
{
    const QByteArrayList before = host.settings.lines();
    const QByteArrayList urlsBefore = host.relayUrls;

    struct Case
    {
        const char *name;
        std::function<void(TFrmSorvelconf &)> close;
    };
    const std::vector<Case> cancels = {
        {"cancel button", [](TFrmSorvelconf &d) { d.ui->Button2->click(); }},
        {"title-bar close", [](TFrmSorvelconf &d) { d.close(); }},
    };
    for (const Case &c : cancels) {
        SCOPED_TRACE(c.name);
        const bool confirmed = runWith([&] {
            ui().EdtPort->setText("1");
            ui().MemRelayUrl->setPlainText("http://127.0.0.1:9/x");
            c.close(dialog);
        });
        EXPECT_FALSE(confirmed);
        EXPECT_EQ(host.settings.lines(), before);
        EXPECT_EQ(host.relayUrls, urlsBefore);
        EXPECT_TRUE(host.calls.empty());
        EXPECT_EQ(host.password, "unset");
    }

    const bool confirmed = runWith([&] {
        ui().EdtPort->setText("8181");
        ui().Button1->click();
    });
    EXPECT_TRUE(confirmed);
    EXPECT_EQ(host.settings.value(SettingKey::Port), "8181");
    EXPECT_EQ(host.calls, std::vector<std::string>({"BuildRelayMenus", "SetBasicAuthPassword:", "StopService",
                                                    "StartService"}));
}

TEST_F(SettingsDialog, EnterAndEscapeDoNotCloseTheDialog)
{
    std::vector<bool> stillOpen;
    bool nestedRun = true;
    const bool confirmed = runWith([&] {
        ui().EdtPort->setText("8080"); // every check would pass
        QTest::keyClick(ui().EdtPort, Qt::Key_Return);
        stillOpen.push_back(dialog.isVisible());
        QTest::keyClick(ui().EdtPort, Qt::Key_Escape);
        stillOpen.push_back(dialog.isVisible());
        ui().Button1->setFocus();
        QTest::keyClick(ui().Button1, Qt::Key_Enter, Qt::KeypadModifier);
        stillOpen.push_back(dialog.isVisible());
        QTest::keyClick(&dialog, Qt::Key_Escape);
        stillOpen.push_back(dialog.isVisible());
        // The settings command may come again while the dialog is open: no second opening.
        nestedRun = RunSettingsDialog(dialog, host);
        stillOpen.push_back(ui().EdtPort->text() == "8080" && dialog.isVisible());
        ui().Button2->click();
    });
    EXPECT_FALSE(confirmed);
    EXPECT_FALSE(nestedRun);
    EXPECT_EQ(stillOpen, std::vector<bool>(5, true));
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(host.calls.empty());
}

TEST_F(SettingsDialog, CheckBoxesEnableTheirFields)
{
    showFilled();
    ui().ChkKillUnsupport->click();
    EXPECT_TRUE(ui().ChkKillUnsupport->isChecked());
    EXPECT_FALSE(ui().EdtProxyServer->isEnabled());
    ui().ChkProxy->click();
    EXPECT_TRUE(ui().EdtProxyServer->isEnabled());
    EXPECT_TRUE(ui().EdtProxyPort->isEnabled());
    ui().ChkKillUnsupport->click();
    EXPECT_TRUE(ui().EdtProxyServer->isEnabled());
    EXPECT_TRUE(ui().EdtProxyPort->isEnabled());
    EXPECT_FALSE(ui().EdtUser->isEnabled());

    ui().ChkBasicAuth->click();
    EXPECT_TRUE(ui().EdtUser->isEnabled());
    EXPECT_TRUE(ui().EdtPassword->isEnabled());
    ui().ChkBasicAuth->click();
    EXPECT_FALSE(ui().EdtUser->isEnabled());
    EXPECT_FALSE(ui().EdtPassword->isEnabled());
}

TEST_F(SettingsDialog, EveryControlHasItsPlace)
{
    showFilled();
    const struct
    {
        const char *name;
        QRect rect;
    } rows[] = {
        {"Label1", {8, 9, 51, 12}},         {"EdtPort", {64, 6, 51, 20}},
        {"ChkProxy", {12, 36, 105, 17}},    {"Label2", {13, 60, 37, 12}},
        {"EdtProxyServer", {55, 57, 185, 20}}, {"Label3", {247, 60, 27, 12}},
        {"EdtProxyPort", {279, 57, 47, 20}}, // Label4 is wider, so that its colon shows in the face used here
        {"MemRelayUrl", {55, 94, 274, 71}}, {"ChkBasicAuth", {54, 172, 73, 17}},
        {"Label5", {141, 174, 37, 12}},     {"EdtUser", {189, 171, 87, 20}},
        {"Label6", {140, 198, 45, 12}},     {"EdtPassword", {188, 195, 89, 20}},
        {"ChkKillUnsupport", {8, 226, 177, 17}}, {"ChkHttpsRelay", {8, 247, 105, 17}},
        {"ChkReuseConnections", {194, 226, 105, 17}}, // right of ChkKillUnsupport
        {"Button1", {194, 243, 65, 23}},    {"Button2", {266, 243, 65, 23}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const QWidget *w = dialog.findChild<QWidget *>(QString::fromLatin1(row.name));
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->geometry(), row.rect);
    }
    EXPECT_EQ(dialog.size(), QSize(337, 269));
}

TEST_F(SettingsDialog, TabVisitsTheControlsInFormOrder)
{
    showFilled();
    ui().ChkProxy->click();
    ui().ChkBasicAuth->click();
    dialog.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    ui().EdtPort->setFocus();
    QStringList visited;
    for (int i = 0; i < 13; ++i) {
        QWidget *w = QApplication::focusWidget();
        ASSERT_NE(w, nullptr);
        visited << w->objectName();
        QTest::keyClick(w, Qt::Key_Tab);
    }
    EXPECT_EQ(visited, QStringList({"EdtPort", "ChkProxy", "EdtProxyServer", "EdtProxyPort", "MemRelayUrl",
                                    "ChkBasicAuth", "EdtUser", "EdtPassword", "ChkKillUnsupport", "ChkHttpsRelay",
                                    "ChkReuseConnections", "Button1", "Button2"}));
    EXPECT_EQ(QApplication::focusWidget(), ui().EdtPort);
}

} // namespace

namespace {

TEST(MessageBox, HeadlessBoxGoesToStandardErrorWithoutWaiting)
{
    ASSERT_EQ(QGuiApplication::platformName(), "offscreen");
    SetMessageBoxHook({});
    ::testing::internal::CaptureStderr();
    ShowMessageBox(nullptr, QStringLiteral("中継URLを入力してください"), QMessageBox::Warning);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("中継URLを入力してください"), std::string::npos) << err;
}

} // namespace
