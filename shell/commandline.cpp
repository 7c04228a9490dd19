#include "commandline.h"

#include "cacommands.h"
#include "checkrelays.h"
#include "platform.h"
#include "tfrmsorvel.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>

namespace sorvel::shell {

const std::vector<TCliCommand> &CliCommands()
{
    // To add a command: one entry here, {name, value name or empty, description, handler},
    // the handler declared in the command's own header and defined in its own file. It gets
    // the settings file in use and the two output streams, and returns the exit code.
    static const std::vector<TCliCommand> commands = {
        {QStringLiteral("check-relays"), QString(),
         QStringLiteral("Probes every relay URL and prints one line per URL; exit 0 when all work."),
         &CheckRelaysCommand},
        {QStringLiteral("install-ca"), QString(),
         QStringLiteral("Adds the local CA (made first when there is none) to the browsers' trust stores."),
         InstallCaCommand},
        {QStringLiteral("remove-ca"), QString(),
         QStringLiteral("Removes the local CA from the browsers' trust stores."), RemoveCaCommand},
    };
    return commands;
}

QString UsageText(const QString &iniPath, const std::vector<TCliCommand> &commands)
{
    QList<QPair<QString, QString>> rows = {
        {QStringLiteral("-h, --help"), QStringLiteral("Prints this text and ends.")},
        {QStringLiteral("-v, --version"), QStringLiteral("Prints the version and ends.")},
    };
    for (const TCliCommand &c : commands) {
        QString left = QStringLiteral("--") + c.name;
        if (!c.valueName.isEmpty())
            left += QStringLiteral(" <%1>").arg(c.valueName);
        rows.append({left, c.description});
    }
    qsizetype width = 0;
    for (const auto &row : rows)
        width = qMax(width, row.first.size());

    QString text = QStringLiteral("Usage: sorvel [option]\n"
                                  "A local HTTP proxy that lives in the notification area.\n"
                                  "Without an option it starts in the notification area.\n"
                                  "\nOptions:\n");
    for (const auto &row : rows)
        text += QStringLiteral("  ") + row.first.leftJustified(width + 2) + row.second + QLatin1Char('\n');
    text += QStringLiteral("\nSettings file: ") + iniPath + QLatin1Char('\n');
    return text;
}

TCommandLine ParseCommandLine(const QStringList &args, const QString &iniPath,
                              const std::vector<TCliCommand> &commands)
{
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    const QCommandLineOption version(QStringList{QStringLiteral("v"), QStringLiteral("version")});
    parser.addOption(help);
    parser.addOption(version);
    std::vector<QCommandLineOption> options;
    for (const TCliCommand &c : commands) {
        options.emplace_back(c.name, c.description, c.valueName);
        parser.addOption(options.back());
    }

    TCommandLine result;
    auto usageError = [&](const QString &message) {
        result.kind = TCommandLine::Kind::Exit;
        result.exitCode = kExitUsage;
        result.err = QStringLiteral("sorvel: ") + message + QStringLiteral("\n\n") + UsageText(iniPath, commands);
        return result;
    };

    // The program name is argv[0]; an empty list still parses as no options.
    const QStringList argv = args.isEmpty() ? QStringList{QStringLiteral("sorvel")} : args;
    if (!parser.parse(argv))
        return usageError(parser.errorText());
    if (!parser.positionalArguments().isEmpty())
        return usageError(QStringLiteral("unexpected argument '%1'.").arg(parser.positionalArguments().constFirst()));

    // --help wins over everything else on the line.
    if (parser.isSet(help)) {
        result.kind = TCommandLine::Kind::Exit;
        result.out = UsageText(iniPath, commands);
        return result;
    }
    std::vector<size_t> chosen;
    for (size_t i = 0; i < commands.size(); ++i)
        if (parser.isSet(options[i]))
            chosen.push_back(i);
    if (chosen.size() > 1 || (!chosen.empty() && parser.isSet(version)))
        return usageError(QStringLiteral("one command at a time."));

    if (parser.isSet(version)) {
        result.kind = TCommandLine::Kind::Exit;
        result.out = VersionText() + QLatin1Char('\n');
        return result;
    }
    if (!chosen.empty()) {
        result.kind = TCommandLine::Kind::RunCommand;
        result.command = &commands[chosen.front()];
        result.value = parser.value(options[chosen.front()]);
    }
    return result;
}

std::optional<int> RunCommandLine(int argc, char **argv, const QString &iniPath)
{
    QStringList args;
    for (int i = 0; i < argc; ++i)
        args.append(QString::fromLocal8Bit(argv[i]));
    const TCommandLine line = ParseCommandLine(args, iniPath);
    switch (line.kind) {
    case TCommandLine::Kind::StartGui:
        return std::nullopt;
    case TCommandLine::Kind::Exit: {
        sorvel::platform::PrepareConsoleOutput();
        QTextStream(stdout) << line.out;
        QTextStream(stderr) << line.err;
        return line.exitCode;
    }
    case TCommandLine::Kind::RunCommand:
        break;
    }
    sorvel::platform::PrepareConsoleOutput();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QString::fromLatin1(AppTitle));
    QTextStream out(stdout);
    QTextStream err(stderr);
    TCommandContext context{iniPath, line.value, out, err};
    const int code = line.command->run(context);
    out.flush();
    err.flush();
    return code;
}

} // namespace sorvel::shell
