// AVX2 loops of the relay cipher. They give byte for byte the output of the scalar loops in
// cipher.cpp; only the way there differs. Built for every x86-64 target with per-function
// target attributes, and used only when the processor reports AVX2 at run time.

#include "cipherkernels.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <array>
#include <cstring>

#define SORVEL_AVX2 __attribute__((target("avx2,bmi,bmi2,popcnt")))

namespace sorvel::cipher {

namespace cipherkernel {

namespace {

constexpr std::uint8_t Marker = static_cast<std::uint8_t>(EscapeMarker);

// Encrypt expands groups of four enciphered values. A group sits in one register as its four
// single-character forms (bytes 0..3, the marker where a value escapes), its four high-nibble
// characters (4..7) and its four low-nibble characters (8..11). For each 4-bit escape mask,
// the shuffle that lays out the group's output (at most 12 bytes); its last byte holds the
// output length, so that one index finds both.
struct ExpandTable
{
    alignas(16) std::uint8_t shuffle[16][16];
};

constexpr ExpandTable makeExpandTable()
{
    ExpandTable t{};
    for (unsigned m = 0; m < 16; ++m) {
        unsigned k = 0;
        for (unsigned j = 0; j < 4; ++j) {
            t.shuffle[m][k++] = static_cast<std::uint8_t>(j);
            if (m & (1u << j)) {
                t.shuffle[m][k++] = static_cast<std::uint8_t>(4 + j);
                t.shuffle[m][k++] = static_cast<std::uint8_t>(8 + j);
            }
        }
        const std::uint8_t length = static_cast<std::uint8_t>(k);
        while (k < 15)
            t.shuffle[m][k++] = 0x80;
        t.shuffle[m][15] = length;
    }
    return t;
}

constexpr ExpandTable Expand = makeExpandTable();

// Decrypt compacts groups of eight values: for each 8-bit mask of the values to keep, the
// shuffle indices that move them to the front, for a group in the low half of a register
// (indices 0..7, unused places 0 so that the high group's indices can be or-ed in) and in the
// high half (8..15). `shift[c]` moves the high group's indices up by c places, behind the c
// values the low group keeps.
struct CompactTable
{
    std::array<std::uint64_t, 256> low;
    std::array<std::uint64_t, 256> high;
    alignas(16) std::uint8_t shift[9][16];
};

constexpr CompactTable makeCompactTable()
{
    CompactTable t{};
    for (unsigned m = 0; m < 256; ++m) {
        std::uint64_t lo = 0, hi = 0;
        unsigned k = 0;
        for (unsigned j = 0; j < 8; ++j) {
            if (m & (1u << j)) {
                lo |= std::uint64_t(j) << (8 * k);
                hi |= std::uint64_t(j + 8) << (8 * k);
                ++k;
            }
        }
        for (; k < 8; ++k)
            hi |= std::uint64_t(0x80) << (8 * k);
        t.low[m] = lo;
        t.high[m] = hi;
    }
    for (unsigned c = 0; c <= 8; ++c)
        for (unsigned j = 0; j < 16; ++j)
            t.shift[c][j] = static_cast<std::uint8_t>(j >= c ? j - c : 0x80);
    return t;
}

constexpr CompactTable Compact = makeCompactTable();

SORVEL_AVX2 inline std::uint8_t *emitGroup(std::uint8_t *o, __m128i group, std::uint64_t entry)
{
    const std::uint8_t *e = &Expand.shuffle[0][0] + entry;
    _mm_storeu_si128(reinterpret_cast<__m128i *>(o), _mm_shuffle_epi8(group, _mm_load_si128(reinterpret_cast<const __m128i *>(e))));
    return o + e[15];
}

// Deciphers the single-character values of a 16-byte half, `keep` marking the positions
// that make output, from key position `p`. With EndAtZeroByte, returns false at a plain zero
// byte, with `k` counting the output before it.
template <bool EndAtZeroByte>
SORVEL_AVX2 inline bool compactHalf(__m128i v, unsigned keep, std::uint8_t *out, std::size_t &k, unsigned &p,
                                    const std::uint8_t *key2)
{
    const unsigned k0 = keep & 255, k1 = keep >> 8;
    const unsigned c0 = static_cast<unsigned>(_mm_popcnt_u32(k0));
    const unsigned count = c0 + static_cast<unsigned>(_mm_popcnt_u32(k1));
    const __m128i high = _mm_shuffle_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(&Compact.high[k1])),
                                          _mm_load_si128(reinterpret_cast<const __m128i *>(Compact.shift[c0])));
    const __m128i ctrl = _mm_or_si128(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(&Compact.low[k0])), high);
    const __m128i x = _mm_xor_si128(_mm_shuffle_epi8(v, ctrl), _mm_loadu_si128(reinterpret_cast<const __m128i *>(key2 + p)));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + k), x);
    if (EndAtZeroByte) {
        const unsigned zeros =
            _bzhi_u32(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_setzero_si128()))), count);
        if (zeros) {
            k += static_cast<unsigned>(__builtin_ctz(zeros));
            return false;
        }
    }
    k += count;
    p = (p + count) & 127;
    return true;
}

} // namespace

