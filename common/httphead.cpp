/*
 * Turns the lines of an answer's head into a decision on where its body ends. The head is split
 * into lines, the status line gives a code, and the header lines are searched by name;
 * AnswerFraming then weighs the code, the Content-Length reading and the transfer codings into one
 * verdict. Nothing is kept between calls. The views handed back point into the caller's bytes,
 * which must outlive them.
 */
#include "httphead.h"

#include "bytetext.h"

#include <limits>

namespace sorvel::common {

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

QByteArrayView trimBlanks(QByteArrayView v)
{
    qsizetype from = 0;
    qsizetype to = v.size();
    while (from < to && isBlank(v[from]))
        ++from;
    // Stopping at `from` makes a text of blanks only come out empty rather than with a negative
    // length.
    while (to > from && isBlank(v[to - 1]))
        --to;
    return v.sliced(from, to - from);
}

// Decimal digits only, one or more, within 63 bits.
bool readDigits(QByteArrayView text, qint64 &value)
{
    if (text.isEmpty())
        return false;
    qint64 v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        const int d = c - '0';
        // Tested before multiplying, so the next step cannot overflow. For v = 922337203685477580,
        // a digit 7 gives exactly the 63-bit maximum and passes; a digit 8 lowers the limit to
        // 922337203685477579 and is refused.
        if (v > (std::numeric_limits<qint64>::max() - d) / 10)
            return false;
        v = v * 10 + d;
    }
    value = v;
    return true;
}

// The items of a comma-separated header value, blanks around each removed.
template <typename F>
void forEachItem(QByteArrayView value, F &&f)
{
    qsizetype from = 0;
    for (;;) {
        const qsizetype comma = bytetext::findSeparator(value, ',', from);
        // Empty items are passed on as well: "5," yields "5" and then an empty item, which
        // readDigits later refuses.
        f(trimBlanks(value.sliced(from, (comma < 0 ? value.size() : comma) - from)));
        if (comma < 0)
            return;
        from = comma + 1;
    }
}

} // namespace

