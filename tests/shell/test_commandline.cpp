// The command line: the decision as a table, then the same table through the real program
// (exit codes and which stream gets the text).

#include "commandline.h"
#include "tfrmsorvel.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>

#include <gtest/gtest.h>

using namespace sorvel::shell;

namespace {

using Kind = TCommandLine::Kind;

const QString kIni = QStringLiteral("/some/where/sorvel.ini");

// Two commands of a test's own, one with a value.
const std::vector<TCliCommand> &testCommands()
{
    static const std::vector<TCliCommand> commands = {
        {"do-a", "", "Does a.", [](TCommandContext &) { return 0; }},
        {"do-b", "FILE", "Does b with FILE.", [](TCommandContext &) { return 0; }},
    };
    return commands;
}

struct LineCase
{
    const char *name;
    QStringList args; // after the program name
    Kind kind;
    int exitCode;
    bool out;        // text on standard output
    bool err;        // text on standard error
    QString command; // RunCommand: which
    QString value;
    QString errHas; // part of the error text
};

void PrintTo(const LineCase &c, std::ostream *os)
{
    *os << c.name;
}

class CommandLineTable : public ::testing::TestWithParam<LineCase>
{
};

TEST_P(CommandLineTable, Decides)
{
    const LineCase &c = GetParam();
    const TCommandLine r = ParseCommandLine(QStringList{"/usr/bin/sorvel"} + c.args, kIni, testCommands());
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(!r.out.isEmpty(), c.out) << r.out.toStdString();
    EXPECT_EQ(!r.err.isEmpty(), c.err) << r.err.toStdString();
    EXPECT_EQ(r.command ? r.command->name : QString(), c.command);
    EXPECT_EQ(r.value, c.value);
    if (!c.errHas.isEmpty()) {
        EXPECT_TRUE(r.err.contains(c.errHas)) << r.err.toStdString();
    }
    // Every usage text, on either stream, names the settings file and every command.
    const QString usage = r.out + r.err;
    if (!usage.isEmpty() && r.out != VersionText() + "\n") {
        EXPECT_TRUE(usage.contains("Settings file: " + kIni));
        EXPECT_TRUE(usage.contains("--do-b <FILE>"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineTable,
    ::testing::Values(
        LineCase{"NoOptions", {}, Kind::StartGui, 0, false, false, "", "", ""},
        LineCase{"Help", {"--help"}, Kind::Exit, 0, true, false, "", "", ""},
        LineCase{"HelpShort", {"-h"}, Kind::Exit, 0, true, false, "", "", ""},
        LineCase{"HelpWinsOverCommand", {"--do-a", "--help"}, Kind::Exit, 0, true, false, "", "", ""},
        LineCase{"Version", {"--version"}, Kind::Exit, 0, true, false, "", "", ""},
        LineCase{"VersionShort", {"-v"}, Kind::Exit, 0, true, false, "", "", ""},
        LineCase{"Unknown", {"--frobnicate"}, Kind::Exit, 2, false, true, "", "", "frobnicate"},
        LineCase{"UnknownShort", {"-x"}, Kind::Exit, 2, false, true, "", "", "'x'"},
        LineCase{"Positional", {"file.txt"}, Kind::Exit, 2, false, true, "", "", "file.txt"},
        LineCase{"PositionalAfterOption", {"--version", "extra"}, Kind::Exit, 2, false, true, "", "", "extra"},
        LineCase{"AfterDoubleDash", {"--", "--help"}, Kind::Exit, 2, false, true, "", "", "--help"},
        LineCase{"Command", {"--do-a"}, Kind::RunCommand, 0, false, false, "do-a", "", ""},
        LineCase{"CommandValue", {"--do-b", "x.pem"}, Kind::RunCommand, 0, false, false, "do-b", "x.pem", ""},
        LineCase{"CommandValueEquals", {"--do-b=y"}, Kind::RunCommand, 0, false, false, "do-b", "y", ""},
        LineCase{"CommandValueMissing", {"--do-b"}, Kind::Exit, 2, false, true, "", "", "do-b"},
        LineCase{"ValueOnFlag", {"--do-a=1"}, Kind::Exit, 2, false, true, "", "", "do-a"},
        LineCase{"TwoCommands", {"--do-a", "--do-b", "z"}, Kind::Exit, 2, false, true, "", "", "one command"},
        LineCase{"CommandAndVersion", {"--do-a", "--version"}, Kind::Exit, 2, false, true, "", "", "one command"}),
    [](const ::testing::TestParamInfo<LineCase> &info) { return std::string(info.param.name); });

TEST(CommandLine, VersionIsTheVersionBoxText)
{
    const TCommandLine r = ParseCommandLine({"sorvel", "--version"}, kIni);
    EXPECT_EQ(r.out, VersionText() + "\n");
    EXPECT_TRUE(r.out.startsWith("Sorvel Version "));
}

TEST(CommandLine, EveryProgramCommandIsInTheUsage)
{
    const QString usage = UsageText(kIni, CliCommands());
    for (const TCliCommand &c : CliCommands()) {
        EXPECT_TRUE(usage.contains("--" + c.name)) << c.name.toStdString();
        EXPECT_TRUE(c.run) << c.name.toStdString();
    }
}

// The real program, from a folder of its own so that nothing else is touched.
struct ProcessCase
{
    const char *name;
    QStringList args;
    int exitCode;
    QString outHas; // empty: nothing on standard output
    QString errHas; // empty: nothing on standard error
};

void PrintTo(const ProcessCase &c, std::ostream *os)
{
    *os << c.name;
}

class CommandLineProcess : public ::testing::TestWithParam<ProcessCase>
{
};

TEST_P(CommandLineProcess, ExitsWithTheRightStream)
{
    const ProcessCase &c = GetParam();
    const QString fromEnv = qEnvironmentVariable("SORVEL_BUILD_DIR");
    const QString built = (fromEnv.isEmpty() ? QCoreApplication::applicationDirPath() + "/.." : fromEnv) + "/sorvel";
    if (!QFileInfo::exists(built))
        GTEST_SKIP() << "no sorvel executable at " << built.toStdString();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString exe = dir.filePath("sorvel");
    ASSERT_TRUE(QFile::copy(built, exe));

    QProcess proc;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", dir.path());
    env.insert("XDG_CONFIG_HOME", dir.filePath("config"));
    proc.setProcessEnvironment(env);
    proc.start(exe, c.args);
    ASSERT_TRUE(proc.waitForFinished(20000)) << "still running";
    EXPECT_EQ(proc.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(proc.exitCode(), c.exitCode);
    const QString out = QString::fromLocal8Bit(proc.readAllStandardOutput());
    const QString err = QString::fromLocal8Bit(proc.readAllStandardError());
    if (c.outHas.isEmpty())
        EXPECT_TRUE(out.isEmpty()) << out.toStdString();
    else
        EXPECT_TRUE(out.contains(c.outHas)) << out.toStdString();
    if (c.errHas.isEmpty())
        EXPECT_TRUE(err.isEmpty()) << err.toStdString();
    else
        EXPECT_TRUE(err.contains(c.errHas)) << err.toStdString();
    // Nothing was started, so nothing was saved.
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("sorvel.ini")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineProcess,
    ::testing::Values(ProcessCase{"Help", {"--help"}, 0, "Usage: sorvel", ""},
                      ProcessCase{"Version", {"--version"}, 0, VersionText() + "\n", ""},
                      ProcessCase{"Unknown", {"--no-such-option"}, 2, "", "Usage: sorvel"},
                      ProcessCase{"Positional", {"somefile"}, 2, "", "Usage: sorvel"}),
    [](const ::testing::TestParamInfo<ProcessCase> &info) { return std::string(info.param.name); });

} // namespace
