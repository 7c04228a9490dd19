// The settings command in the running application: the dialog opened from the menu, its
// OK restarting the service on the new port, a port that cannot be used, and quitting from
// the tray while the dialog is open.

#include "rawhttpclient.h"
#include "shellfixture.h"
#include "httpserver.h"
#include "sorvelengine.h"
#include "tfrmsorvelconf.h"
#include "ui_TFrmSorvelconf.h"

#include <QLineEdit>
#include <QTcpServer>
#include <QTimer>

using namespace sorvel::shell;

namespace {

// Runs `inDialog` once the modal dialog is up, from inside its loop.
void whenDialogOpen(TFrmSorvelconf &dialog, std::function<void()> inDialog)
{
    auto *timer = new QTimer(&dialog);
    QObject::connect(timer, &QTimer::timeout, &dialog, [timer, &dialog, inDialog] {
        if (!dialog.isVisible())
            return;
        timer->stop();
        timer->deleteLater();
        inDialog();
    });
    timer->start(10);
}

} // namespace

class SettingsCommand : public ShellFixture
{
};

TEST_F(SettingsCommand, OkRestartsTheServiceOnTheNewPort)
{
    writeUsualIni();
    TFrmSorvel &w = make();
    ASSERT_TRUE(accepts(port));
    const quint16 newPort = freeLoopbackPort();
    TFrmSorvelconf &dialog = w.settingsDialog();
    whenDialogOpen(dialog, [&] {
        EXPECT_EQ(dialog.ui->EdtPort->text(), QStringLiteral("0"));
        dialog.ui->EdtPort->setText(QString::number(newPort));
        dialog.Button1Click();
    });
    w.popSetting->trigger();

    EXPECT_EQ(w.Settings().value("Port"), QByteArray::number(newPort));
    const QStringList log = logLines();
    ASSERT_GE(log.size(), 3);
    EXPECT_EQ(log[log.size() - 2], "Stop service");
    EXPECT_EQ(log.last(), "Start service(Port=" + QString::number(newPort) + ")");
    EXPECT_TRUE(accepts(newPort));
    EXPECT_FALSE(accepts(port));
    EXPECT_TRUE(boxes.empty());
}

TEST_F(SettingsCommand, PortInUseShowsTheErrorAndLeavesTheServiceStopped)
{
    writeUsualIni();
    TFrmSorvel &w = make();
    QTcpServer squatter;
    ASSERT_TRUE(squatter.listen(QHostAddress::LocalHost, 0));
    TFrmSorvelconf &dialog = w.settingsDialog();
    whenDialogOpen(dialog, [&] {
        dialog.ui->EdtPort->setText(QString::number(squatter.serverPort()));
        dialog.Button1Click();
    });
    w.popSetting->trigger();

    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].icon, QMessageBox::Critical);
    EXPECT_TRUE(boxes[0].text.contains(QString::number(squatter.serverPort()))) << boxes[0].text.toStdString();
    EXPECT_FALSE(w.engine().HttpServer1().isListening());
    EXPECT_FALSE(accepts(port));
    // The steps before the failure stay in effect.
    EXPECT_EQ(w.Settings().value("Port"), QByteArray::number(squatter.serverPort()));
}

TEST_F(SettingsCommand, CancelChangesNothing)
{
    writeUsualIni({"User=someone"});
    TFrmSorvel &w = make();
    const QByteArrayList before = w.Settings().lines();
    const int logBefore = logLines().size();
    TFrmSorvelconf &dialog = w.settingsDialog();
    whenDialogOpen(dialog, [&] {
        dialog.ui->EdtPort->setText(QStringLiteral("1"));
        dialog.Button2Click();
    });
    w.popSetting->trigger();
    EXPECT_EQ(w.Settings().lines(), before);
    EXPECT_EQ(logLines().size(), logBefore);
    EXPECT_TRUE(accepts(port));
}

TEST_F(SettingsCommand, QuitWhileTheDialogIsOpenCancelsItThenQuits)
{
    writeUsualIni();
    TFrmSorvel &w = make();
    TFrmSorvelconf &dialog = w.settingsDialog();
    whenDialogOpen(dialog, [&] {
        dialog.ui->EdtPort->setText(QStringLiteral("1"));
        w.popQuit->trigger();
    });
    w.popSetting->trigger();
    spinUntil([&] { return quits > 0; }, 5000);

    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(quits, 1);
    // Saved with the settings as they were: the cancelled dialog changed nothing.
    EXPECT_TRUE(readIni().startsWith("Port=0\r\n")) << readIni().constData();
    EXPECT_FALSE(accepts(port));
}
