#pragma once
// Starting at login: a desktop entry in $XDG_CONFIG_HOME/autostart that runs this program,
// which then sits in the notification area with its window hidden.

#include <QByteArray>
#include <QString>

namespace sorvel::shell {

// $XDG_CONFIG_HOME/autostart/sorvel.desktop; $HOME/.config stands in for an unset or
// relative XDG_CONFIG_HOME.
QString AutostartEntryPath(const QString &xdgConfigHome, const QString &home);
// The same from the environment.
QString AutostartEntryPath();

// `program` as one argument of an Exec key: quoted, with the characters the quoting and
// the string value escape rules reserve escaped, and "%" doubled (no field codes).
QString DesktopExecArgument(const QString &program);

// The whole entry for `program`.
QByteArray AutostartEntry(const QString &program);

// Writes (on) or removes (off) the entry at `path`. Returns false with a message when the
// file system refuses; the entry is then as it was.
bool SetAutostart(bool on, const QString &path, const QString &program, QString &error);

} // namespace sorvel::shell
