#include "relaytext.h"

#include "keycheck.h"
#include "settingsstore.h"

using namespace sorvel::cipher;

void UseDefaultKey()
{
    static const bool parsed = [] {
        ParseRandKey(sorvel::settings::DefaultRandKey);
        return true;
    }();
    Q_UNUSED(parsed);
}

QByteArray RelayAnswerBody(const QByteArray &plain, char start, const TKeyTable &table)
{
    return "|" + Encrypt(plain, start, table) + "|" + CheckTrailer(CheckOf(CheckKey(table), plain));
}

QByteArray bodyOf(const QByteArray &rawRequest)
{
    const qsizetype end = rawRequest.indexOf("\r\n\r\n");
    return end < 0 ? QByteArray() : rawRequest.mid(end + 4);
}
