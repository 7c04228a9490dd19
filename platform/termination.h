#pragma once
// Requests to end the program that come from the system rather than from its menus, as a
// Qt signal in the event loop. POSIX: SIGTERM, SIGINT and SIGHUP (the end of the desktop
// session); the handler only writes one byte into a pipe. Windows: logging off or shutting
// down (WM_QUERYENDSESSION, WM_ENDSESSION) and a close message that no click on a window's
// close button sent (WM_CLOSE without SC_CLOSE before it, as taskkill sends), seen by a
// hidden window of its own and by a filter on the program's windows.

#include <QObject>

#include <memory>

namespace sorvel::platform {

class TTerminationWatcher : public QObject
{
    Q_OBJECT
public:
    explicit TTerminationWatcher(QObject *parent = nullptr);
    ~TTerminationWatcher() override;

    // False when the watching could not be installed.
    bool isActive() const;

signals:
    // A signal (POSIX): the process is to end now; the service stops, nothing is saved.
    void terminationRequested(int signalNumber);
    // The session ends or a program asked the windows to close (Windows): the program quits
    // as through its quit command (stop, save the settings). Emitted in the event loop's
    // thread; at the end of the session before Windows ends the process, so the receiver
    // must be connected directly and finish its work in the call.
    void quitRequested();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace sorvel::platform
