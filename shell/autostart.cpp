#include "autostart.h"

#include "platform.h"

namespace sorvel::shell {

QString AutostartEntryPath()
{
    return sorvel::platform::LoginStartLocation();
}

bool AutostartIsOn(const QString &path)
{
    return sorvel::platform::LoginStartIsOn(path);
}

bool SetAutostart(bool on, const QString &path, const QString &program, QString &error)
{
    return sorvel::platform::SetLoginStart(on, path, program, error);
}

} // namespace sorvel::shell
