#include "checkrelays.h"

#include "commandline.h"
#include "relaycheck.h"

#include <QTextStream>

int CheckRelaysCommand(TCommandContext &context)
{
    QByteArray out;
    QByteArray err;
    const int code = RunRelayCheckCommand(context.iniPath, out, err);
    context.out << QString::fromUtf8(out);
    context.err << QString::fromUtf8(err);
    return code;
}
