#pragma once
// Test bodies that no text rule may cut: random bytes with a zero byte among them.

#include <QByteArray>

// Random bytes, a zero byte at a third of the length, the same for the same seed.
inline QByteArray binaryBytes(qsizetype n, quint32 seed)
{
    QByteArray b(n, Qt::Uninitialized);
    quint32 x = seed * 2654435761u + 1;
    for (char &c : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x >> 24);
    }
    if (n > 0)
        b[n / 3] = '\0';
    return b;
}
