#include "relayproto.h"

#include "bytetext.h"
#include "httphead.h"
#include "ownanswer.h"

#include "sysnet.h"

#include <cstring>

namespace sorvel::relay {

namespace {

const QByteArrayView CrLf("\r\n");

// Headers that describe one connection, not the message (RFC 9110 7.6.1), in lower case.
const QByteArrayView HopByHop[] = {"connection", "keep-alive", "proxy-authenticate", "proxy-authorization",
                                   "proxy-connection", "te", "trailer", "transfer-encoding", "upgrade"};

bool isTokenChar(char c)
{
    if (c >= '0' && c <= '9')
        return true;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        return true;
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// The name of a "name: value" line, or empty when the line is not one. Control bytes other
// than the tab would let a line smuggle a second line into the fetch.
QByteArrayView headerName(QByteArrayView line)
{
    const qsizetype colon = common::bytetext::findSeparator(line, ':');
    if (colon <= 0)
        return {};
    const QByteArrayView name = line.first(colon);
    for (char c : name)
        if (!isTokenChar(c))
            return {};
    for (char c : line.sliced(colon + 1))
        if ((static_cast<unsigned char>(c) < 32 && c != '\t') || c == 127)
            return {};
    return name;
}

bool isIn(QByteArrayView name, const QByteArrayList &lowerNames)
{
    const QByteArray lower = common::bytetext::toLowerAscii(name);
    return lowerNames.contains(lower);
}

// Drops malformed lines, the hop-by-hop headers, the names listed in Connection and
// Proxy-Connection, and `extra` (lower case).
QByteArrayList filterHeaders(const QByteArrayList &lines, std::initializer_list<QByteArrayView> extra)
{
    QByteArrayList dropped;
    for (QByteArrayView h : HopByHop)
        dropped.append(h.toByteArray());
    for (QByteArrayView h : extra)
        dropped.append(h.toByteArray());
    for (const QByteArray &line : lines) {
        const QByteArrayView name = headerName(line);
        if (common::bytetext::equalsNoCase(name, "connection") || common::bytetext::equalsNoCase(name, "proxy-connection")) {
            for (const QByteArray &token : common::httphead::ValueOf(line).toByteArray().split(',')) {
                const QByteArray t = common::bytetext::toLowerAscii(token.trimmed());
                if (!t.isEmpty())
                    dropped.append(t);
            }
        }
    }
    QByteArrayList kept;
    for (const QByteArray &line : lines) {
        const QByteArrayView name = headerName(line);
        if (!name.isEmpty() && !isIn(name, dropped))
            kept.append(line);
    }
    return kept;
}

} // namespace

bool IsEnvelopeMethod(QByteArrayView method)
{
    for (const char *m : {"GET", "POST", "HEAD", "PUT", "PATCH", "DELETE", "OPTIONS"})
        if (method == QByteArrayView(m))
            return true;
    return false;
}

std::optional<RelayEnvelope> SplitEnvelope(QByteArrayView plain)
{
    RelayEnvelope env;
    const qsizetype methodEnd = common::bytetext::findSeparator(plain.first(std::min<qsizetype>(plain.size(), 9)), '|');
    if (methodEnd < 0 || !IsEnvelopeMethod(plain.first(methodEnd)))
        return std::nullopt;
    env.method = plain.first(methodEnd).toByteArray();
    qsizetype pos = methodEnd + 1;
    const qsizetype urlEnd = common::bytetext::findSeparator(plain, '|', pos);
    if (urlEnd < 0)
        return std::nullopt;
    env.url = plain.sliced(pos, urlEnd - pos).toByteArray();
    pos = urlEnd + 1;
    // Any method may come in the body form; a POST always does.
    const bool post = env.method == "POST";
    for (;;) {
        if (pos < plain.size() && plain[pos] == '|') {
            env.body = plain.sliced(pos + 1).toByteArray();
            env.bodyForm = true;
            return env;
        }
        if (pos == plain.size())
            break;
        const qsizetype eol = plain.indexOf(CrLf, pos);
        if (eol < 0)
            return std::nullopt; // a header line without its CR LF, or a POST without its body separator
        env.headers.append(plain.sliced(pos, eol - pos).toByteArray());
        pos = eol + 2;
    }
    if (post)
        return std::nullopt;
    return env;
}

QByteArray EnvelopeHead(const RelayEnvelope &envelope)
{
    QByteArray head = envelope.method + '|' + envelope.url + '|';
    for (const QByteArray &line : envelope.headers) {
        head += line;
        head += CrLf;
    }
    if (envelope.bodyForm)
        head += '|';
    return head;
}

bool EnvelopeCheckMatches(const RelayEnvelope &envelope, QByteArrayView checkHex, const cipher::TKeyTable &table)
{
    using namespace sorvel::cipher;
    return cipher::SameCheck(checkHex.trimmed(), cipher::CheckOf(cipher::CheckKey(table), EnvelopeHead(envelope)));
}

std::optional<QByteArray> DecipherRequestBody(QByteArrayView body, const cipher::TKeyTable &table)
{
    if (body.isEmpty())
        return std::nullopt;
    const auto start = static_cast<unsigned char>(body[0]);
    if (start < 32 || start > 127)
        return std::nullopt;
    return cipher::DecryptBinary(body.sliced(1), start, table);
}

QByteArrayList FilterRequestHeaders(const QByteArrayList &lines)
{
    return filterHeaders(lines, {"host", "content-length", "expect"});
}

QByteArrayList FilterAnswerHeaders(const QByteArrayList &lines)
{
    return filterHeaders(lines, {"content-length"});
}

QByteArray BuildPlainAnswer(QByteArrayView statusLine, const QByteArrayList &filteredHeaders, QByteArrayView body)
{
    QByteArray out;
    out.reserve(statusLine.size() + body.size() + 256);
    out += statusLine;
    out += CrLf;
    for (const QByteArray &line : filteredHeaders) {
        out += line;
        out += CrLf;
    }
    if (!common::httphead::StatusHasNoBody(common::httphead::ReadStatusLine(statusLine).code))
        out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    out += CrLf;
    out += body;
    return out;
}

qint64 DeclaredBodyLength(const QByteArrayList &lines)
{
    const common::httphead::Length length = common::httphead::ContentLength(lines);
    return length.state == common::httphead::Length::State::Valid && !common::httphead::HasTransferEncoding(lines) ? length.value : -1;
}

QByteArray ChunkOf(QByteArrayView bytes)
{
    if (bytes.isEmpty())
        return {};
    QByteArray out = QByteArray::number(bytes.size(), 16);
    out.reserve(out.size() + bytes.size() + 4);
    out += CrLf;
    out += bytes;
    out += CrLf;
    return out;
}

QByteArray RelayAnswerStream::plain(QByteArrayView bytes)
{
    m_check.add(bytes);
    if (m_enc) {
        QByteArray out;
        m_enc->append(bytes, out);
        return out;
    }
    m_hold += bytes;
    if (m_hold.size() < StreamThreshold)
        return {};
    m_enc.emplace(AnswerStartChar(QByteArrayView(m_hold).first(StreamThreshold)), m_table);
    QByteArray out;
    out.reserve(2 + 3 * m_hold.size());
    out += '|';
    out += m_enc->start();
    m_enc->append(m_hold, out);
    m_hold = QByteArray(); // give the memory back
    return out;
}

QByteArray RelayAnswerStream::head(QByteArrayView statusLine, const QByteArrayList &originHeaders, bool headOnly)
{
    const QByteArrayList kept = FilterAnswerHeaders(originHeaders);
    QByteArray text = statusLine.toByteArray() + "\r\n";
    for (const QByteArray &line : kept)
        text += line + "\r\n";
    const common::httphead::Verdict v = common::httphead::AnswerFraming(common::httphead::ReadStatusLine(statusLine).code, originHeaders);
    if (headOnly) {
        // The answer to HEAD: its head alone, with the origin's length of what a GET would get.
        m_framing = Framing::Length;
        return plain(text + (v.framing == common::httphead::Framing::Length ? "Content-Length: " + QByteArray::number(v.length) + "\r\n" : QByteArray()) + "\r\n");
    }
    if (v.framing == common::httphead::Framing::NoBody) {
        m_framing = Framing::Length;
        return plain(text + "\r\n");
    }
    if (v.framing == common::httphead::Framing::Length) {
        m_framing = Framing::Length;
        return plain(text + "Content-Length: " + QByteArray::number(v.length) + "\r\n\r\n");
    }
    m_framing = Framing::Held;
    m_headText = text;
    return {};
}

QByteArray RelayAnswerStream::body(QByteArrayView piece)
{
    switch (m_framing) {
    case Framing::Length:
        return plain(piece);
    case Framing::Chunked:
        return plain(ChunkOf(piece));
    case Framing::Held:
        break;
    }
    if (m_heldBody.size() + piece.size() <= StreamThreshold) {
        m_heldBody += piece;
        return {};
    }
    // Past the threshold: from here the body goes chunked.
    m_framing = Framing::Chunked;
    QByteArray out = plain(m_headText + "Transfer-Encoding: chunked\r\n\r\n");
    out += plain(ChunkOf(m_heldBody));
    m_heldBody = QByteArray();
    out += plain(ChunkOf(piece));
    return out;
}

QByteArray RelayAnswerStream::end()
{
    QByteArray out;
    if (m_framing == Framing::Held) {
        out += plain(m_headText + "Content-Length: " + QByteArray::number(m_heldBody.size()) + "\r\n\r\n");
        out += plain(m_heldBody);
        m_heldBody = QByteArray();
    } else if (m_framing == Framing::Chunked) {
        out += plain("0\r\n\r\n");
    }
    if (!m_enc) {
        out += EncipherAnswer(m_hold, m_table);
        m_hold = QByteArray();
        return out;
    }
    out += '|';
    out += sorvel::cipher::CheckTrailer(m_check.hex());
    return out;
}

// Whether the head so far holds the body separator: a "|" right after the URL's, or one
// that begins a line of the header block.
bool EnvelopeStreamReader::hasBodySeparator(qsizetype methodEnd) const
{
    const qsizetype urlEnd = common::bytetext::findSeparator(m_head, '|', methodEnd + 1);
    if (urlEnd < 0 || urlEnd + 1 >= m_head.size())
        return false;
    return m_head[urlEnd + 1] == '|' || m_head.indexOf("\r\n|", urlEnd + 1) >= 0;
}

EnvelopeStreamReader::State EnvelopeStreamReader::feed(QByteArrayView plain, QByteArray &body, qsizetype maxHead)
{
    if (m_state == State::Body) {
        body += plain;
        return m_state;
    }
    if (m_state == State::Bad)
        return m_state;
    m_head += plain;
    const qsizetype methodEnd = common::bytetext::findSeparator(QByteArrayView(m_head).first(std::min<qsizetype>(m_head.size(), 9)), '|');
    if (methodEnd < 0) {
        if (m_head.size() >= 9)
            return m_state = State::Bad; // no method is that long
    } else if (!IsEnvelopeMethod(QByteArrayView(m_head).first(methodEnd))) {
        return m_state = State::Bad;
    } else if (hasBodySeparator(methodEnd)) {
        if (std::optional<RelayEnvelope> env = SplitEnvelope(m_head)) {
            body += env->body;
            env->body.clear();
            m_envelope = std::move(*env);
            m_head = QByteArray();
            return m_state = State::Body;
        }
        return m_state = State::Bad;
    }
    if (m_head.size() > maxHead)
        m_state = State::Bad;
    return m_state;
}

EnvelopeStreamReader::State EnvelopeStreamReader::finish()
{
    if (m_state != State::Head)
        return m_state;
    std::optional<RelayEnvelope> env = SplitEnvelope(m_head);
    if (!env)
        return m_state = State::Bad;
    m_envelope = std::move(*env);
    m_head = QByteArray();
    return m_state = State::Body;
}

QByteArray RelayErrorAnswer(int status, QByteArrayView reason, QByteArrayView text)
{
    const QByteArray body = "sorvel-relay: " + text.toByteArray() + "\n";
    return common::ownanswer::build("HTTP/1.1 " + QByteArray::number(status) + ' ' + reason.toByteArray(),
                            "text/plain; charset=utf-8", body);
}

char AnswerStartChar(QByteArrayView plain)
{
    const qsizetype l = plain.size();
    if (l < 2)
        return ' ';
    const auto c = static_cast<unsigned char>(plain[l / 2 - 1]);
    if (c == '|' || c < 32 || c > 127)
        return ' ';
    return char(c);
}

QByteArray EncipherAnswer(QByteArrayView plain, const cipher::TKeyTable &table)
{
    using namespace sorvel::cipher;
    return '|' + cipher::Encrypt(plain, AnswerStartChar(plain), table) + '|' + cipher::CheckTrailer(cipher::CheckOf(cipher::CheckKey(table), plain));
}

} // namespace sorvel::relay
