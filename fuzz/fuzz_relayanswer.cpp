// Feeds one input to the proxy's reading of a relay answer, as received and as the reference
// relay would encipher it: whatever arrives gives either a plain answer without zero bytes
// or the relay's own text with CR LF line ends; what the relay enciphers reads back whole.
// The checks the engine makes of an answer before it keeps a connection open run on both.

#include "relayproto.h"
#include "settingsstore.h"
#include "sorvelengine.h"

#include <cstdint>
#include <cstdlib>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

void checkShape(const sorvel::RelayAnswer &a, qsizetype inputSize)
{
    check(!a.text.contains('\0'));
    if (a.ok) {
        check(a.text.size() <= inputSize);
        return;
    }
    // The relay's own text, normalised: no "|", every line ended by CR LF.
    check(!a.text.contains('|'));
    check(a.text.isEmpty() || a.text.endsWith("\r\n"));
    for (qsizetype i = 0; i < a.text.size(); ++i) {
        if (a.text[i] == '\n')
            check(i > 0 && a.text[i - 1] == '\r');
        if (a.text[i] == '\r')
            check(i + 1 < a.text.size() && a.text[i + 1] == '\n');
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static TKeyTable key = [] {
        TKeyTable k{};
        ParseRandKey(DefaultRandKey, k);
        return k;
    }();
    const QByteArrayView in(reinterpret_cast<const char *>(data), qsizetype(size));

    const sorvel::RelayAnswer read = sorvel::ReadRelayAnswer(in, key);
    checkShape(read, in.size());
    // What the engine asks of the answer it passes on.
    for (const QByteArrayView answer : {in, QByteArrayView(read.text)}) {
        const bool whole = sorvel::AnswerIsWhole(answer);
        check(!whole || sorvel::AnswerEndIsKnown(answer));
        check(sorvel::DeclaredLength(answer) >= -1);
    }

    // What the reference relay sends for this plain answer reads back up to its first zero byte.
    const QByteArray sent = EncipherAnswer(in, key);
    const sorvel::RelayAnswer back = sorvel::ReadRelayAnswer(sent, key);
    const qsizetype zero = in.indexOf('\0');
    const QByteArrayView expected = zero < 0 ? in : in.first(zero);
    check(back.ok || expected.isEmpty());
    check(back.text == expected);
    return 0;
}
