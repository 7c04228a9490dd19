#pragma once
// Where sorvel.ini lives: beside the program when it can be kept there, else in the user's
// configuration folder. Everything that is kept beside sorvel.ini follows it.

#include "desktopentry.h" // ConfigHome

#include <QString>

namespace sorvel::settings {

// What the choice depends on, as found on the machine.
struct TSettingsPlace
{
    QString exeDir;              // the executable's folder
    bool iniExists = false;      // a sorvel.ini there
    bool iniWritable = false;    // ... that the user may write
    bool dirWritable = false;    // the folder itself takes a new file
    bool installed = false;      // the install rules put their mark beside the program
    QString xdgConfigHome;       // $XDG_CONFIG_HOME as set (a relative one counts as unset)
    QString home;                // the user's home folder
    QString userFolder;          // the system's own folder for the user's settings
                                 // (%APPDATA%\Sorvel on Windows); empty: the XDG rule
};

struct TSettingsLocation
{
    QString iniPath;          // the settings file
    bool besideProgram = false;
    QString folder;           // its folder; made with mode 0700 when it is the user's one
};

// The decision alone. Beside the program: a writable sorvel.ini there, or none there in a
// copy that is not installed and whose folder takes the file (a portable copy). Otherwise
// userFolder/sorvel.ini where the system names that folder, else
// $XDG_CONFIG_HOME/sorvel/sorvel.ini, $HOME/.config standing in for an unset variable.
TSettingsLocation ChooseSettingsLocation(const TSettingsPlace &place);

// The facts for the program in `exeDir`, read from the file system and the environment.
TSettingsPlace ProbeSettingsPlace(const QString &exeDir);

// The executable's folder, found without an application object.
QString ExecutableDir();

// Makes the user's settings folder (mode 0700) when the location is not beside the program
// and the folder is missing. Returns false with a message when that fails.
bool PrepareSettingsFolder(const TSettingsLocation &location, QString &error);

} // namespace sorvel::settings
