#include "procstats.h"

#include <QDir>
#include <QFile>
#include <QString>

namespace {

QString procPath(pid_t pid, const char *leaf)
{
    return pid == 0 ? QStringLiteral("/proc/self/%1").arg(QLatin1String(leaf))
                    : QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(leaf));
}

} // namespace

int openFdCount(pid_t pid)
{
    QDir d(procPath(pid, "fd"));
    if (!d.exists())
        return -1;
    // The listing itself holds a descriptor while it runs; it is closed again by the time
    // the count is used.
    return int(d.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size()) - (pid == 0 ? 1 : 0);
}

namespace {

long long statusKiB(pid_t pid, const QByteArray &field)
{
    QFile f(procPath(pid, "status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(field.size()).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

} // namespace

long long residentKiB(pid_t pid)
{
    return statusKiB(pid, "VmRSS:");
}

long long peakResidentKiB(pid_t pid)
{
    return statusKiB(pid, "VmHWM:");
}

bool underAddressSanitizer()
{
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}
