#include "freeport.h"

#include "testsockets.h"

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

RefusingPort::RefusingPort() : m_fd(testsock::bindLoopback(&m_port))
{
}

RefusingPort::~RefusingPort()
{
    testsock::close(m_fd);
}
