#include "freeport.h"

#include <QNetworkProxy>
#include <QTcpServer>

quint16 freeLoopbackPort()
{
    QTcpServer s;
    s.setProxy(QNetworkProxy::NoProxy);
    if (!s.listen(QHostAddress::LocalHost, 0))
        return 0;
    return s.serverPort();
}
