#include "cipher.h"
#include "cipherkernels.h"

#include "bytetext.h"
#include "strtoint.h"

#include <cstdio>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

TKeyTable KeyTable{};

const char *const RandKeyErrorMessage = "RandKeyがｴﾗｰ";

namespace {

KeyErrorReporter &reporter()
{
    static KeyErrorReporter r;
    return r;
}

void reportKeyError()
{
    if (reporter())
        reporter()(QByteArray(RandKeyErrorMessage));
    else
        std::fprintf(stderr, "%s\n", RandKeyErrorMessage);
}

constexpr bool needsEscape(std::uint8_t v)
{
    return v <= 31 || v == '|' || v == static_cast<std::uint8_t>(EscapeMarker);
}

} // namespace

void SetKeyErrorReporter(KeyErrorReporter r)
{
    reporter() = std::move(r);
}

void ParseRandKey(QByteArrayView keyText, TKeyTable &table)
{
    QByteArrayView rest = keyText;
    for (int i = 0; i < 127; ++i) {
        const qsizetype comma = bytetext::findSeparator(rest, ',');
        const QByteArrayView field = comma < 0 ? QByteArrayView() : rest.first(comma);
        qint32 v = 0;
        if (!TryStrToInt(field, v)) {
            reportKeyError();
            return;
        }
        table[i] = static_cast<std::uint8_t>(v);
        rest = comma < 0 ? QByteArrayView() : rest.sliced(comma + 1);
    }
    qint32 v = 0;
    if (!TryStrToInt(rest, v)) {
        reportKeyError();
        return;
    }
    table[127] = static_cast<std::uint8_t>(v);
}

namespace cipherkernel {

DoubledKey::DoubledKey(const TKeyTable &table)
{
    std::memcpy(bytes, table.data(), 128);
    std::memcpy(bytes + 128, table.data(), 128);
}

namespace {

// For every value x = byte XOR key byte: the cipher characters of x + CipherOffset packed
// little-endian in the low three bytes, and their count (1 or 3) in the top byte.
constexpr std::array<std::uint32_t, 256> makeEncodeTable()
{
    std::array<std::uint32_t, 256> t{};
    for (unsigned x = 0; x < 256; ++x) {
        const std::uint8_t v = static_cast<std::uint8_t>(x + CipherOffset);
        if (needsEscape(v)) {
            const std::uint32_t hi = static_cast<std::uint8_t>(HighNibbleBase + (v >> 4));
            const std::uint32_t lo = static_cast<std::uint8_t>(LowNibbleTop - (v & 15));
            t[x] = static_cast<std::uint8_t>(EscapeMarker) | (hi << 8) | (lo << 16) | (3u << 24);
        } else {
            t[x] = v | (1u << 24);
        }
    }
    return t;
}

constexpr std::array<std::uint32_t, 256> EncodeTable = makeEncodeTable();

} // namespace

std::size_t encryptScalar(const std::uint8_t *in, std::size_t n, std::uint8_t *out, unsigned p, const std::uint8_t *key2)
{
    std::uint8_t *o = out;
    std::size_t i = 0;
    // Each step writes four bytes and keeps one to three of them; the last byte is written
    // exactly so that the spare byte never lands past the 3n bytes of room.
    for (; i + 1 < n; ++i) {
        const std::uint32_t e = EncodeTable[in[i] ^ key2[p]];
        p = (p + 1) & 127;
        std::memcpy(o, &e, 4);
        o += e >> 24;
    }
    if (i < n) {
        const std::uint32_t e = EncodeTable[in[i] ^ key2[p]];
        const unsigned len = e >> 24;
        for (unsigned j = 0; j < len; ++j)
            o[j] = static_cast<std::uint8_t>(e >> (8 * j));
        o += len;
    }
    return static_cast<std::size_t>(o - out);
}

std::size_t decryptScalar(const std::uint8_t *in, std::size_t n, std::uint8_t *out, unsigned p, const std::uint8_t *key2)
{
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t v = in[i];
        if (v <= 31)
            continue;
        // A marker in one of the last two places has no room for its nibbles and stands
        // for itself.
        if (v == static_cast<std::uint8_t>(EscapeMarker) && i + 2 < n) {
            const std::uint8_t h = static_cast<std::uint8_t>(in[i + 1] - HighNibbleBase) & 15;
            const std::uint8_t l = static_cast<std::uint8_t>(LowNibbleTop - in[i + 2]) & 15;
            v = static_cast<std::uint8_t>(h * 16 + l);
            i += 2;
        }
        const std::uint8_t b = static_cast<std::uint8_t>(v - CipherOffset) ^ key2[p];
        p = (p + 1) & 127;
        if (b == 0)
            break;
        out[k++] = b;
    }
    return k;
}

