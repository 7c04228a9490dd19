#pragma once
// The relay cipher shared with sorvel-relay: a position-keyed XOR over a 128-byte key table,
// an additive offset, and a three-character escape that keeps control bytes, "|" and the
// escape marker out of the cipher text.

#include <QByteArray>
#include <QByteArrayView>
#include <array>
#include <cstdint>
#include <functional>

namespace sorvel::cipher {

// Deployment constants; they must match the relay and never change once passwords are stored.
inline constexpr std::uint8_t CipherOffset = 0x2F;
inline constexpr char EscapeMarker = '~';
inline constexpr char HighNibbleBase = 'A';
inline constexpr char LowNibbleTop = 'z';
inline constexpr int PasswordKeyPos = 77;

using TKeyTable = std::array<std::uint8_t, 128>;

// The process-wide key table: filled once at start-up, read-only afterwards.
extern TKeyTable KeyTable;

// How ParseRandKey reports a bad key text. The shell installs a message box; without one
// the text goes to standard error.
using KeyErrorReporter = std::function<void(const QByteArray &message)>;
void SetKeyErrorReporter(KeyErrorReporter reporter);

// The message of a bad key text.
extern const char *const RandKeyErrorMessage;

// Fills `table` from a key text of 128 comma-separated integers. A field that does not
// convert stops the parse there (earlier entries set, later ones untouched) and is reported
// through the reporter; the function itself returns normally. True when all 128 fields
// converted: only then is the table a key at all (after a bad field it is zero, or what it
// held before).
bool ParseRandKey(QByteArrayView keyText, TKeyTable &table = KeyTable);

// Cipher text: the start character (adjusted to a blank outside 32..127), then one or three
// characters per input byte.
QByteArray Encrypt(QByteArrayView text, char start, const TKeyTable &table = KeyTable);

// Plain text of a cipher text without its start character, from key position `keyPos`
// (taken modulo 128). Control bytes are skipped; the result ends at the first zero byte.
// The stored password keeps this rule.
QByteArray Decrypt(QByteArrayView text, int keyPos, const TKeyTable &table = KeyTable);

// Decrypt without the zero-byte rule: every deciphered byte is kept. For relay answers and
// envelopes, whose bodies may be any bytes.
QByteArray DecryptBinary(QByteArrayView text, int keyPos, const TKeyTable &table = KeyTable);

namespace cipherkernel {
// The key table written twice in a row, so that a window of up to 128 bytes starting at any
// key position is one contiguous read.
struct DoubledKey
{
    alignas(32) std::uint8_t bytes[256];
    explicit DoubledKey(const TKeyTable &table);
};
} // namespace cipherkernel

// Encrypt of a text that arrives in pieces: the key position carries from one piece to the
// next, so the start character followed by every piece's output equals Encrypt of the whole.
class EncryptStream
{
public:
    explicit EncryptStream(char start, const TKeyTable &table = KeyTable);
    // The start character, adjusted as Encrypt adjusts it; the caller writes it first.
    char start() const { return m_start; }
    // Writes the cipher text of `piece` to `out`, which has room for 3 * piece.size() bytes;
    // returns the number of bytes written.
    qsizetype write(QByteArrayView piece, char *out);
    // Appends the cipher text of `piece` to `out`.
    void append(QByteArrayView piece, QByteArray &out);

private:
    cipherkernel::DoubledKey m_key;
    char m_start;
    unsigned m_pos;
};

// DecryptBinary of a cipher text that arrives in pieces, cut anywhere (inside an escape
// too): the pieces' outputs and finish() together equal DecryptBinary of the whole text.
class DecryptStream
{
public:
    explicit DecryptStream(int keyPos, const TKeyTable &table = KeyTable);
    // Writes the plain text of `piece` to `out`, which has room for piece.size() + 2 bytes;
    // returns the number of bytes written. An escape marker among the last two bytes is
    // held until the next piece shows whether it opens an escape.
    qsizetype write(QByteArrayView piece, char *out);
    void append(QByteArrayView piece, QByteArray &out);
    // The end of the text: a held marker stands for itself, as at the end of a whole text.
    void finish(QByteArray &out);
    // Plain bytes written so far.
    qint64 written() const { return m_written; }

private:
    cipherkernel::DoubledKey m_key;
    unsigned m_pos;
    char m_held[2];
    int m_heldCount = 0;
    qint64 m_written = 0;
};

// The stored form of a password and back (enciphered from PasswordKeyPos, start removed).
QByteArray MakeStoredPassword(QByteArrayView plain, const TKeyTable &table = KeyTable);
QByteArray ReadStoredPassword(QByteArrayView stored, const TKeyTable &table = KeyTable);

} // namespace sorvel::cipher
