// Sorvel: a local HTTP proxy that lives in the notification area.

#include "messagebox.h"
#include "tfrmsorvel.h"
#include "tfrmsorvelconf.h"
#include "unixsignals.h"

#include <QApplication>

#include <exception>
#include <memory>

int main(int argc, char **argv)
{
    // Without a display QApplication would abort; the proxy serves headless instead.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
        && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(AppTitle));
    // The window is hidden most of the time: closing a box must not end the program.
    QApplication::setQuitOnLastWindowClosed(false);

    try {
        // A kill ends the process: the service stops, nothing is saved. Watched from before
        // the start-up, so that a signal that comes while the service starts is not taken
        // for the default action (it waits in the watcher until the event loop runs).
        TTerminationWatcher watcher;
        TFrmSorvel FrmSorvel;
        TFrmSorvelconf FrmSorvelconf;
        FrmSorvel.setSettingsDialog(&FrmSorvelconf);
        QApplication::setWindowIcon(FrmSorvel.windowIcon());

        QObject::connect(&watcher, &TTerminationWatcher::terminationRequested, &FrmSorvel,
                         [&FrmSorvel] { FrmSorvel.TerminateBySignal(); });

        QApplication::exec();
    } catch (const std::exception &e) {
        ShowBox(nullptr, QString::fromUtf8(e.what()), QString::fromLatin1(AppTitle), QMessageBox::Critical);
    } catch (...) {
        ShowBox(nullptr, QString(), QString::fromLatin1(AppTitle), QMessageBox::Critical);
    }
    return 0;
}