namespace httphead {

StatusLine ReadStatusLine(QByteArrayView line)
{
    StatusLine s;
    const qsizetype sp = bytetext::findSeparator(line, ' ');
    // Room for the blank and three digits is needed before slicing. "HTTP/1.1 200" has its blank
    // at 8 and a size of 12, which just suffices; anything shorter keeps code -1.
    if (sp < 0 || line.size() < sp + 4)
        return s;
    int code = 0;
    for (const char c : line.sliced(sp + 1, 3)) {
        if (c < '0' || c > '9')
            return s;
        code = code * 10 + (c - '0');
    }
    s.code = code;
    // In "HTTP/1.1 200 OK" the blank is at 8, so the reason starts at 13, past the code and one
    // blank.
    s.reason = line.size() > sp + 5 ? line.sliced(sp + 5) : QByteArrayView();
    s.wellFormed = line.startsWith("HTTP/") && (line.size() == sp + 4 || line[sp + 4] == ' ');
    return s;
}

bool IsHeader(QByteArrayView line, QByteArrayView name)
{
    // The size test comes first because it guards the index after it. The colon must touch the
    // name, so a blank between them means no match.
    return line.size() > name.size() && line[name.size()] == ':' && bytetext::startsWithNoCase(line, name);
}

QByteArrayView ValueOf(QByteArrayView line)
{
    const qsizetype colon = bytetext::findSeparator(line, ':');
    return colon < 0 ? QByteArrayView() : trimBlanks(line.sliced(colon + 1));
}

std::optional<QByteArrayView> Find(Lines headerLines, QByteArrayView name)
{
    for (const QByteArray &line : headerLines)
        if (IsHeader(line, name))
            return ValueOf(line);
    return std::nullopt;
}

bool StatusHasNoBody(int code)
{
    return (code >= 100 && code < 200) || code == 204 || code == 304;
}

bool AnswerHasNoBody(int code, QByteArrayView requestMethod)
{
    return StatusHasNoBody(code) || requestMethod == QByteArrayView("HEAD");
}

bool ListsChunked(Lines headerLines)
{
    bool chunked = false;
    // Goes on through every Transfer-Encoding line, so "chunked" counts even when only a later
    // line lists it. Whole items are compared: "chunked;a=b" does not match.
    for (const QByteArray &line : headerLines)
        if (IsHeader(line, "transfer-encoding"))
            forEachItem(ValueOf(line), [&](QByteArrayView item) {
                chunked = chunked || bytetext::equalsNoCase(item, "chunked");
            });
    return chunked;
}

bool HasTransferEncoding(Lines headerLines)
{
    for (const QByteArray &line : headerLines)
        if (IsHeader(line, "transfer-encoding"))
            return true;
    return false;
}

Length ContentLength(Lines headerLines)
{
    Length out;
    QByteArrayView first;
    bool any = false;
    bool notNumber = false;
    bool differ = false;
    bool listed = false;
    for (const QByteArray &line : headerLines) {
        if (!IsHeader(line, "content-length"))
            continue;
        int items = 0;
        forEachItem(ValueOf(line), [&](QByteArrayView item) {
            ++items;
            qint64 v = 0;
            if (!readDigits(item, v))
                notNumber = true;
            else if (!any)
                out.value = v;
            // Items are compared as text, not as numbers, so "5" beside "05" counts as two
            // different values.
            if (any && item != first)
                differ = true;
            if (!any)
                first = item;
            any = true;
        });
        // Items are counted per line: two lines of "5" each stay valid with value 5, while one
        // line "5, 5" is refused as a list.
        listed = listed || items > 1;
    }
    if (!any)
        return Length{};
    if (notNumber)
        out.why = "a Content-Length that is not a number";
    else if (differ)
        out.why = "two different Content-Length values";
    else if (listed)
        out.why = "a Content-Length written as a list";
    out.state = out.why.isEmpty() ? Length::State::Valid : Length::State::Refused;
    // The first item may have been stored before a later one spoiled the reading, as in "5, x"; a
    // refused length must not carry that 5 out.
    if (!out.why.isEmpty())
        out.value = -1;
    return out;
}

Verdict AnswerFraming(int code, Lines headerLines, QByteArrayView requestMethod)
{
    Verdict v;
    const Length length = ContentLength(headerLines);
    if (length.state == Length::State::Refused) {
        v.framing = Framing::Refused;
        v.why = length.why;
        return v;
    }
    const bool chunked = ListsChunked(headerLines);
    const bool coded = chunked || HasTransferEncoding(headerLines);
    if (length.state == Length::State::Valid && coded) {
        v.framing = Framing::Refused;
        v.why = chunked ? "Content-Length beside chunked Transfer-Encoding" : "Content-Length beside a Transfer-Encoding";
        return v;
    }
    // The status and method outrank the length and codings: a 304 with "Content-Length: 100"
    // becomes NoBody and its verdict keeps length -1.
    if (AnswerHasNoBody(code, requestMethod))
        v.framing = Framing::NoBody;
    else if (chunked)
        v.framing = Framing::Chunked;
    else if (coded)
        v.framing = Framing::UntilClose; // a coding of its own: only the end of the connection tells
    else if (length.state == Length::State::Valid) {
        v.framing = Framing::Length;
        v.length = length.value;
    }
    return v;
}

Verdict AnswerFraming(Lines head, QByteArrayView requestMethod)
{
    // front() and subspan(1) need at least one line. An empty head is judged with code -1 instead,
    // giving UntilClose, or NoBody for HEAD.
    if (head.empty())
        return AnswerFraming(-1, head, requestMethod);
    return AnswerFraming(ReadStatusLine(head.front()).code, head.subspan(1), requestMethod);
}

QByteArrayList SplitHead(QByteArrayView headText)
{
    const qsizetype end = headText.indexOf(QByteArrayView("\r\n\r\n"));
    if (end >= 0)
        headText = headText.first(end);
    QByteArrayList head;
    // The `<=` allows one more turn at the very end, so an empty text still gives one empty line
    // and the list is never empty.
    for (qsizetype from = 0; from <= headText.size();) {
        const qsizetype next = headText.indexOf(QByteArrayView("\r\n"), from);
        head.append(headText.sliced(from, (next < 0 ? headText.size() : next) - from).toByteArray());
        if (next < 0)
            break;
        from = next + 2;
    }
    return head;
}

} // namespace httphead

} // namespace sorvel::common
