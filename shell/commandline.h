#pragma once
// The command line of sorvel. Without options the tray program starts; --help and --version
// print and end; a command (an entry of CliCommands) runs headless instead of the tray
// program and its result is the exit code.

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

class QTextStream;

namespace sorvel::shell {

// What a headless command works with.
struct TCommandContext
{
    QString iniPath; // the settings file in use; files kept beside it live in its folder
    QString value;   // the option's value, for a command that takes one
    QTextStream &out;
    QTextStream &err;
};

// A command run instead of the tray program, under a QCoreApplication (no GUI). It returns
// the program's exit code; it may run an event loop of its own.
struct TCliCommand
{
    QString name;        // the long option, without "--"
    QString valueName;   // empty: the option takes no value
    QString description; // one line of the usage text
    std::function<int(TCommandContext &context)> run;
};

// Every command of the program, in the order of the usage text.
const std::vector<TCliCommand> &CliCommands();

// What the command line asks for.
struct TCommandLine
{
    enum class Kind { StartGui, Exit, RunCommand };
    Kind kind = Kind::StartGui;
    int exitCode = 0;
    QString out; // Exit: printed on standard output
    QString err; // Exit: printed on standard error
    const TCliCommand *command = nullptr; // RunCommand: which one
    QString value;                        // RunCommand: its value
};

// Exit codes of the options themselves.
inline constexpr int kExitUsage = 2;

// The usage text (what --help prints).
QString UsageText(const QString &iniPath, const std::vector<TCliCommand> &commands);

// The decision alone: args as argv (the program name first), the settings file in use.
TCommandLine ParseCommandLine(const QStringList &args, const QString &iniPath,
                              const std::vector<TCliCommand> &commands = CliCommands());

// For main, before any application object exists: does what the command line asks unless
// it is the tray program. Returns the exit code, or nothing when the tray program starts.
std::optional<int> RunCommandLine(int argc, char **argv, const QString &iniPath);

} // namespace sorvel::shell
