// Feeds one input to the key parser, the integer conversion and the cipher. The cipher runs
// under the parsed table (whatever the parse left in it), through the vector and the scalar
// loops, which must agree; enciphering and deciphering must give the text back up to its
// first zero byte, and whole in the binary form, also when deciphered piece by piece.

#include "cipher.h"
#include "cipherkernels.h"
#include "fuzzcheck.h"
#include "strtoint.h"

#include <algorithm>
#include <cstdint>

using namespace sorvel::common;
using namespace sorvel::cipher;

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
        FUZZ_CHECK(DecryptBinary(QByteArrayView(c).sliced(1), start, key) == t);

        // The binary form through both loops, and as a stream cut into pieces whose sizes
        // come from the text itself.
        const QByteArray b = cipherkernel::decryptBinaryVia(Path::Best, t, pos, key);
        FUZZ_CHECK(b == cipherkernel::decryptBinaryVia(Path::Scalar, t, pos, key));
        DecryptStream dec(pos, key);
        QByteArray pieces;
        for (qsizetype at = 0, i = 0; at < t.size(); ++i) {
            const qsizetype k = std::min<qsizetype>(1 + static_cast<unsigned char>(t[i % t.size()]) % 40, t.size() - at);
            dec.append(t.sliced(at, k), pieces);
            at += k;
        }
        dec.finish(pieces);
        FUZZ_CHECK(pieces == b);
    }
    return 0;
}
