#pragma once
// The relay cipher shared with sorvel-relay: a position-keyed XOR over a 128-byte key table,
// an additive offset, and a three-character escape that keeps control bytes, "|" and the
// escape marker out of the cipher text.

#include <QByteArray>
#include <QByteArrayView>
#include <array>
#include <cstdint>
#include <functional>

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
// through the reporter; the function itself returns normally.
void ParseRandKey(QByteArrayView keyText, TKeyTable &table = KeyTable);

// Cipher text: the start character (adjusted to a blank outside 32..127), then one or three
// characters per input byte.
QByteArray Encrypt(QByteArrayView text, char start, const TKeyTable &table = KeyTable);

// Plain text of a cipher text without its start character, from key position `keyPos`
// (taken modulo 128). Control bytes are skipped; the result ends at the first zero byte.
QByteArray Decrypt(QByteArrayView text, int keyPos, const TKeyTable &table = KeyTable);

// The stored form of a password and back (enciphered from PasswordKeyPos, start removed).
QByteArray MakeStoredPassword(QByteArrayView plain, const TKeyTable &table = KeyTable);
QByteArray ReadStoredPassword(QByteArrayView stored, const TKeyTable &table = KeyTable);
