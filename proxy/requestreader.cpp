#include "requestreader.h"

#include "answerstream.h"
#include "bytetext.h"
#include "httphead.h"
#include "uploadspool.h"

#include <algorithm>
#include <atomic>
#include <limits>

namespace sorvel::proxy {

namespace {

// Charged per header line on top of its bytes, so that a flood of tiny lines is bounded by
// the memory the list of lines really takes.
constexpr qint64 kHeaderLineCharge = 32;
// First capacity of a POST body buffer; it then grows with the bytes that arrive, never
// with the declared length alone.
constexpr qint64 kFirstBodyCapacity = 64 * 1024;

// Unfinished header bytes of every reader, in every thread, and their cap.
std::atomic<qint64> g_headerCostInAll{0};
std::atomic<qint64> g_headerCostLimitInAll{RequestReader::MaxHeaderCostInAll};

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// The intake's own rule for a request's declared length (answers are read by httphead's
// strict one): a decimal integer with an optional sign; 0 when the text is not one or is negative.
// Values too large for 64 bits are held at the largest value.
qint64 declaredLengthOf(QByteArrayView v)
{
    bool negative = false;
    if (!v.isEmpty() && (v[0] == '+' || v[0] == '-')) {
        negative = v[0] == '-';
        v = v.sliced(1);
    }
    if (v.isEmpty())
        return 0;
    qint64 value = 0;
    for (char c : v) {
        if (c < '0' || c > '9')
            return 0;
        const int d = c - '0';
        if (value > (std::numeric_limits<qint64>::max() - d) / 10)
            value = std::numeric_limits<qint64>::max();
        else
            value = value * 10 + d;
    }
    return negative ? 0 : value;
}

} // namespace


bool RequestTakesBody(const TRequestRecord &r)
{
    const QByteArray &m = r.method;
    return m == "POST" || m == "PUT" || m == "PATCH"
           || ((m == "DELETE" || m == "OPTIONS") && (r.chunked || r.declaredLength > 0));
}

RequestReader::RequestReader() = default;

RequestReader::~RequestReader()
{
    charge(0);
}

qint64 RequestReader::unfinishedHeaderCost()
{
    return g_headerCostInAll.load();
}

void RequestReader::setHeaderCostLimitInAll(qint64 bytes)
{
    g_headerCostLimitInAll.store(bytes);
}

bool RequestReader::charge(qint64 cost)
{
    const qint64 delta = cost - m_charged;
    if (delta > 0 && g_headerCostInAll.fetch_add(delta) + delta > g_headerCostLimitInAll.load()) {
        g_headerCostInAll.fetch_sub(delta);
        return false;
    }
    if (delta < 0)
        g_headerCostInAll.fetch_add(delta);
    m_charged = cost;
    return true;
}

void RequestReader::append(QByteArrayView bytes)
{
    if (bytes.isEmpty())
        return;
    compactInput();
    m_in.append(bytes.data(), bytes.size());
}

char *RequestReader::appendSpace(qint64 n)
{
    compactInput();
    const qsizetype old = m_in.size();
    m_in.resize(old + n);
    m_appendBase = old;
    return m_in.data() + old;
}

void RequestReader::appended(qint64 n)
{
    m_in.resize(m_appendBase + std::max<qint64>(n, 0));
}

void RequestReader::dropInput()
{
    m_in = QByteArray();
    m_inPos = m_scanFrom = 0;
    charge(0);
}

void RequestReader::skipped(qint64 n)
{
    m_discard -= std::clamp<qint64>(n, 0, m_discard);
}

qint64 RequestReader::bodyWanted() const
{
    if (m_state != State::Body)
        return 0;
    const qint64 remaining = m_request.declaredLength - m_bodyLength;
    return m_spool ? std::min(remaining, m_spool->room()) : remaining;
}

char *RequestReader::bodySpace(qint64 n)
{
    if (m_spool)
        return m_spool->space();
    reserveBody(n);
    m_body.resize(qsizetype(m_bodyLength) + n);
    return m_body.data() + m_bodyLength;
}

void RequestReader::bodyReceived(qint64 n)
{
    n = std::max<qint64>(n, 0);
    if (m_spool) {
        n = std::min(n, m_spool->room());
        m_bodyLength += qint32(n);
        if (!m_spool->commit(n))
            spoolFailed(m_spool->error());
        return;
    }
    m_bodyLength += qint32(n);
    m_body.resize(m_bodyLength);
}

RequestReader::Step RequestReader::next()
{
    for (;;) {
        if (m_state == State::Failed)
            return m_failure;
        if (m_discard > 0) {
            // A body sent with a request that takes none is skipped, so that the next request
            // on a kept-alive connection is read from where it really starts.
            const qint64 fromBuffer = std::min<qint64>(m_discard, m_in.size() - m_inPos);
            m_inPos += fromBuffer;
            m_scanFrom = m_inPos;
            m_discard -= fromBuffer;
            if (m_discard > 0)
                return Step::NeedBytes;
        }
        if (m_skipChunks && !skipChunkedBody())
            return m_state == State::Failed ? m_failure : Step::NeedBytes;
        if (m_state == State::Body)
            return m_chunks ? takeChunkedBody() : takeBody();
        QByteArrayView line;
        if (!takeLine(line)) {
            const qint64 cost = (m_state == State::Header ? m_headerCost : 0) + (m_in.size() - m_inPos);
            if (cost > MaxHeaderCost || !charge(cost))
                return fail(Step::HeaderTooLarge);
            return Step::NeedBytes;
        }
        if (m_state == State::RequestLine) {
            if (!handleRequestLine(line))
                return fail(Step::BadRequest);
        } else if (line.isEmpty()) {
            const Step s = endOfHeader();
            if (s != Step::NeedBytes)
                return s;
        } else {
            handleHeaderLine(line);
        }
    }
}

RequestReader::Step RequestReader::fail(Step why)
{
    m_state = State::Failed;
    m_failure = why;
    dropInput();
    return why;
}

RequestReader::Step RequestReader::spoolFailed(QByteArray why)
{
    m_spool.reset();
    m_spoolError = std::move(why);
    return fail(Step::SpoolFailed);
}

// Next line of the input without its line end; false when no full line is there yet.
bool RequestReader::takeLine(QByteArrayView &line)
{
    const qsizetype lf = common::bytetext::findSeparator(m_in, '\n', m_scanFrom);
    if (lf < 0) {
        m_scanFrom = m_in.size();
        return false;
    }
    qsizetype end = lf;
    if (end > m_inPos && m_in[end - 1] == '\r')
        --end;
    line = QByteArrayView(m_in.constData() + m_inPos, end - m_inPos);
    if (m_state == State::Header)
        m_headerCost += lf + 1 - m_inPos + kHeaderLineCharge;
    m_inPos = lf + 1;
    m_scanFrom = m_inPos;
    return true;
}

void RequestReader::compactInput()
{
    if (m_inPos == 0)
        return;
    if (m_inPos >= m_in.size())
        m_in.clear();
    else
        m_in.remove(0, m_inPos);
    m_scanFrom -= m_inPos;
    m_inPos = 0;
}

// False when the line cannot start a request.
bool RequestReader::handleRequestLine(QByteArrayView line)
{
    // Empty lines before a request (such as the line end some browsers send after a POST
    // body) are skipped.
    if (line.isEmpty())
        return true;

    QByteArrayView tokens[3];
    int count = 0;
    qsizetype i = 0;
    while (i < line.size() && count < 3) {
        while (i < line.size() && isBlank(line[i]))
            ++i;
        const qsizetype start = i;
        while (i < line.size() && !isBlank(line[i]))
            ++i;
        if (i > start)
            tokens[count++] = line.sliced(start, i - start);
    }

    m_request = TRequestRecord();
    m_lengthSeen = m_teSeen = false;
    m_transferCoding.clear();
    m_headerCost = line.size() + kHeaderLineCharge;
    // Nothing to serve and no sure way to tell where the next request starts.
    if (count < 2)
        return false;
    m_request.method = common::bytetext::toUpperAscii(tokens[0]);
    const qsizetype q = common::bytetext::findSeparator(tokens[1], '?');
    if (q >= 0) {
        m_request.path = tokens[1].first(q).toByteArray();
        m_request.query = tokens[1].sliced(q + 1).toByteArray();
    } else {
        m_request.path = tokens[1].toByteArray();
    }
    m_request.version = count == 3 ? common::bytetext::toUpperAscii(tokens[2]).trimmed() : QByteArray("HTTP/1.0");
    if (!m_origin.isEmpty()) {
        m_request.tunneled = true;
        if (m_request.path.startsWith('/'))
            m_request.path.prepend(m_origin);
        m_request.keepAlive = m_request.version == "HTTP/1.1";
    }
    m_state = State::Header;
    return true;
}

void RequestReader::handleHeaderLine(QByteArrayView line)
{
    m_request.headers.append(line.toByteArray());
    const QByteArrayView value = common::httphead::ValueOf(line);
    if (common::httphead::IsHeader(line, "Content-Length")) {
        m_request.declaredLength = declaredLengthOf(value);
        m_lengthSeen = true;
    } else if (common::httphead::IsHeader(line, "Transfer-Encoding")) {
        // Several lines are one list of codings.
        if (m_teSeen)
            m_transferCoding += ", ";
        m_transferCoding += common::bytetext::toLowerAscii(value);
        m_teSeen = true;
    } else if (common::httphead::IsHeader(line, "Expect")) {
        m_request.expectContinue = common::bytetext::equalsNoCase(value, "100-continue");
    } else if (common::httphead::IsHeader(line, "Connection")) {
        if (m_request.version == "HTTP/1.0")
            m_request.keepAlive = common::bytetext::equalsNoCase(value, "keep-alive");
        else if (m_request.version == "HTTP/1.1")
            m_request.keepAlive = !common::bytetext::equalsNoCase(value, "close");
    }
}

RequestReader::Step RequestReader::endOfHeader()
{
    m_state = State::RequestLine;
    m_headerCost = 0;
    charge(0);
    if (m_teSeen) {
        // Two framings of one body are how a request is smuggled past a proxy: refused.
        if (m_lengthSeen)
            return fail(Step::BadRequest);
        // Only chunked is read; any other coding would reach the origin undone.
        if (m_transferCoding != "chunked")
            return fail(Step::UnknownCoding);
        m_request.chunked = true;
        m_request.declaredLength = 0;
    }
    if (!RequestTakesBody(m_request)) {
        if (m_request.chunked) {
            m_chunks = std::make_unique<ChunkDecoder>();
            m_skipChunks = true;
        } else {
            m_discard = m_request.declaredLength;
        }
        return Step::Request;
    }
    // Every POST starts with a fresh body.
    m_body = QByteArray();
    m_bodyLength = 0;
    m_spool.reset();
    if (m_request.declaredLength > std::numeric_limits<qint32>::max())
        return fail(Step::TooLarge);
    if (m_request.chunked) {
        m_chunks = std::make_unique<ChunkDecoder>();
        m_state = State::Body;
        const Step s = takeChunkedBody();
        m_continueDue = s == Step::NeedBytes && m_request.expectContinue && m_request.version == "HTTP/1.1";
        return s;
    }
    // Nothing to wait for: the request is handled at once with an empty body.
    if (m_request.declaredLength == 0)
        return Step::Post;
    if (m_request.declaredLength > MaxHeldBody) {
        QByteArray why;
        m_spool = UploadSpool::open(why);
        if (!m_spool)
            return spoolFailed(why);
        // The whole declared body must fit under the cap before a byte of it is written.
        if (!m_spool->reserve(m_request.declaredLength))
            return spoolFailed(m_spool->error());
    }
    m_state = State::Body;
    const Step s = takeBody();
    // An HTTP/1.0 client does not know the interim answer.
    m_continueDue = s == Step::NeedBytes && m_request.expectContinue && m_request.version == "HTTP/1.1";
    return s;
}

// Takes in the chunked body bytes that are buffered: the chunks' data goes to the body
// buffer, and to a spool once it passes MaxHeldBody; the framing and trailer lines are
// dropped. Bytes after the last chunk's trailer stay for the next request.
RequestReader::Step RequestReader::takeChunkedBody()
{
    QByteArray data;
    const QByteArrayView input(m_in.constData() + m_inPos, m_in.size() - m_inPos);
    const bool ok = m_chunks->feed(input, data);
    m_inPos += m_chunks->consumed();
    m_scanFrom = m_inPos;
    if (!ok)
        return fail(Step::BadRequest);
    if (qint64(m_bodyLength) + data.size() > std::numeric_limits<qint32>::max())
        return fail(Step::TooLarge);
    if (!data.isEmpty()) {
        if (!m_spool && qint64(m_bodyLength) + data.size() > MaxHeldBody) {
            QByteArray why;
            m_spool = UploadSpool::open(why);
            if (!m_spool)
                return spoolFailed(why);
            if (!m_spool->append(QByteArrayView(m_body).first(m_bodyLength)))
                return spoolFailed(m_spool->error());
            m_body = QByteArray();
        }
        if (m_spool) {
            if (!m_spool->append(data))
                return spoolFailed(m_spool->error());
        } else {
            m_body.append(data);
        }
        m_bodyLength += qint32(data.size());
    }
    if (m_inPos >= m_in.size()) {
        m_in = QByteArray();
        m_inPos = m_scanFrom = 0;
    }
    if (!m_chunks->done())
        return Step::NeedBytes;
    m_chunks.reset();
    if (m_spool && !m_spool->flush())
        return spoolFailed(m_spool->error());
    m_request.declaredLength = m_bodyLength;
    m_state = State::RequestLine;
    return Step::Post;
}

bool RequestReader::skipChunkedBody()
{
    QByteArray ignored;
    const QByteArrayView input(m_in.constData() + m_inPos, m_in.size() - m_inPos);
    const bool ok = m_chunks->feed(input, ignored);
    m_inPos += m_chunks->consumed();
    m_scanFrom = m_inPos;
    if (!ok) {
        m_skipChunks = false;
        m_chunks.reset();
        fail(Step::BadRequest);
        return false;
    }
    if (!m_chunks->done())
        return false;
    m_skipChunks = false;
    m_chunks.reset();
    return true;
}

// Takes in the body bytes that are buffered; never more than the declared length.
RequestReader::Step RequestReader::takeBody()
{
    qint64 remaining = m_request.declaredLength - m_bodyLength;
    if (remaining > 0 && m_inPos < m_in.size()) {
        const qint64 n = std::min<qint64>(remaining, m_in.size() - m_inPos);
        if (m_spool) {
            if (!m_spool->append(QByteArrayView(m_in.constData() + m_inPos, n)))
                return spoolFailed(m_spool->error());
            m_bodyLength += qint32(n);
        } else {
            reserveBody(n);
            m_body.append(m_in.constData() + m_inPos, n);
            m_bodyLength = qint32(m_body.size());
        }
        m_inPos += n;
        m_scanFrom = m_inPos;
        remaining -= n;
    }
    if (m_inPos >= m_in.size()) {
        m_in = QByteArray();
        m_inPos = m_scanFrom = 0;
    }
    if (remaining > 0)
        return Step::NeedBytes;
    if (m_spool && !m_spool->flush())
        return spoolFailed(m_spool->error());
    m_state = State::RequestLine;
    return Step::Post;
}

// Makes room for n more body bytes, growing geometrically but never past the declared
// length, so that memory follows the bytes that arrive.
void RequestReader::reserveBody(qint64 n)
{
    const qint64 need = qint64(m_bodyLength) + n;
    if (m_body.capacity() < need) {
        const qint64 grown = std::max({need, qint64(m_body.capacity()) * 2, kFirstBodyCapacity});
        m_body.reserve(std::min(m_request.declaredLength, grown));
    }
}

} // namespace sorvel::proxy
