// Feeds one input to the proxy's reading of a relay answer, as received and as the reference
// relay would encipher it: whatever arrives gives either a plain answer or the relay's own
// text with CR LF line ends; what the relay enciphers reads back whole, zero bytes included.
// The checks the engine makes of an answer before it keeps a connection open run on both.

#include "fuzzcheck.h"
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const TKeyTable &key = defaultKeyTable();
    const QByteArrayView in(reinterpret_cast<const char *>(data), qsizetype(size));

    const sorvel::proxy::RelayAnswer read = sorvel::proxy::ReadRelayAnswer(in, key);
    checkShape(read, in.size());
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
