#include "answerstream.h"

#include <utility>

#include "answerhead.h"
#include "httphead.h"

#include "bytetext.h"

namespace sorvel::proxy {

namespace {

QByteArray joinHead(const QByteArrayList &lines)
{
    QByteArray out;
    for (const QByteArray &l : lines) {
        out += l;
        out += "\r\n";
    }
    out += "\r\n";
    return out;
}

bool speaksChunked(QByteArrayView version)
{
    return version.startsWith("HTTP/") && version != QByteArrayView("HTTP/1.0") && version != QByteArrayView("HTTP/0.9");
}

QByteArray chunkOf(QByteArrayView bytes)
{
    if (bytes.isEmpty())
        return {};
    QByteArray out = QByteArray::number(bytes.size(), 16);
    out.reserve(out.size() + bytes.size() + 4);
    out += "\r\n";
    out += bytes;
    out += "\r\n";
    return out;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

bool ChunkDecoder::feed(QByteArrayView bytes, QByteArray &data)
{
    qsizetype i = 0;
    const qsizetype n = bytes.size();
    while (i < n && m_state != State::Done && m_state != State::Broken) {
        const char c = bytes[i];
        switch (m_state) {
        case State::Size: {
            const int h = hexValue(c);
            if (h >= 0) {
                if (++m_digits > 15) {
                    m_state = State::Broken;
                    break;
                }
                m_left = m_left * 16 + h;
            } else if (m_digits == 0) {
                m_state = State::Broken;
                break;
            } else if (c == '\r') {
                m_state = State::SizeLf;
            } else if (c == '\n') {
                m_state = m_left == 0 ? State::Trailer : State::Data;
            } else if (c == ';' || c == ' ' || c == '\t') {
                m_state = State::Extension;
            } else {
                m_state = State::Broken;
                break;
            }
            ++i;
            break;
        }
        case State::Extension:
            if (c == '\n')
                m_state = m_left == 0 ? State::Trailer : State::Data;
            else if (c == '\r')
                m_state = State::SizeLf;
            ++i;
            break;
        case State::SizeLf:
            if (c != '\n') {
                m_state = State::Broken;
                break;
            }
            m_state = m_left == 0 ? State::Trailer : State::Data;
            ++i;
            break;
        case State::Data: {
            const qsizetype take = qsizetype(std::min<qint64>(m_left, n - i));
            data.append(bytes.data() + i, take);
            i += take;
            m_left -= take;
            if (m_left == 0)
                m_state = State::DataCr;
            break;
        }
        case State::DataCr:
            if (c == '\r')
                m_state = State::DataLf;
            else if (c == '\n')
                m_state = State::Size;
            else {
                m_state = State::Broken;
                break;
            }
            m_digits = 0;
            ++i;
            break;
        case State::DataLf:
            if (c != '\n') {
                m_state = State::Broken;
                break;
            }
            m_state = State::Size;
            ++i;
            break;
        case State::Trailer:
            m_state = c == '\r' ? State::TrailerLf : c == '\n' ? State::Done : State::TrailerLine;
            ++i;
            break;
        case State::TrailerLine:
            if (c == '\n')
                m_state = State::Trailer;
            ++i;
            break;
        case State::TrailerLf:
            m_state = c == '\n' ? State::Done : State::Broken;
            ++i;
            break;
        case State::Done:
        case State::Broken:
            break;
        }
    }
    m_consumed = i;
    return m_state != State::Broken;
}

BrowserFraming::BrowserFraming(QByteArrayList head, bool chunkedIn, QByteArrayView browserVersion)
    : m_chunkedIn(chunkedIn)
{
    const common::httphead::Verdict v = common::httphead::AnswerFraming(head);
    if (v.framing == common::httphead::Framing::NoBody) {
        m_out = Out::Length;
        m_length = 0;
        m_chunkedIn = false;
    } else if (!chunkedIn && v.framing == common::httphead::Framing::Length) {
        m_out = Out::Length;
        m_length = v.length;
    } else {
        // No length the browser can trust: the framing lines are written anew.
        for (qsizetype i = head.size() - 1; i >= 1; --i)
            if (common::httphead::IsHeader(head[i], "content-length") || common::httphead::IsHeader(head[i], "transfer-encoding"))
                head.removeAt(i);
        if (speaksChunked(browserVersion)) {
            m_out = Out::Chunked;
            m_passChunks = chunkedIn;
            head.append("Transfer-Encoding: chunked");
        } else {
            m_out = Out::UntilClose;
        }
    }
    m_headText = joinHead(head);
}

// The piece itself goes on where it can, not a copy of it.
QByteArray BrowserFraming::body(QByteArray piece)
{
    switch (m_out) {
    case Out::Length: {
        const qsizetype take = qsizetype(std::min<qint64>(m_length, piece.size()));
        m_length -= take;
        m_trailing = m_trailing || take < piece.size();
        piece.truncate(take); // bytes past the length are not the body's
        return piece;
    }
    case Out::Chunked:
        if (m_passChunks) {
            QByteArray ignored;
            m_chunks.feed(piece, ignored);
            m_trailing = m_trailing || m_chunks.consumed() < piece.size();
            piece.truncate(m_chunks.consumed());
            return piece;
        }
        return chunkOf(piece);
    case Out::UntilClose:
        break;
    }
    if (!m_chunkedIn)
        return piece;
    QByteArray data;
    m_chunks.feed(piece, data);
    m_trailing = m_trailing || (m_chunks.done() && m_chunks.consumed() < piece.size());
    return data;
}

QByteArray BrowserFraming::end()
{
    m_ended = true;
    if (m_out == Out::Chunked && !m_passChunks)
        return "0\r\n\r\n";
    return {};
}

bool BrowserFraming::complete() const
{
    if (m_out == Out::Length)
        return m_length == 0;
    if (m_chunkedIn)
        return m_chunks.done();
    return m_ended;
}

std::unique_ptr<AnswerStream> AnswerStream::direct(const QByteArrayList &rcvdHeader, QByteArrayView browserVersion)
{
    std::unique_ptr<AnswerStream> s(new AnswerStream);
    s->m_version = browserVersion.toByteArray();
    s->m_framing.emplace(rcvdHeader, false, browserVersion);
    s->m_head = s->m_framing->headText();
    return s;
}

std::unique_ptr<AnswerStream> AnswerStream::relay(QByteArrayView browserVersion, const cipher::TKeyTable &table)
{
    std::unique_ptr<AnswerStream> s(new AnswerStream);
    s->m_version = browserVersion.toByteArray();
    s->m_reader = std::make_unique<RelayAnswerReader>(table);
    return s;
}

std::unique_ptr<AnswerStream> AnswerStream::relay(QByteArrayView browserVersion,
                                                  std::unique_ptr<RelayAnswerReader> reader, QByteArray plain,
                                                  QByteArray &out)
{
    std::unique_ptr<AnswerStream> s(new AnswerStream);
    s->m_version = browserVersion.toByteArray();
    s->m_reader = std::move(reader);
    out = s->holdBack(s->plainIn(std::move(plain)));
    return s;
}

QByteArray AnswerStream::plainIn(QByteArray plain)
{
    if (m_bad)
        return {};
    if (m_framing)
        return m_framing->body(std::move(plain));
    m_head += plain;
    const qsizetype end = m_head.indexOf("\r\n\r\n");
    if (end < 0) {
        m_bad = m_head.size() > AnswerHoldLimit; // no browser would wait for such a head
        return {};
    }
    QByteArrayList lines = m_head.left(end).split('\n');
    for (QByteArray &l : lines)
        if (l.endsWith('\r'))
            l.chop(1);
    if (!common::answerhead::Fault(lines).isEmpty()) {
        m_bad = true; // nothing of it goes out
        m_head = QByteArray();
        return {};
    }
    m_framing.emplace(lines, common::httphead::AnswerFraming(lines).framing == common::httphead::Framing::Chunked, m_version);
    QByteArray rest = m_head.mid(end + 4);
    m_head = QByteArray();
    return m_framing->headText() + m_framing->body(std::move(rest));
}

QByteArray AnswerStream::feed(QByteArrayView received)
{
    if (!m_reader) {
        QByteArray out = std::move(m_head); // the head goes with the first piece
        m_head = QByteArray();
        if (out.isEmpty())
            return m_framing->body(received.toByteArray());
        out += m_framing->body(received.toByteArray());
        return out;
    }
    QByteArray plain;
    m_reader->feed(received, plain);
    return holdBack(plainIn(std::move(plain)));
}

QByteArray AnswerStream::holdBack(QByteArray out)
{
    if (out.isEmpty())
        return out;
    out.prepend(m_heldBack);
    m_heldBack = out.right(1);
    out.chop(1);
    return out;
}

QByteArray AnswerStream::finish(bool transferOk)
{
    QByteArray out;
    if (m_reader) {
        QByteArray plain;
        m_reader->finish(plain);
        out = std::exchange(m_heldBack, {}) + plainIn(std::move(plain));
        const sorvel::cipher::TrailerVerdict check = m_reader->check();
        if (check == sorvel::cipher::TrailerVerdict::Differs) {
            // The answer breaks off short of its end: the browser cannot take it as whole.
            m_checkFailed = true;
            out.chop(1);
            return out;
        }
        m_unchecked = transferOk && m_reader->closed() && check == sorvel::cipher::TrailerVerdict::Absent;
    } else {
        out = std::move(m_head);
        m_head = QByteArray();
    }
    const bool ended = transferOk && !m_bad && m_framing && !m_framing->broken() && (!m_reader || m_reader->closed());
    if (ended) {
        const QByteArray tail = m_framing->end();
        m_whole = m_framing->complete();
        if (m_whole)
            out += tail;
    }
    return out;
}

} // namespace sorvel::proxy
