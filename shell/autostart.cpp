#include "autostart.h"

#include "settingslocation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace sorvel::shell {

QString AutostartEntryPath(const QString &xdgConfigHome, const QString &home)
{
    return QDir::cleanPath(settings::ConfigHome(xdgConfigHome, home) + QStringLiteral("/autostart/sorvel.desktop"));
}

QString AutostartEntryPath()
{
    return AutostartEntryPath(qEnvironmentVariable("XDG_CONFIG_HOME"), QDir::homePath());
}

QString DesktopExecArgument(const QString &program)
{
    // Inside double quotes, ", `, $ and \ take a backslash; "%" would start a field code.
    QString quoted = QStringLiteral("\"");
    for (const QChar c : program) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        if (c == QLatin1Char('%'))
            quoted += QLatin1Char('%');
        quoted += c;
    }
    quoted += QLatin1Char('"');
    // Then the escapes of every string value, which a reader undoes first.
    QString value;
    for (const QChar c : quoted) {
        switch (c.unicode()) {
        case '\\': value += QStringLiteral("\\\\"); break;
        case '\n': value += QStringLiteral("\\n"); break;
        case '\t': value += QStringLiteral("\\t"); break;
        case '\r': value += QStringLiteral("\\r"); break;
        default: value += c;
        }
    }
    return value;
}

QByteArray AutostartEntry(const QString &program)
{
    return QByteArrayLiteral("[Desktop Entry]\n"
                             "Type=Application\n"
                             "Name=Sorvel\n"
                             "Comment=Local HTTP proxy in the notification area\n"
                             "Exec=")
        + DesktopExecArgument(program).toUtf8()
        + QByteArrayLiteral("\n"
                            "Icon=" SORVEL_APP_ID "\n"
                            "Terminal=false\n"
                            "X-GNOME-Autostart-enabled=true\n");
}

bool SetAutostart(bool on, const QString &path, const QString &program, QString &error)
{
    if (!on) {
        QFile file(path);
        if (file.exists() && !file.remove()) {
            error = QStringLiteral("%1: %2").arg(path, file.errorString());
            return false;
        }
        return true;
    }
    const QString dir = QFileInfo(path).path();
    if (!QDir().mkpath(dir)) {
        error = QStringLiteral("%1: cannot make the folder").arg(dir);
        return false;
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(AutostartEntry(program)) < 0 || !file.commit()) {
        error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

} // namespace sorvel::shell
