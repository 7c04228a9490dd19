#include "settingslocation.h"

#include "platform.h"

#include <QDir>
#include <QFileInfo>

namespace sorvel::settings {

namespace {

const char kIniName[] = "sorvel.ini";

} // namespace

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
    location.folder = !place.userFolder.isEmpty()
        ? QDir::cleanPath(place.userFolder)
        : QDir::cleanPath(platform::ConfigHome(place.xdgConfigHome, place.home) + QStringLiteral("/sorvel"));
    location.iniPath = location.folder + QLatin1Char('/') + QLatin1String(kIniName);
    return location;
}

TSettingsPlace ProbeSettingsPlace(const QString &exeDir)
{
    TSettingsPlace place;
    place.exeDir = exeDir;
    const QString ini = QDir(exeDir).filePath(QLatin1String(kIniName));
    place.iniExists = QFileInfo::exists(ini);
    place.iniWritable = place.iniExists && sorvel::platform::IsWritable(ini);
    place.dirWritable = sorvel::platform::IsWritable(exeDir);
    place.installed = QFileInfo::exists(QDir(exeDir).filePath(QStringLiteral(SORVEL_INSTALL_MARK)));
    place.xdgConfigHome = qEnvironmentVariable("XDG_CONFIG_HOME");
    place.home = sorvel::platform::HomeFolder();
    place.userFolder = sorvel::platform::UserSettingsFolder();
    return place;
}

QString ExecutableDir()
{
    return sorvel::platform::ExecutableDir();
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
    return sorvel::platform::MakePrivateFolder(location.folder, error);
}

} // namespace sorvel::settings
