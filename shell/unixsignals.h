#pragma once
// Turns SIGTERM, SIGINT and SIGHUP (the end of the desktop session) into a Qt signal. The
// handler only writes one byte into a pipe; everything else happens in the event loop.

#include <QObject>

class QSocketNotifier;

namespace sorvel::shell {

class TTerminationWatcher : public QObject
{
    Q_OBJECT
public:
    explicit TTerminationWatcher(QObject *parent = nullptr);
    ~TTerminationWatcher() override;

    // False when the pipe or the handlers could not be installed.
    bool isActive() const { return m_notifier != nullptr; }

signals:
    void terminationRequested(int signalNumber);

private:
    void readPipe();
    QSocketNotifier *m_notifier = nullptr;
};

} // namespace sorvel::shell
