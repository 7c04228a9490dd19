#pragma once
// The raw loops behind Encrypt and Decrypt, and a way to pick one of them. Encrypt and
// Decrypt choose the fastest loop the processor supports; tests and benchmarks use the
// explicit forms to hold the loops against each other.

#include "cipher.h"

#include <cstddef>
#include <cstdint>

namespace sorvel::cipher {

namespace cipherkernel {

// Enciphers `n` bytes starting at key position `p` (0..127) into `out`, which has room for
// 3n bytes; returns the number of bytes written. The start character is not written.
using EncryptFn = std::size_t (*)(const std::uint8_t *in, std::size_t n, std::uint8_t *out, unsigned p,
                                  const std::uint8_t *key2);

// How a decrypt loop runs. EndAtZero: the plain text ends before its first zero byte (the
// stored-password rule). HoldOpenEscape: an escape marker that opens an escape but lacks
// its two nibbles (one of the last two bytes) is not deciphered; the loop stops before it,
// so that a piece of a longer text can be continued.
enum DecryptFlags : unsigned { EndAtZero = 1, HoldOpenEscape = 2 };

// What a decrypt loop did: plain bytes written, and input bytes consumed (all of them unless
// it stopped at a zero byte or before an open escape).
struct DecryptRun
{
    std::size_t written;
    std::size_t consumed;
};

// Deciphers `n` bytes from key position `p` (0..127) into `out`, which has room for n bytes.
// Without EndAtZero every value is written, so the next key position is p + written.
using DecryptFn = DecryptRun (*)(const std::uint8_t *in, std::size_t n, std::uint8_t *out, unsigned p,
                                 const std::uint8_t *key2, unsigned flags);

std::size_t encryptScalar(const std::uint8_t *in, std::size_t n, std::uint8_t *out, unsigned p, const std::uint8_t *key2);
DecryptRun decryptScalar(const std::uint8_t *in, std::size_t n, std::uint8_t *out, unsigned p, const std::uint8_t *key2,
                         unsigned flags);

// Whether the processor runs the AVX2 loops. They exist on x86 only; elsewhere this is false
// and they must not be called.
bool avx2Supported();
std::size_t encryptAvx2(const std::uint8_t *in, std::size_t n, std::uint8_t *out, unsigned p, const std::uint8_t *key2);
DecryptRun decryptAvx2(const std::uint8_t *in, std::size_t n, std::uint8_t *out, unsigned p, const std::uint8_t *key2,
                       unsigned flags);

enum class Path { Best, Scalar, Avx2 };

// Encrypt and Decrypt through one chosen loop; Avx2 falls back to Scalar where it is not
// supported.
QByteArray encryptVia(Path path, QByteArrayView text, char start, const TKeyTable &table = KeyTable);
QByteArray decryptVia(Path path, QByteArrayView text, int keyPos, const TKeyTable &table = KeyTable);
// DecryptBinary through one chosen loop.
QByteArray decryptBinaryVia(Path path, QByteArrayView text, int keyPos, const TKeyTable &table = KeyTable);
// The loops Encrypt and Decrypt use on this processor.
EncryptFn bestEncrypt();
DecryptFn bestDecrypt();

} // namespace cipherkernel

} // namespace sorvel::cipher
