#pragma once
// One request to a server in another process, on a blocking loopback socket.

#include <QByteArray>

// Sends `request` on a new connection to 127.0.0.1:`port` and reads the answer's first line
// (empty when the connect failed or nothing came within `timeoutMs`).
QByteArray firstAnswerLine(quint16 port, const QByteArray &request, int timeoutMs = 10000);
