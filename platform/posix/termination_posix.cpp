// The POSIX side of termination.h: SIGTERM, SIGINT and SIGHUP through a pipe.

#include "termination.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace sorvel::platform {

namespace {

int g_pipe[2] = {-1, -1};
constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

extern "C" void onTerminationSignal(int sig)
{
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(sig);
    // Nothing to do on a full pipe: one pending byte already asks for the end.
    [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

} // namespace

struct TTerminationWatcher::Impl
{
    QSocketNotifier *notifier = nullptr;
};

TTerminationWatcher::TTerminationWatcher(QObject *parent) : QObject(parent), d(std::make_unique<Impl>())
{
    if (g_pipe[0] < 0 && ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_pipe[0] = g_pipe[1] = -1;
        return;
    }
    struct sigaction sa = {};
    sa.sa_handler = onTerminationSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : kSignals)
        ::sigaction(sig, &sa, nullptr);
    d->notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(d->notifier, &QSocketNotifier::activated, this, [this] {
        unsigned char bytes[64];
        const ssize_t n = ::read(g_pipe[0], bytes, sizeof bytes);
        if (n > 0)
            emit terminationRequested(bytes[n - 1]);
    });
}

TTerminationWatcher::~TTerminationWatcher()
{
    if (!d->notifier)
        return;
    // Back to the default action; the pipe stays for a later watcher.
    struct sigaction sa = {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    for (int sig : kSignals)
        ::sigaction(sig, &sa, nullptr);
    d->notifier->setEnabled(false);
}

bool TTerminationWatcher::isActive() const
{
    return d->notifier != nullptr;
}

} // namespace sorvel::platform
