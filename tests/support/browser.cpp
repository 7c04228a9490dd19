#include "browser.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkProxy>
#include <QTcpSocket>
#include <QTimer>

BrowserResult browse(quint16 port, const QByteArray &request, int timeoutMs, qsizetype expectBytes)
{
    BrowserResult result;
    QTcpSocket socket;
    socket.setProxy(QNetworkProxy::NoProxy);
    QEventLoop loop;
    QObject::connect(&socket, &QTcpSocket::connected, [&] { socket.write(request); });
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] {
        result.received += socket.readAll();
        if (expectBytes > 0 && result.received.size() >= expectBytes)
            loop.quit();
    });
    QObject::connect(&socket, &QTcpSocket::disconnected, [&] {
        result.received += socket.readAll();
        result.closedByPeer = true;
        loop.quit();
    });
    QObject::connect(&socket, &QTcpSocket::errorOccurred, [&](QAbstractSocket::SocketError e) {
        if (e == QAbstractSocket::RemoteHostClosedError) {
            result.received += socket.readAll();
            result.closedByPeer = true;
        }
        loop.quit();
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    socket.connectToHost(QHostAddress::LocalHost, port);
    loop.exec();
    // Closing the socket below must not count as the peer's close.
    QObject::disconnect(&socket, nullptr, nullptr, nullptr);
    return result;
}

