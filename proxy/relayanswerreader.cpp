#include "relayanswerreader.h"

#include "bytetext.h"

#include <algorithm>

namespace sorvel::proxy {

namespace {

// Every plain byte a call appends goes into the key check, on every way out of the call.
class CheckAppended
{
public:
    CheckAppended(cipher::CheckStream &check, const QByteArray &plain)
        : m_check(check), m_plain(plain), m_from(plain.size())
    {
    }
    CheckAppended(const CheckAppended &) = delete;
    CheckAppended &operator=(const CheckAppended &) = delete;
    ~CheckAppended() { m_check.add(QByteArrayView(m_plain).sliced(m_from)); }

private:
    cipher::CheckStream &m_check;
    const QByteArray &m_plain;
    const qsizetype m_from;
};

} // namespace

void RelayAnswerReader::keepOwnText(QByteArrayView text)
{
    const qint64 room = m_ownTextLimit - m_ownTextTaken;
    if (room <= 0)
        return;
    if (text.size() > room)
        text = text.first(qsizetype(room));
    m_ownTextTaken += text.size();
    m_ownText.reserve(m_ownText.size() + text.size() + text.size() / 32 + 2);
    for (const char c : text) {
        if (c == '\r') {
            m_ownText += "\r\n";
            m_afterCr = true;
            m_lineOpen = false;
        } else if (c == '\n') {
            if (!m_afterCr)
                m_ownText += "\r\n";
            m_afterCr = false;
            m_lineOpen = false;
        } else {
            m_ownText += c;
            m_afterCr = false;
            m_lineOpen = true;
        }
    }
}

// Cipher text as the whole text read by lines has it: every line end (CR LF, CR or LF)
// becomes CR LF. The cipher's escapes may stand next to a line end, so the count matters.
void RelayAnswerReader::cipherIn(QByteArrayView text, QByteArray &plain)
{
    while (!text.isEmpty()) {
        if (m_afterCr) {
            m_afterCr = false;
            if (text[0] == '\n') {
                text = text.sliced(1);
                continue;
            }
        }
        const qsizetype cr = common::bytetext::findSeparator(text, '\r');
        const qsizetype lf = common::bytetext::findSeparator(cr < 0 ? text : text.first(cr), '\n');
        const qsizetype end = lf >= 0 ? lf : cr;
        if (end < 0) {
            m_decrypt->append(text, plain);
            m_lineOpen = true;
            return;
        }
        if (end > 0)
            m_decrypt->append(text.first(end), plain);
        m_decrypt->append("\r\n", plain);
        m_afterCr = text[end] == '\r';
        m_lineOpen = false;
        text = text.sliced(end + 1);
    }
}

// The text ended inside the payload: its last line gets its line end, as in the whole text.
void RelayAnswerReader::cipherEnd(QByteArray &plain)
{
    if (m_lineOpen)
        m_decrypt->append("\r\n", plain);
    m_lineOpen = false;
    m_decrypt->finish(plain);
    m_state = State::Trailer;
}

// The key position character; a line end counts as CR, the rest of its CR LF as cipher text.
void RelayAnswerReader::keyIn(char c, QByteArray &plain)
{
    const bool lineEnd = c == '\r' || c == '\n';
    m_decrypt.emplace(lineEnd ? '\r' : c, m_table);
    m_verdict = Verdict::Deciphered;
    m_state = State::Cipher;
    m_afterCr = false;
    m_lineOpen = !lineEnd;
    if (lineEnd) {
        m_decrypt->append("\n", plain);
        m_afterCr = c == '\r';
    }
}

void RelayAnswerReader::keepTrailer(QByteArrayView bytes)
{
    // Enough for the check line and blanks around it.
    constexpr qsizetype Kept = 256;
    if (m_closed && m_trailer.size() < Kept)
        m_trailer += bytes.first(std::min(bytes.size(), Kept - m_trailer.size()));
}

cipher::TrailerVerdict RelayAnswerReader::check()
{
    if (!m_checked)
        m_checked = m_closed && m_verdict == Verdict::Deciphered ? cipher::ReadCheckTrailer(m_trailer, m_check.hex())
                                                                 : cipher::TrailerVerdict::Absent;
    return *m_checked;
}

void RelayAnswerReader::feed(QByteArrayView r, QByteArray &plain)
{
    const CheckAppended checked(m_check, plain);
    qsizetype i = 0;
    const qsizetype n = r.size();
    // The first "|" or zero byte from `from`: two memchr passes, the second only up to the
    // "|", instead of a loop over every byte of the cipher text.
    auto findStop = [&](qsizetype from) {
        const qsizetype bar = common::bytetext::findSeparator(r, '|', from);
        const QByteArrayView before = r.first(bar < 0 ? n : bar);
        const qsizetype nul = common::bytetext::findSeparator(before, '\0', from);
        return nul >= 0 ? nul : bar;
    };
    while (i < n) {
        switch (m_state) {
        case State::LeadIn: {
            const qsizetype at = findStop(i);
            if (at < 0) {
                keepOwnText(r.sliced(i));
                return;
            }
            if (r[at] == '|') {
                m_state = State::Key;
                m_separatorSeen = true;
                m_ownText = QByteArray(); // a payload follows: the lead-in means nothing
            } else {
                // A zero byte ends the text before any separator.
                keepOwnText(r.sliced(i, at - i));
                m_state = State::Trailer;
                m_verdict = Verdict::OwnText;
            }
            i = at + 1;
            break;
        }
        case State::Key: {
            const auto c = static_cast<unsigned char>(r[i]);
            if (c == 0) {
                // The text ends right after the "|": read by lines, its last line end is
                // the key position character.
                keyIn('\r', plain);
                cipherEnd(plain);
                return;
            }
            if (c == '|' || c > 127) {
                m_verdict = Verdict::Unusable;
                m_state = State::Trailer;
                return;
            }
            keyIn(char(c), plain);
            ++i;
            break;
        }
        case State::Cipher: {
            const qsizetype at = findStop(i);
            cipherIn(r.sliced(i, (at < 0 ? n : at) - i), plain);
            if (at < 0)
                return;
            m_closed = r[at] == '|';
            if (m_closed) {
                m_decrypt->finish(plain);
                m_state = State::Trailer;
                keepTrailer(r.sliced(at + 1));
            } else {
                cipherEnd(plain); // a zero byte ends the text
            }
            return;
        }
        case State::Trailer:
            keepTrailer(r.sliced(i));
            return;
        }
    }
}

void RelayAnswerReader::finish(QByteArray &plain)
{
    const CheckAppended checked(m_check, plain);
    switch (m_state) {
    case State::LeadIn:
        m_verdict = Verdict::OwnText;
        break;
    case State::Key:
        keyIn('\r', plain);
        cipherEnd(plain);
        break;
    case State::Cipher:
        cipherEnd(plain);
        break;
    case State::Trailer:
        break;
    }
    m_state = State::Trailer;
    if (m_verdict == Verdict::OwnText && m_lineOpen) {
        m_ownText += "\r\n";
        m_lineOpen = false;
    }
}

RelayAnswer ReadRelayAnswer(QByteArrayView received, const cipher::TKeyTable &table)
{
    RelayAnswerReader reader(table);
    RelayAnswer out;
    reader.feed(received, out.text);
    reader.finish(out.text);
    out.ok = reader.payload();
    out.closed = reader.closed();
    out.check = reader.check();
    if (reader.verdict() == RelayAnswerReader::Verdict::OwnText)
        out.text = reader.ownText();
    return out;
}

} // namespace sorvel::proxy
