#include "cacommands.h"

#include "catrust.h"
#include "commandline.h"
#include "settingslocation.h"

#include <QFileInfo>
#include <QTextStream>

#include <cstdio>
#include <cstring>

namespace sorvel::shell {

int InstallCaCommand(TCommandContext &context)
{
    // The CA lives beside the settings file, whose folder (the user's own, 0700) is made
    // here as the start-up would make it: an account that never ran Sorvel has none yet.
    settings::TSettingsLocation location;
    location.iniPath = context.iniPath;
    location.folder = QFileInfo(context.iniPath).absolutePath();
    QString error;
    if (!settings::PrepareSettingsFolder(location, error)) {
        context.err << "sorvel: " << error << '\n';
        return 1;
    }
    return tls::InstallCa(location.folder, context.out, context.err);
}

int RemoveCaCommand(TCommandContext &context)
{
    return tls::RemoveCa(QFileInfo(context.iniPath).absolutePath(), context.out, context.err);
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
    if (tls::SwitchToSudoInvoker(error))
        return true;
    std::fprintf(stderr, "sorvel: %s\n", qPrintable(error));
    return false;
}

} // namespace sorvel::shell
