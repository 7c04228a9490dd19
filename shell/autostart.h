#pragma once
// Starting at login, as the platform does it (platform.h): on Linux a desktop entry in
// $XDG_CONFIG_HOME/autostart that runs this program (its text: desktopentry.h), on Windows
// the value "Sorvel" under HKCU\Software\Microsoft\Windows\CurrentVersion\Run. The program
// then sits in the notification area with its window hidden.

#include "desktopentry.h"

#include <QString>

namespace sorvel::shell {

// Where the entry lives for this user: the desktop entry's path, or the Run key.
QString AutostartEntryPath();
// Whether the entry at `path` is there (the check mark of the menu item follows it).
bool AutostartIsOn(const QString &path);
// Writes (on) or removes (off) the entry at `path`. Returns false with a message when the
// system refuses; the entry is then as it was.
bool SetAutostart(bool on, const QString &path, const QString &program, QString &error);

} // namespace sorvel::shell
