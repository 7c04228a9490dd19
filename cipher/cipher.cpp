#include "cipher.h"
#include "cipherkernels.h"

#include "bytetext.h"
#include "strtoint.h"

#include <cstdio>
#include <algorithm>
#include <cstring>

#include "platform.h"

namespace sorvel::cipher {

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

bool ParseRandKey(QByteArrayView keyText, TKeyTable &table)
{
    QByteArrayView rest = keyText;
    for (int i = 0; i < 127; ++i) {
        const qsizetype comma = common::bytetext::findSeparator(rest, ',');
        const QByteArrayView field = comma < 0 ? QByteArrayView() : rest.first(comma);
        qint32 v = 0;
        if (!common::TryStrToInt(field, v)) {
            reportKeyError();
            return false;
        }
        table[i] = static_cast<std::uint8_t>(v);
        rest = comma < 0 ? QByteArrayView() : rest.sliced(comma + 1);
    }
    qint32 v = 0;
    if (!common::TryStrToInt(rest, v)) {
        reportKeyError();
        return false;
    }
    table[127] = static_cast<std::uint8_t>(v);
    return true;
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

namespace {

template <bool EndAtZeroByte, bool Hold>
DecryptRun decryptScalarLoop(const std::uint8_t *in, std::size_t n, std::uint8_t *out, unsigned p,
                             const std::uint8_t *key2)
{
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t v = in[i];
        if (v <= 31)
            continue;
        if (v == static_cast<std::uint8_t>(EscapeMarker)) {
            if (i + 2 < n) {
                const std::uint8_t h = static_cast<std::uint8_t>(in[i + 1] - HighNibbleBase) & 15;
                const std::uint8_t l = static_cast<std::uint8_t>(LowNibbleTop - in[i + 2]) & 15;
                v = static_cast<std::uint8_t>(h * 16 + l);
                i += 2;
            } else if (Hold) {
                return {k, i};
            }
            // Otherwise a marker in one of the last two places has no room for its nibbles
            // and stands for itself.
        }
        const std::uint8_t b = static_cast<std::uint8_t>(v - CipherOffset) ^ key2[p];
        p = (p + 1) & 127;
        if (EndAtZeroByte && b == 0)
            return {k, i + 1};
        out[k++] = b;
    }
    return {k, n};
}

} // namespace

DecryptRun decryptScalar(const std::uint8_t *in, std::size_t n, std::uint8_t *out, unsigned p, const std::uint8_t *key2,
                         unsigned flags)
{
    switch (flags & (EndAtZero | HoldOpenEscape)) {
    case EndAtZero:
        return decryptScalarLoop<true, false>(in, n, out, p, key2);
    case EndAtZero | HoldOpenEscape:
        return decryptScalarLoop<true, true>(in, n, out, p, key2);
    case HoldOpenEscape:
        return decryptScalarLoop<false, true>(in, n, out, p, key2);
    default:
        return decryptScalarLoop<false, false>(in, n, out, p, key2);
    }
}

namespace {

// A fresh buffer of many megabytes costs more in page faults on first touch than the cipher
// loop itself; asking for transparent huge pages cuts the number of faults 512-fold where
// the kernel offers them. Advice only: without it nothing changes but the speed.
void adviseLargeBuffer(char *data, std::size_t size)
{
    constexpr std::size_t Threshold = std::size_t(8) << 20;
    if (size >= Threshold)
        platform::AdviseLargeBuffer(data, size);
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

QByteArray decryptWith(Path path, QByteArrayView text, int keyPos, const TKeyTable &table, unsigned flags)
{
    const std::size_t n = static_cast<std::size_t>(text.size());
    QByteArray out(qsizetype(n + 1), Qt::Uninitialized);
    adviseLargeBuffer(out.data(), std::size_t(out.size()));
    // Positions outside the table are taken modulo 128 (two's complement keeps -1 at 127).
    const unsigned p = static_cast<unsigned>(keyPos) & 127;
    const DoubledKey key(table);
    const DecryptFn fn = path == Path::Best ? bestKernels().decrypt : kernelsFor(path).decrypt;
    const DecryptRun r = fn(reinterpret_cast<const std::uint8_t *>(text.data()), n,
                            reinterpret_cast<std::uint8_t *>(out.data()), p, key.bytes, flags);
    out.truncate(qsizetype(r.written));
    return out;
}

} // namespace

EncryptFn bestEncrypt()
{
    return bestKernels().encrypt;
}

DecryptFn bestDecrypt()
{
    return bestKernels().decrypt;
}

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
    return decryptWith(path, text, keyPos, table, EndAtZero);
}

QByteArray decryptBinaryVia(Path path, QByteArrayView text, int keyPos, const TKeyTable &table)
{
    return decryptWith(path, text, keyPos, table, 0);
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

QByteArray DecryptBinary(QByteArrayView text, int keyPos, const TKeyTable &table)
{
    return cipherkernel::decryptBinaryVia(cipherkernel::Path::Best, text, keyPos, table);
}

EncryptStream::EncryptStream(char start, const TKeyTable &table)
    : m_key(table), m_start(start), m_pos(0)
{
    const auto s = static_cast<std::uint8_t>(start);
    if (s < 32 || s > 127)
        m_start = ' ';
    m_pos = static_cast<std::uint8_t>(m_start);
}

qsizetype EncryptStream::write(QByteArrayView piece, char *out)
{
    const std::size_t n = static_cast<std::size_t>(piece.size());
    const std::size_t k = cipherkernel::bestEncrypt()(reinterpret_cast<const std::uint8_t *>(piece.data()), n,
                                                     reinterpret_cast<std::uint8_t *>(out), m_pos, m_key.bytes);
    m_pos = static_cast<unsigned>((m_pos + n) & 127);
    return qsizetype(k);
}

void EncryptStream::append(QByteArrayView piece, QByteArray &out)
{
    const qsizetype old = out.size();
    out.resize(old + 3 * piece.size());
    out.truncate(old + write(piece, out.data() + old));
}

DecryptStream::DecryptStream(int keyPos, const TKeyTable &table)
    : m_key(table), m_pos(static_cast<unsigned>(keyPos) & 127), m_held{}
{
}

qsizetype DecryptStream::write(QByteArrayView piece, char *out)
{
    using namespace cipherkernel;
    const DecryptFn fn = bestDecrypt();
    qsizetype written = 0;
    if (m_heldCount > 0) {
        // A marker from the end of the last piece: with the bytes that follow it, it makes
        // one escape once three bytes are there.
        std::uint8_t escape[3];
        std::memcpy(escape, m_held, size_t(m_heldCount));
        const qsizetype take = std::min<qsizetype>(3 - m_heldCount, piece.size());
        std::memcpy(escape + m_heldCount, piece.data(), size_t(take));
        if (m_heldCount + take < 3) {
            std::memcpy(m_held + m_heldCount, piece.data(), size_t(take));
            m_heldCount += int(take);
            return 0;
        }
        const DecryptRun r = decryptScalar(escape, 3, reinterpret_cast<std::uint8_t *>(out), m_pos, m_key.bytes, 0);
        m_pos = static_cast<unsigned>((m_pos + r.written) & 127);
        written += qsizetype(r.written);
        m_heldCount = 0;
        piece = piece.sliced(take);
    }
    const DecryptRun r = fn(reinterpret_cast<const std::uint8_t *>(piece.data()), std::size_t(piece.size()),
                            reinterpret_cast<std::uint8_t *>(out + written), m_pos, m_key.bytes, HoldOpenEscape);
    m_pos = static_cast<unsigned>((m_pos + r.written) & 127);
    written += qsizetype(r.written);
    m_heldCount = int(piece.size() - qsizetype(r.consumed));
    std::memcpy(m_held, piece.data() + r.consumed, size_t(m_heldCount));
    m_written += written;
    return written;
}

void DecryptStream::append(QByteArrayView piece, QByteArray &out)
{
    const qsizetype old = out.size();
    out.resize(old + piece.size() + 2);
    out.truncate(old + write(piece, out.data() + old));
}

void DecryptStream::finish(QByteArray &out)
{
    if (m_heldCount == 0)
        return;
    std::uint8_t plain[2];
    const cipherkernel::DecryptRun r = cipherkernel::decryptScalar(reinterpret_cast<const std::uint8_t *>(m_held),
                                                                   std::size_t(m_heldCount), plain, m_pos,
                                                                   m_key.bytes, 0);
    m_pos = static_cast<unsigned>((m_pos + r.written) & 127);
    m_heldCount = 0;
    m_written += qsizetype(r.written);
    out.append(reinterpret_cast<const char *>(plain), qsizetype(r.written));
}

QByteArray MakeStoredPassword(QByteArrayView plain, const TKeyTable &table)
{
    return Encrypt(plain, char(PasswordKeyPos), table).mid(1);
}

QByteArray ReadStoredPassword(QByteArrayView stored, const TKeyTable &table)
{
    return Decrypt(stored, PasswordKeyPos, table);
}

} // namespace sorvel::cipher
