#include "cacommands.h"

#include "catrust.h"
#include "commandline.h"

#include <QFileInfo>
#include <QTextStream>

#include <cstdio>
#include <cstring>

int InstallCaCommand(TCommandContext &context)
{
    // The CA lives beside the settings file.
    return InstallCa(QFileInfo(context.iniPath).absolutePath(), context.out, context.err);
}

int RemoveCaCommand(TCommandContext &context)
{
    return RemoveCa(QFileInfo(context.iniPath).absolutePath(), context.out, context.err);
}

bool SwitchUserForCaCommands(int argc, char **argv)
{
    bool wanted = false;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        a += (a[0] == '-') + (a[0] == '-' && a[1] == '-');
        wanted = wanted || std::strcmp(a, "install-ca") == 0 || std::strcmp(a, "remove-ca") == 0;
    }
    if (!wanted)
        return true;
    QString error;
    if (SwitchToSudoInvoker(error))
        return true;
    std::fprintf(stderr, "sorvel: %s\n", qPrintable(error));
    return false;
}