bool avx2Supported()
{
    static const bool supported = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2")
            && __builtin_cpu_supports("popcnt");
    }();
    return supported;
}

SORVEL_AVX2 std::size_t encryptAvx2(const std::uint8_t *in, std::size_t n, std::uint8_t *out, unsigned p,
                                    const std::uint8_t *key2)
{
    const __m256i offset = _mm256_set1_epi8(static_cast<char>(CipherOffset));
    const __m256i top = _mm256_set1_epi8(31);
    const __m256i bar = _mm256_set1_epi8('|');
    const __m256i marker = _mm256_set1_epi8(EscapeMarker);
    const __m256i nibble = _mm256_set1_epi8(15);
    const __m256i highBase = _mm256_set1_epi8(HighNibbleBase);
    const __m256i lowTop = _mm256_set1_epi8(LowNibbleTop);
    const __m256i zero = _mm256_setzero_si256();

    std::uint8_t *o = out;
    std::size_t i = 0;
    // A block writes at most 3 * 28 + 16 bytes past its start; with 34 input bytes left that
    // stays inside the 3n bytes of room.
    for (; i + 34 <= n; i += 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i));
        const __m256i k = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(key2 + p));
        p = (p + 32) & 127;
        const __m256i v = _mm256_add_epi8(_mm256_xor_si256(a, k), offset);
        const __m256i esc = _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_min_epu8(v, top), v),
                                            _mm256_or_si256(_mm256_cmpeq_epi8(v, bar), _mm256_cmpeq_epi8(v, marker)));
        const unsigned m = static_cast<unsigned>(_mm256_movemask_epi8(esc));
        if (m == 0) {
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(o), v);
            o += 32;
            continue;
        }
        const __m256i single = _mm256_blendv_epi8(v, marker, esc);
        const __m256i high = _mm256_add_epi8(_mm256_and_si256(_mm256_srli_epi16(v, 4), nibble), highBase);
        const __m256i low = _mm256_sub_epi8(lowTop, _mm256_and_si256(v, nibble));
        // Per 128-bit lane: [single, high] and [low, 0] by dwords, then by quadwords, gives
        // groups 0..3 in the low lane and 4..7 in the high lane.
        const __m256i sh0 = _mm256_unpacklo_epi32(single, high);
        const __m256i sh1 = _mm256_unpackhi_epi32(single, high);
        const __m256i l0 = _mm256_unpacklo_epi32(low, zero);
        const __m256i l1 = _mm256_unpackhi_epi32(low, zero);
        const __m256i g04 = _mm256_unpacklo_epi64(sh0, l0);
        const __m256i g15 = _mm256_unpackhi_epi64(sh0, l0);
        const __m256i g26 = _mm256_unpacklo_epi64(sh1, l1);
        const __m256i g37 = _mm256_unpackhi_epi64(sh1, l1);
        // Each group's 4-bit escape mask times 16 is the offset of its table entry.
        const std::uint64_t m16 = std::uint64_t(m) << 4;
        o = emitGroup(o, _mm256_castsi256_si128(g04), m16 & 0xF0);
        o = emitGroup(o, _mm256_castsi256_si128(g15), (m16 >> 4) & 0xF0);
        o = emitGroup(o, _mm256_castsi256_si128(g26), (m16 >> 8) & 0xF0);
        o = emitGroup(o, _mm256_castsi256_si128(g37), (m16 >> 12) & 0xF0);
        o = emitGroup(o, _mm256_extracti128_si256(g04, 1), (m16 >> 16) & 0xF0);
        o = emitGroup(o, _mm256_extracti128_si256(g15, 1), (m16 >> 20) & 0xF0);
        o = emitGroup(o, _mm256_extracti128_si256(g26, 1), (m16 >> 24) & 0xF0);
        o = emitGroup(o, _mm256_extracti128_si256(g37, 1), (m16 >> 28) & 0xF0);
    }
    o += encryptScalar(in + i, n - i, o, p, key2);
    return static_cast<std::size_t>(o - out);
}

