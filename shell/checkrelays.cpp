#include "checkrelays.h"

#include "commandline.h"
#include "relaycheck.h"

#include <QTextStream>

namespace sorvel::shell {

int CheckRelaysCommand(TCommandContext &context)
{
    QByteArray out;
    QByteArray err;
    const int code = proxy::RunRelayCheckCommand(context.iniPath, out, err);
    context.out << QString::fromUtf8(out);
    context.err << QString::fromUtf8(err);
    return code;
}

} // namespace sorvel::shell
