#pragma once
// The proxy's one reading of a relay's answer body, whole or as it arrives: the lead-in up
// to the first "|" (the relay's own text when no payload follows), the key position
// character, then the cipher text deciphered up to the closing "|". It reads as the whole
// text normalised by lines would (it ends at its first zero byte, every line end becomes
// CR LF and the last line gets one too), without holding that text. The relay
// check, the assembly of a held answer, failover and the streamed answer all read through it.

#include "cipher.h"
#include "keycheck.h"

#include <QByteArray>
#include <QByteArrayView>
#include <limits>
#include <optional>

namespace sorvel::proxy {

class RelayAnswerReader
{
public:
    enum class Verdict {
        LeadIn,     // no "|" and no zero byte yet
        OwnText,    // the text ended before any "|": the relay's own words (ownText())
        Unusable,   // a "|" with no usable key position character after it ("|", 128 or more)
        Deciphered, // a payload began: its plain bytes come out of feed() and finish()
    };

    // `ownTextLimit`: how many bytes of a lead-in are kept as the relay's own text.
    explicit RelayAnswerReader(const cipher::TKeyTable &table = cipher::KeyTable,
                               qint64 ownTextLimit = std::numeric_limits<qint64>::max())
        : m_table(table), m_ownTextLimit(ownTextLimit), m_check(cipher::CheckKey(table))
    {
    }

    // Appends the plain bytes that `received` completes to `plain`.
    void feed(QByteArrayView received, QByteArray &plain);
    // The received text is complete: the last plain bytes, and the verdict is final.
    void finish(QByteArray &plain);

    Verdict verdict() const { return m_verdict; }
    // A payload began with a usable key position character.
    bool payload() const { return m_verdict == Verdict::Deciphered; }
    // The first "|" arrived before any zero byte: what follows is a payload, usable or not.
    bool separatorSeen() const { return m_separatorSeen; }
    // The closing "|" arrived.
    bool closed() const { return m_closed; }
    // After finish() with the verdict OwnText: the lead-in with every line end made CR LF
    // (the last line gets one too), of its first `ownTextLimit` bytes.
    const QByteArray &ownText() const { return m_ownText; }
    // After finish(): the relay's key check after the closing "|" against the check of the
    // plain bytes that came out (Absent without a closing "|").
    cipher::TrailerVerdict check();

private:
    enum class State { LeadIn, Key, Cipher, Trailer };
    void keepOwnText(QByteArrayView text);
    void keyIn(char c, QByteArray &plain);
    void cipherIn(QByteArrayView text, QByteArray &plain);
    void cipherEnd(QByteArray &plain);
    void keepTrailer(QByteArrayView bytes);

    const cipher::TKeyTable &m_table;
    const qint64 m_ownTextLimit;
    cipher::CheckStream m_check;
    QByteArray m_trailer; // the first bytes after the closing "|"
    std::optional<cipher::TrailerVerdict> m_checked;
    State m_state = State::LeadIn;
    Verdict m_verdict = Verdict::LeadIn;
    std::optional<cipher::DecryptStream> m_decrypt;
    bool m_closed = false;
    bool m_separatorSeen = false;
    QByteArray m_ownText;
    qint64 m_ownTextTaken = 0; // lead-in bytes looked at for it
    bool m_afterCr = false;    // the last byte read was a CR
    bool m_lineOpen = false;   // the last line read has not ended yet
};

// What a relay's answer body reads as, in one piece.
struct RelayAnswer
{
    bool ok = false;  // deciphered: `text` is the plain answer for the browser
    QByteArray text;  // otherwise the relay's own text (its error page), or empty
    bool closed = false; // the closing "|" came
    // The relay's key check of the plain answer, from after the closing "|".
    cipher::TrailerVerdict check = cipher::TrailerVerdict::Absent;
};
RelayAnswer ReadRelayAnswer(QByteArrayView received, const cipher::TKeyTable &table = cipher::KeyTable);

} // namespace sorvel::proxy
