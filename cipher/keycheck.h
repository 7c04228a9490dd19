#pragma once
// The key check of the relay protocol. Both ends prove to each other that they encipher
// with the same key table, and that what was deciphered is what was enciphered: a key that
// differs in one number deciphers most bytes right and would otherwise go unnoticed.
//
// The check key is SHA-256 of the label and the 128 bytes of the key table (not the key
// text: "300" and "44" are one byte); each check is an HMAC-SHA-256 with it, written as 64
// lower-case hex digits. Sorvel sends the check of the plain envelope's head (from the
// method to the end of the header lines, a body separator included, the body not) in the
// request header X-Sorvel-Check; a relay appends the check of its plain answer after the
// answer's closing "|" as "sorvel-check:" + hex + CR LF.

#include "cipher.h"

#include <QByteArray>
#include <QByteArrayView>

#include <memory>

// OpenSSL's SHA-256 state, kept out of this header.
struct SHA256state_st;

namespace sorvel::cipher {

inline constexpr char CheckLabel[] = "sorvel-keycheck-v1";
// The request header that carries the envelope's check.
inline constexpr char CheckHeaderName[] = "X-Sorvel-Check";
// What stands before the answer's check in the relay's trailer.
inline constexpr char CheckTrailerPrefix[] = "sorvel-check:";

// SHA-256 of CheckLabel followed by the key table's 128 bytes (32 bytes).
QByteArray CheckKey(const TKeyTable &table = KeyTable);

// The check of `message`: HMAC-SHA-256 with `key`, in lower-case hex.
QByteArray CheckOf(const QByteArray &key, QByteArrayView message);

// The check of a message that comes in pieces.
class CheckStream
{
public:
    explicit CheckStream(const QByteArray &key);
    ~CheckStream();
    CheckStream(CheckStream &&) noexcept = default;
    CheckStream &operator=(CheckStream &&) noexcept = default;
    void add(QByteArrayView piece);
    // Lower-case hex of everything added.
    QByteArray hex();

private:
    // HMAC over OpenSSL's SHA-256 functions: the check runs over every byte of a streamed
    // answer, at the pace of the deciphering beside it (Qt's own SHA-256 took eight times as
    // long as the cipher). The plain hash functions keep no per-thread state in the library,
    // unlike its provider interface, so nothing of OpenSSL's is left behind a worker thread.
    std::unique_ptr<SHA256state_st> m_inner;
    QByteArray m_outerPad; // the key XOR the outer pad, one block
    QByteArray m_hex;
};

// Whether two hex texts name the same check, letter case aside; the time taken does not
// tell how much of them agrees.
bool SameCheck(QByteArrayView a, QByteArrayView b);

// The relay's trailer for an answer whose check is `hex`.
QByteArray CheckTrailer(QByteArrayView hex);

enum class TrailerVerdict {
    Absent,   // the trailer holds no check: a relay that does not know it
    Matches,
    Differs,  // a check that is not the one of the answer (or cannot be read)
};

// Reads the trailer after an answer's closing "|" (leading line ends and blanks skipped)
// against the answer's own check.
TrailerVerdict ReadCheckTrailer(QByteArrayView trailer, QByteArrayView expectedHex);

} // namespace sorvel::cipher
