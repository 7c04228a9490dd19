#include "browser.h"

BrowserResult browse(quint16 port, const QByteArray &request, int timeoutMs, qsizetype expectBytes)
{
    RawHttpClient browser(port);
    BrowserResult result;
    if (!browser.send(request))
        return result;
    browser.readUntil([expectBytes](const QByteArray &r) { return expectBytes > 0 && r.size() >= expectBytes; },
                      timeoutMs);
    result.received = browser.received();
    result.closedByPeer = browser.atEnd() && !browser.wasReset();
    return result;
}
