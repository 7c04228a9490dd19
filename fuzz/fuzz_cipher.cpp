// Feeds one input to the key parser, the integer conversion and the cipher. The cipher runs
// under the parsed table (whatever the parse left in it), through the vector and the scalar
// loops, which must agree; enciphering and deciphering must give the text back up to its
// first zero byte.

#include "cipher.h"
#include "cipherkernels.h"
#include "fuzzcheck.h"
#include "strtoint.h"

#include <cstdint>

using cipherkernel::Path;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const bool quiet = [] {
        SetKeyErrorReporter([](const QByteArray &) {});
        return true;
    }();
    (void)quiet;
    if (size == 0)
        return 0;
    // First byte: key position and start character; then the key text up to the first
    // newline; the rest is the text.
    const int pos = data[0];
    const QByteArrayView all(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    const qsizetype nl = all.indexOf('\n');
    const QByteArrayView keyText = nl < 0 ? all : all.first(nl);
    const QByteArrayView text = nl < 0 ? QByteArrayView() : all.sliced(nl + 1);

    TKeyTable key{};
    ParseRandKey(keyText, key);

    qint32 v = 0;
    const bool ok = TryStrToInt(keyText, v);
    try {
        const qint32 w = StrToInt(keyText);
        FUZZ_CHECK(ok && w == v);
    } catch (const EConvertError &) {
        FUZZ_CHECK(!ok);
    }

    for (const QByteArrayView t : {text, all}) {
        const QByteArray d = cipherkernel::decryptVia(Path::Best, t, pos - 64, key);
        FUZZ_CHECK(d == cipherkernel::decryptVia(Path::Scalar, t, pos - 64, key) && !d.contains('\0'));

        const QByteArray c = cipherkernel::encryptVia(Path::Best, t, char(pos), key);
        FUZZ_CHECK(c == cipherkernel::encryptVia(Path::Scalar, t, char(pos), key) && c.size() <= 3 * t.size() + 1);
        const int start = static_cast<unsigned char>(c[0]);
        const qsizetype zero = t.indexOf('\0');
        const QByteArrayView expected = zero < 0 ? t : t.first(zero);
        FUZZ_CHECK(Decrypt(QByteArrayView(c).sliced(1), start, key) == expected);
    }
    return 0;
}
