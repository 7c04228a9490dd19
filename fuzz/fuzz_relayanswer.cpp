// Feeds one input to the proxy's reading of a relay answer, as received and as the reference
// relay would encipher it: whatever arrives gives either a plain answer or the relay's own
// text with CR LF line ends; what the relay enciphers reads back whole, zero bytes included.
// The checks the engine makes of an answer before it keeps a connection open run on both.
// The one reader gives the same in pieces of any size as in one, and the same as the
// protocol's plain description (normalise the lines, decipher between the first two "|").

#include "fuzzcheck.h"
#include "relayanswerreader.h"
#include "relayproto.h"
#include "sorvelengine.h"

#include <cstdint>

using namespace sorvel::cipher;
using namespace sorvel::relay;

namespace {

void checkShape(const sorvel::proxy::RelayAnswer &a, qsizetype inputSize)
{
    if (a.ok) {
        FUZZ_CHECK(a.text.size() <= inputSize);
        return;
    }
    // The relay's own text, normalised: no "|", every line ended by CR LF.
    FUZZ_CHECK(!a.text.contains('|') && !a.text.contains('\0'));
    FUZZ_CHECK(a.text.isEmpty() || a.text.endsWith("\r\n"));
    for (qsizetype i = 0; i < a.text.size(); ++i) {
        if (a.text[i] == '\n')
            FUZZ_CHECK(i > 0 && a.text[i - 1] == '\r');
        if (a.text[i] == '\r')
            FUZZ_CHECK(i + 1 < a.text.size() && a.text[i + 1] == '\n');
    }
}

// The reading as the protocol describes it, step by step, in one piece.
sorvel::proxy::RelayAnswer describedReading(QByteArrayView received, const TKeyTable &table)
{
    const qsizetype nul = received.indexOf('\0');
    if (nul >= 0)
        received = received.first(nul);
    QByteArray text;
    for (qsizetype i = 0; i < received.size();) {
        qsizetype j = i;
        while (j < received.size() && received[j] != '\r' && received[j] != '\n')
            ++j;
        text += received.sliced(i, j - i);
        text += "\r\n";
        if (j + 1 < received.size() && received[j] == '\r' && received[j + 1] == '\n')
            j += 2;
        else if (j < received.size())
            j += 1;
        i = j;
    }
    const qsizetype first = text.indexOf('|');
    if (first < 0)
        return {false, text};
    QByteArrayView payload = QByteArrayView(text).sliced(first + 1);
    if (const qsizetype second = payload.indexOf('|'); second >= 0)
        payload = payload.first(second);
    if (payload.isEmpty() || static_cast<unsigned char>(payload[0]) > 127)
        return {};
    return {true, DecryptBinary(payload.sliced(1), static_cast<unsigned char>(payload[0]), table)};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const TKeyTable &key = defaultKeyTable();
    const QByteArrayView in(reinterpret_cast<const char *>(data), qsizetype(size));

    const sorvel::proxy::RelayAnswer read = sorvel::proxy::ReadRelayAnswer(in, key);
    checkShape(read, in.size());
    const sorvel::proxy::RelayAnswer described = describedReading(in, key);
    FUZZ_CHECK(read.ok == described.ok && read.text == described.text);

    // In pieces whose sizes the input's first bytes choose, with the own text kept whole.
    for (const qsizetype step : {qsizetype(1), qsizetype(2) + (size ? data[0] % 7 : 0), qsizetype(64)}) {
        sorvel::proxy::RelayAnswerReader reader(key);
        QByteArray plain;
        for (qsizetype at = 0; at < in.size(); at += step)
            reader.feed(in.sliced(at, std::min(step, in.size() - at)), plain);
        reader.finish(plain);
        FUZZ_CHECK(reader.payload() == read.ok);
        FUZZ_CHECK((reader.payload() ? plain : reader.ownText()) == read.text);
        FUZZ_CHECK(reader.payload() || plain.isEmpty());
        FUZZ_CHECK(!reader.payload() || reader.separatorSeen());
    }
    // What the engine asks of the answer it passes on.
    for (const QByteArrayView answer : {in, QByteArrayView(read.text)}) {
        const bool whole = sorvel::proxy::AnswerIsWhole(answer);
        FUZZ_CHECK(!whole || sorvel::proxy::AnswerEndIsKnown(answer));
        FUZZ_CHECK(sorvel::proxy::DeclaredLength(answer) >= -1);
    }

    // What the reference relay sends for this plain answer reads back whole.
    const QByteArray sent = EncipherAnswer(in, key);
    const sorvel::proxy::RelayAnswer back = sorvel::proxy::ReadRelayAnswer(sent, key);
    FUZZ_CHECK(back.ok || in.isEmpty());
    FUZZ_CHECK(back.text == in);
    return 0;
}
