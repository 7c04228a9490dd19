#include "settingslocation.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sorvel::settings {

namespace {

const char kIniName[] = "sorvel.ini";

bool writable(const QString &path)
{
    // access() asks the kernel: it knows about read-only mounts, which root's mode bits hide.
    return ::access(QFile::encodeName(path).constData(), W_OK) == 0;
}

} // namespace

QString ConfigHome(const QString &xdgConfigHome, const QString &home)
{
    if (xdgConfigHome.isEmpty() || !QDir::isAbsolutePath(xdgConfigHome))
        return home + QStringLiteral("/.config");
    return xdgConfigHome;
}

TSettingsLocation ChooseSettingsLocation(const TSettingsPlace &place)
{
    TSettingsLocation location;
    QString exeDir = place.exeDir;
    if (!exeDir.endsWith(QLatin1Char('/')))
        exeDir += QLatin1Char('/');
    const bool beside = place.iniExists ? place.iniWritable : (!place.installed && place.dirWritable);
    if (beside) {
        location.besideProgram = true;
        location.folder = QDir::cleanPath(exeDir);
        location.iniPath = exeDir + QLatin1String(kIniName);
        return location;
    }
    location.folder = QDir::cleanPath(ConfigHome(place.xdgConfigHome, place.home) + QStringLiteral("/sorvel"));
    location.iniPath = location.folder + QLatin1Char('/') + QLatin1String(kIniName);
    return location;
}

TSettingsPlace ProbeSettingsPlace(const QString &exeDir)
{
    TSettingsPlace place;
    place.exeDir = exeDir;
    const QString ini = QDir(exeDir).filePath(QLatin1String(kIniName));
    place.iniExists = QFileInfo::exists(ini);
    place.iniWritable = place.iniExists && writable(ini);
    place.dirWritable = writable(exeDir);
    place.installed = QFileInfo::exists(QDir(exeDir).filePath(QStringLiteral(SORVEL_INSTALL_MARK)));
    place.xdgConfigHome = qEnvironmentVariable("XDG_CONFIG_HOME");
    place.home = qEnvironmentVariable("HOME");
    if (place.home.isEmpty()) {
        if (const passwd *pw = ::getpwuid(::getuid()))
            place.home = QFile::decodeName(pw->pw_dir);
    }
    return place;
}

QString ExecutableDir()
{
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath();
}

bool PrepareSettingsFolder(const TSettingsLocation &location, QString &error)
{
    if (location.besideProgram || QFileInfo(location.folder).isDir())
        return true;
    const QString parent = QFileInfo(location.folder).path();
    if (!QDir().mkpath(parent)) {
        error = QStringLiteral("cannot make the folder %1").arg(parent);
        return false;
    }
    const QByteArray path = QFile::encodeName(location.folder);
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) {
        error = QStringLiteral("cannot make the folder %1: %2").arg(location.folder, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return true;
}

} // namespace sorvel::settings