namespace {

// A fresh buffer of many megabytes costs more in page faults on first touch than the cipher
// loop itself; asking for transparent huge pages cuts the number of faults 512-fold where
// the kernel offers them. Advice only: without it nothing changes but the speed.
void adviseLargeBuffer(char *data, std::size_t size)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::size_t Threshold = std::size_t(8) << 20;
    if (size < Threshold)
        return;
    static const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
    if (end > begin)
        madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

struct Kernels
{
    EncryptFn encrypt;
    DecryptFn decrypt;
};

Kernels kernelsFor(Path path)
{
    if (path != Path::Scalar && avx2Supported())
        return {encryptAvx2, decryptAvx2};
    return {encryptScalar, decryptScalar};
}

const Kernels &bestKernels()
{
    static const Kernels k = kernelsFor(Path::Best);
    return k;
}

} // namespace

QByteArray encryptVia(Path path, QByteArrayView text, char start, const TKeyTable &table)
{
    std::uint8_t s = static_cast<std::uint8_t>(start);
    if (s < 32 || s > 127)
        s = 32;
    const std::size_t n = static_cast<std::size_t>(text.size());
    QByteArray out(qsizetype(3 * n + 1), Qt::Uninitialized);
    adviseLargeBuffer(out.data(), std::size_t(out.size()));
    auto *o = reinterpret_cast<std::uint8_t *>(out.data());
    o[0] = s;
    const DoubledKey key(table);
    const EncryptFn fn = path == Path::Best ? bestKernels().encrypt : kernelsFor(path).encrypt;
    const std::size_t k = fn(reinterpret_cast<const std::uint8_t *>(text.data()), n, o + 1, s, key.bytes);
    out.truncate(qsizetype(k + 1));
    return out;
}

QByteArray decryptVia(Path path, QByteArrayView text, int keyPos, const TKeyTable &table)
{
    const std::size_t n = static_cast<std::size_t>(text.size());
    QByteArray out(qsizetype(n + 1), Qt::Uninitialized);
    adviseLargeBuffer(out.data(), std::size_t(out.size()));
    // Positions outside the table are taken modulo 128 (two's complement keeps -1 at 127).
    const unsigned p = static_cast<unsigned>(keyPos) & 127;
    const DoubledKey key(table);
    const DecryptFn fn = path == Path::Best ? bestKernels().decrypt : kernelsFor(path).decrypt;
    const std::size_t k = fn(reinterpret_cast<const std::uint8_t *>(text.data()), n,
                             reinterpret_cast<std::uint8_t *>(out.data()), p, key.bytes);
    out.truncate(qsizetype(k));
    return out;
}

} // namespace cipherkernel

QByteArray Encrypt(QByteArrayView text, char start, const TKeyTable &table)
{
    return cipherkernel::encryptVia(cipherkernel::Path::Best, text, start, table);
}

QByteArray Decrypt(QByteArrayView text, int keyPos, const TKeyTable &table)
{
    return cipherkernel::decryptVia(cipherkernel::Path::Best, text, keyPos, table);
}

QByteArray MakeStoredPassword(QByteArrayView plain, const TKeyTable &table)
{
    return Encrypt(plain, char(PasswordKeyPos), table).mid(1);
}

QByteArray ReadStoredPassword(QByteArrayView stored, const TKeyTable &table)
{
    return Decrypt(stored, PasswordKeyPos, table);
}
