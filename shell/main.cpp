// Sorvel: a local HTTP proxy that lives in the notification area.

#include "cacommands.h"
#include "commandline.h"
#include "eventguard.h"
#include "messagebox.h"
#include "settingslocation.h"
#include "tfrmsorvel.h"
#include "tfrmsorvelconf.h"
#include "platform.h"
#include "termination.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QFile>

#include <cstdio>
#include <exception>
#include <memory>

using namespace sorvel::platform;

using namespace sorvel::common;
using namespace sorvel::settings;
using namespace sorvel::shell;

int main(int argc, char **argv)
{
    // Each log line also on standard error, where the system would send it elsewhere.
    sorvel::platform::MirrorLogToStandardError();
    // Under sudo the trust-store commands act for the invoking user: switch before any path
    // is resolved or any file opened.
    if (!SwitchUserForCaCommands(argc, argv))
        return 1;
    const TSettingsLocation settings = ChooseSettingsLocation(ProbeSettingsPlace(sorvel::settings::ExecutableDir()));
    // --help, --version and the headless commands end here, before any GUI exists.
    if (const std::optional<int> code = RunCommandLine(argc, argv, settings.iniPath))
        return *code;
    // Which file this run reads and saves: for the user, on the terminal, not in the log.
    std::fprintf(stderr, "Settings file: %s\n", QFile::encodeName(settings.iniPath).constData());
    QString folderError;
    if (!PrepareSettingsFolder(settings, folderError))
        std::fprintf(stderr, "sorvel: %s\n", qPrintable(folderError));

    // Without a display QApplication would abort; the proxy serves headless instead.
    if (sorvel::platform::DisplayMissing() && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    sorvel::platform::PrepareRuntimeFolder();
    TGuardedApplication<QApplication> app(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(AppTitle));
    // The window is hidden most of the time: closing a box must not end the program.
    QApplication::setQuitOnLastWindowClosed(false);

    try {
        // A kill ends the process: the service stops, nothing is saved. The end of the
        // Windows session and a close message from another program quit as the quit command
        // does, saving the settings, before the call returns (Windows ends the process after
        // it). The handlers go in before the start-up, which already listens: a request that
        // comes meanwhile waits until the event loop runs, instead of ending the process
        // outright.
        TTerminationWatcher watcher;
        TShellHooks hooks;
        hooks.iniPath = settings.iniPath;
        TFrmSorvel FrmSorvel(std::move(hooks));
        QObject::connect(&watcher, &TTerminationWatcher::terminationRequested, &FrmSorvel,
                         [&FrmSorvel] { FrmSorvel.TerminateBySignal(); });
        QObject::connect(
            &watcher, &TTerminationWatcher::quitRequested, &FrmSorvel,
            [&FrmSorvel] {
                FrmSorvel.popQuitClick();
                // An open settings dialog defers the quit until it has closed; the end of the
                // session does not wait for that, so the deferred quit runs here.
                QDeadlineTimer patience(3000);
                while (!FrmSorvel.quitting() && !patience.hasExpired())
                    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            },
            Qt::DirectConnection);
        TFrmSorvelconf FrmSorvelconf;
        FrmSorvel.setSettingsDialog(&FrmSorvelconf);
        QApplication::setWindowIcon(FrmSorvel.windowIcon());

        QApplication::exec();
    } catch (const std::exception &e) {
        ShowBox(nullptr, QString::fromUtf8(e.what()), QString::fromLatin1(AppTitle), QMessageBox::Critical);
    } catch (...) {
        ShowBox(nullptr, QString(), QString::fromLatin1(AppTitle), QMessageBox::Critical);
    }
    return 0;
}
