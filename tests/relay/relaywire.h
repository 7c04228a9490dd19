#pragma once
// What the proxy does on its side of the relay protocol, for tests that play the proxy:
// encipher an envelope from its middle byte, read the payload between the first two "|".

#include "cipher.h"
#include "settingsstore.h"
#include "binarydata.h"

#include <QByteArray>
#include <optional>

inline sorvel::cipher::TKeyTable defaultKeyTable()
{
    sorvel::cipher::TKeyTable t{};
    sorvel::cipher::ParseRandKey(sorvel::settings::DefaultRandKey, t);
    return t;
}

inline QByteArray encipherEnvelope(const QByteArray &envelope, const sorvel::cipher::TKeyTable &table)
{
    return sorvel::cipher::Encrypt(envelope, envelope.at(envelope.size() / 2 - 1), table);
}

// The plain answer inside a relay answer body, or nothing when it holds no payload.
inline std::optional<QByteArray> readRelayAnswer(const QByteArray &body, const sorvel::cipher::TKeyTable &table)
{
    const qsizetype first = body.indexOf('|');
    if (first < 0)
        return std::nullopt;
    QByteArray payload = body.mid(first + 1);
    const qsizetype second = payload.indexOf('|'); // the key character counts too
    if (second >= 0)
        payload.truncate(second);
    if (payload.isEmpty() || static_cast<unsigned char>(payload[0]) > 127)
        return std::nullopt;
    return sorvel::cipher::DecryptBinary(payload.mid(1), static_cast<unsigned char>(payload[0]), table);
}

// Whether a relay answer body holds its closing "|": the relay writes it only after a
// complete plain answer.
inline bool relayAnswerClosed(const QByteArray &body)
{
    const qsizetype first = body.indexOf('|');
    return first >= 0 && body.indexOf('|', first + 2) >= 0;
}

// Header lines of an HTTP message (status or request line first), without line ends.
inline QByteArrayList headLines(const QByteArray &message)
{
    const qsizetype end = message.indexOf("\r\n\r\n");
    QByteArrayList lines;
    for (const QByteArray &l : (end < 0 ? message : message.left(end)).split('\n'))
        lines.append(l.endsWith('\r') ? l.chopped(1) : l);
    return lines;
}

inline QByteArray bodyOf(const QByteArray &message)
{
    const qsizetype end = message.indexOf("\r\n\r\n");
    return end < 0 ? QByteArray() : message.mid(end + 4);
}
