#pragma once
// The freedesktop rules the POSIX side follows: the user's configuration folder and the
// desktop entry that starts the program at login. Plain text functions, the same on every
// system, so that they are tested everywhere.

#include <QByteArray>
#include <QString>

namespace sorvel::platform {

// The user's configuration folder: $XDG_CONFIG_HOME, or $HOME/.config when that is unset or
// relative.
QString ConfigHome(const QString &xdgConfigHome, const QString &home);

// $XDG_CONFIG_HOME/autostart/sorvel.desktop; $HOME/.config stands in for an unset or
// relative XDG_CONFIG_HOME.
QString AutostartEntryPath(const QString &xdgConfigHome, const QString &home);

// `program` as one argument of an Exec key: quoted, with the characters the quoting and
// the string value escape rules reserve escaped, and "%" doubled (no field codes).
QString DesktopExecArgument(const QString &program);

// The Exec value that starts `program`; empty when none can (a control character, or a
// name that is not text, in the path). A path holding "%" is started through /usr/bin/env:
// readers check that the first argument exists before they undo the doubled "%".
QString DesktopExecLine(const QString &program);

// The whole entry for `program` (whose DesktopExecLine is not empty).
QByteArray AutostartEntry(const QString &program);

} // namespace sorvel::platform
