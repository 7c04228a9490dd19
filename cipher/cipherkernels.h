#pragma once
// The raw loops behind Encrypt and Decrypt, and a way to pick one of them. Encrypt and
// Decrypt choose the fastest loop the processor supports; tests and benchmarks use the
// explicit forms to hold the loops against each other.

#include "cipher.h"

#include <cstddef>
#include <cstdint>

namespace cipherkernel {

// The key table written twice in a row, so that a window of up to 128 bytes starting at any
// key position is one contiguous read.
struct DoubledKey
{
    alignas(32) std::uint8_t bytes[256];
    explicit DoubledKey(const TKeyTable &table);
};

// Enciphers `n` bytes starting at key position `p` (0..127) into `out`, which has room for
// 3n bytes; returns the number of bytes written. The start character is not written.
using EncryptFn = std::size_t (*)(const std::uint8_t *in, std::size_t n, std::uint8_t *out, unsigned p,
                                  const std::uint8_t *key2);
// Deciphers `n` bytes from key position `p` (0..127) into `out`, which has room for n bytes;
// returns the length of the plain text up to its first zero byte.
using DecryptFn = EncryptFn;

std::size_t encryptScalar(const std::uint8_t *in, std::size_t n, std::uint8_t *out, unsigned p, const std::uint8_t *key2);
std::size_t decryptScalar(const std::uint8_t *in, std::size_t n, std::uint8_t *out, unsigned p, const std::uint8_t *key2);

// Whether the processor runs the AVX2 loops. They exist on x86 only; elsewhere this is false
// and they must not be called.
bool avx2Supported();
std::size_t encryptAvx2(const std::uint8_t *in, std::size_t n, std::uint8_t *out, unsigned p, const std::uint8_t *key2);
std::size_t decryptAvx2(const std::uint8_t *in, std::size_t n, std::uint8_t *out, unsigned p, const std::uint8_t *key2);

enum class Path { Best, Scalar, Avx2 };

// Encrypt and Decrypt through one chosen loop; Avx2 falls back to Scalar where it is not
// supported.
QByteArray encryptVia(Path path, QByteArrayView text, char start, const TKeyTable &table = KeyTable);
QByteArray decryptVia(Path path, QByteArrayView text, int keyPos, const TKeyTable &table = KeyTable);

} // namespace cipherkernel
