#pragma once
// A browser's request as the request reader hands it to the planner, for tests that plan
// without sockets.

#include "requestreader.h"

#include <QByteArray>
#include <QByteArrayList>

// METHOD TARGET VERSION with `headers`; a "?" in the target starts its query.
inline sorvel::proxy::TRequestRecord requestRecord(const QByteArray &method, const QByteArray &target, QByteArrayList headers = {},
                                    const QByteArray &version = "HTTP/1.0")
{
    sorvel::proxy::TRequestRecord r;
    r.method = method;
    const qsizetype q = target.indexOf('?');
    r.path = q < 0 ? target : target.left(q);
    r.query = q < 0 ? QByteArray() : target.mid(q + 1);
    r.version = version;
    r.headers = std::move(headers);
    return r;
}
