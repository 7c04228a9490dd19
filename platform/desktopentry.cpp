#include "desktopentry.h"

#include <QDir>

namespace sorvel::platform {

QString ConfigHome(const QString &xdgConfigHome, const QString &home)
{
    if (xdgConfigHome.isEmpty() || !QDir::isAbsolutePath(xdgConfigHome))
        return home + QStringLiteral("/.config");
    return xdgConfigHome;
}

QString AutostartEntryPath(const QString &xdgConfigHome, const QString &home)
{
    return QDir::cleanPath(ConfigHome(xdgConfigHome, home) + QStringLiteral("/autostart/sorvel.desktop"));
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

QString DesktopExecLine(const QString &program)
{
    for (const QChar c : program)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c == QChar::ReplacementCharacter)
            return {};
    if (program.contains(QLatin1Char('%')))
        return QStringLiteral("/usr/bin/env ") + DesktopExecArgument(program);
    return DesktopExecArgument(program);
}

QByteArray AutostartEntry(const QString &program)
{
    return QByteArrayLiteral("[Desktop Entry]\n"
                             "Type=Application\n"
                             "Name=Sorvel\n"
                             "Comment=Local HTTP proxy in the notification area\n"
                             "Exec=")
        + DesktopExecLine(program).toUtf8()
        + QByteArrayLiteral("\n"
                            "Icon=" SORVEL_APP_ID "\n"
                            "Terminal=false\n"
                            "X-GNOME-Autostart-enabled=true\n");
}

} // namespace sorvel::platform