namespace {

template <bool EndAtZeroByte>
SORVEL_AVX2 DecryptRun decryptAvx2Loop(const std::uint8_t *in, std::size_t n, std::uint8_t *out, unsigned p,
                                       const std::uint8_t *key2, unsigned flags)
{
    const __m256i offset = _mm256_set1_epi8(static_cast<char>(CipherOffset));
    const __m256i top = _mm256_set1_epi8(31);
    const __m256i marker = _mm256_set1_epi8(EscapeMarker);
    const __m256i nibble = _mm256_set1_epi8(15);
    const __m256i highBase = _mm256_set1_epi8(HighNibbleBase);
    const __m256i lowTop = _mm256_set1_epi8(LowNibbleTop);

    std::size_t k = 0;
    std::size_t i = 0;
    // Bits of the next block's first bytes that are nibbles of an escape begun in this block.
    std::uint64_t carry = 0;
    // The nibbles of a marker at block position 31 lie two bytes on; and a marker counts as
    // one only with two bytes after it, so the block needs 34 bytes of input.
    while (i + 34 <= n) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i));
        const __m256i isMarker = _mm256_cmpeq_epi8(a, marker);
        std::uint64_t markers = static_cast<std::uint32_t>(_mm256_movemask_epi8(isMarker)) & ~carry;
        const std::uint64_t controls = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_min_epu8(a, top), a)));
        const std::uint64_t nibbles = (markers << 1) | (markers << 2);
        if (markers & nibbles) {
            // A marker inside another escape's nibbles is a nibble itself; only a step by
            // step reading knows which markers count. Rare: Encrypt never writes one.
            const std::size_t end = i + 32;
            std::size_t j = i + static_cast<std::size_t>(carry ? 64 - __builtin_clzll(carry) : 0);
            while (j < end) {
                std::uint8_t c = in[j];
                if (c <= 31) {
                    ++j;
                    continue;
                }
                if (c == Marker) {
                    const std::uint8_t h = static_cast<std::uint8_t>(in[j + 1] - HighNibbleBase) & 15;
                    const std::uint8_t l = static_cast<std::uint8_t>(LowNibbleTop - in[j + 2]) & 15;
                    c = static_cast<std::uint8_t>(h * 16 + l);
                    j += 3;
                } else {
                    ++j;
                }
                const std::uint8_t b = static_cast<std::uint8_t>(c - CipherOffset) ^ key2[p];
                p = (p + 1) & 127;
                if (EndAtZeroByte && b == 0)
                    return {k, j};
                out[k++] = b;
            }
            carry = (std::uint64_t(1) << (j - end)) - 1;
            i = end;
            continue;
        }
        const std::uint64_t consumed = nibbles | carry;
        carry = consumed >> 32;
        const unsigned keep = ~static_cast<unsigned>(consumed | controls);

        const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i + 1));
        const __m256i a2 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i + 2));
        const __m256i h = _mm256_and_si256(_mm256_sub_epi8(a1, highBase), nibble);
        const __m256i l = _mm256_and_si256(_mm256_sub_epi8(lowTop, a2), nibble);
        // h is at most 15, so the 16-bit shift moves nothing across a byte boundary.
        const __m256i esc = _mm256_or_si256(_mm256_slli_epi16(h, 4), l);
        const __m256i v = _mm256_sub_epi8(_mm256_blendv_epi8(a, esc, isMarker), offset);
        if (!compactHalf<EndAtZeroByte>(_mm256_castsi256_si128(v), keep & 0xFFFF, out, k, p, key2))
            return {k, i};
        if (!compactHalf<EndAtZeroByte>(_mm256_extracti128_si256(v, 1), keep >> 16, out, k, p, key2))
            return {k, i};
        i += 32;
    }
    // The rest, and an escape open at the end, go through the scalar loop.
    const std::size_t skip = static_cast<std::size_t>(carry ? 64 - __builtin_clzll(carry) : 0);
    if (i + skip >= n)
        return {k, n};
    const DecryptRun tail = decryptScalar(in + i + skip, n - i - skip, out + k, p, key2, flags);
    return {k + tail.written, i + skip + tail.consumed};
}

} // namespace

SORVEL_AVX2 DecryptRun decryptAvx2(const std::uint8_t *in, std::size_t n, std::uint8_t *out, unsigned p,
                                   const std::uint8_t *key2, unsigned flags)
{
    if (flags & EndAtZero)
        return decryptAvx2Loop<true>(in, n, out, p, key2, flags);
    return decryptAvx2Loop<false>(in, n, out, p, key2, flags);
}

} // namespace cipherkernel

#else

namespace cipherkernel {

bool avx2Supported()
{
    return false;
}

std::size_t encryptAvx2(const std::uint8_t *in, std::size_t n, std::uint8_t *out, unsigned p, const std::uint8_t *key2)
{
    return encryptScalar(in, n, out, p, key2);
}

DecryptRun decryptAvx2(const std::uint8_t *in, std::size_t n, std::uint8_t *out, unsigned p, const std::uint8_t *key2,
                       unsigned flags)
{
    return decryptScalar(in, n, out, p, key2, flags);
}

} // namespace cipherkernel

#endif

} // namespace sorvel::cipher
