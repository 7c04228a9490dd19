#include "answerassembly.h"

#include "answerhead.h"
#include "httphead.h"
#include "bytetext.h"
#include "httpcli.h"
#include "ownanswer.h"

namespace sorvel::proxy {

namespace {

using common::bytetext::joinLines;
using common::bytetext::num;

// Position just after the header block of an HTTP answer (after its empty line), or -1.
qsizetype headerEnd(QByteArrayView answer)
{
    const qsizetype crlf = QByteArrayView(answer).indexOf(QByteArrayView("\r\n\r\n"));
    return crlf < 0 ? -1 : crlf + 4;
}

// An answer that came without body bytes, as the browser gets it: its framing lines would
// promise a body (a chunked one, or a length) that never follows, so they give way to
// "Content-Length: 0". Statuses without a body keep their header as it is; without a
// status line the rule cannot apply and the answer ends with the connection.
// `endKnown` says whether the browser can tell where it ends.
QByteArray headerOnlyAnswer(QByteArrayList head, bool &endKnown)
{
    const common::httphead::StatusLine status = head.isEmpty() ? common::httphead::StatusLine() : common::httphead::ReadStatusLine(head[0]);
    endKnown = status.wellFormed;
    if (endKnown && !common::httphead::StatusHasNoBody(status.code)) {
        for (qsizetype i = head.size() - 1; i >= 1; --i)
            if (common::httphead::IsHeader(head[i], "transfer-encoding") || common::httphead::IsHeader(head[i], "content-length"))
                head.removeAt(i);
        head.append("Content-Length: 0");
    }
    return joinLines(head) + "\r\n";
}

// A complete error answer of ours, so that the browser can read its text.
QByteArray badGateway(const QByteArray &version, QByteArrayView text)
{
    return common::ownanswer::build(version + " 502 Bad Gateway", "text/plain", text);
}

// The answer a relay sent, deciphered, or our error answer with the relay's own text.
// `badHead`: the deciphered answer itself is refused, and the connection must close.
QByteArray readRelayAnswer(const RoutePlan &p, const FetchOutcome &o, QByteArrayList &lines, bool &badHead,
                           bool &unchecked)
{
    const QByteArray n = num(p.n);
    RelayAnswer read;
    if (o.relayRead == FetchOutcome::RelayRead::Unread)
        read = ReadRelayAnswer(o.rcvdStream);
    else
        read = {o.relayRead == FetchOutcome::RelayRead::Deciphered, o.rcvdStream, o.relayClosed, o.relayCheck};
    if (!read.ok) {
        lines.append("RESP " + n + ":Err(Relay server)");
        return badGateway(p.version, read.text);
    }
    if (read.check == sorvel::cipher::TrailerVerdict::Differs) {
        // Another key, or bytes changed on the way: nothing of it is passed on.
        badHead = true;
        lines.append("RESP " + n + ":Err 502 " + KeyCheckFailedReason);
        return badGateway(p.version, "Sorvel: the relay's answer fails its key check (is the RandKey the same on both sides?)\n");
    }
    unchecked = read.closed && read.check == sorvel::cipher::TrailerVerdict::Absent;
    if (const QByteArray why = common::answerhead::FaultOfWhole(read.text); !why.isEmpty()) {
        badHead = true;
        lines.append("RESP " + n + ":Err(Relay server)");
        return badGateway(p.version, "Sorvel: the relay's answer is refused: " + why + "\n");
    }
    lines.append("RESP " + n + ":Decrypt OK");
    return std::move(read.text);
}

} // namespace

FetchOutcome FetchOutcome::aborted()
{
    FetchOutcome o;
    o.failed = true;
    o.statusCode = 404;
    o.reasonPhrase = AbortedOnRequest;
    return o;
}

QByteArray MethodNotAllowedAnswer(const QByteArray &version)
{
    QByteArray allow = "Allow:";
    for (const char *m : ServedMethods)
        allow += QByteArray(allow.endsWith(':') ? " " : ", ") + m;
    return common::ownanswer::build(version + " 405 Method Not Allowed", "text/plain", "405 Method Not Allowed\n",
                            common::ownanswer::Framing::LengthAndClose, allow + "\r\n");
}

QByteArray RefusalAnswer(const QByteArray &version)
{
    // No length and no body: the end of the answer is the end of the connection.
    return common::ownanswer::build(version + " 404 Not Found", {}, {}, common::ownanswer::Framing::EndOfStream);
}

BrowserAnswer AssembleAnswer(const RoutePlan &t, const FetchOutcome &o)
{
    BrowserAnswer a;
    const QByteArray n = num(t.n);
    if (o.failed)
        a.lines.append("RESP " + n + ":Err " + num(o.statusCode) + " " + o.reasonPhrase);

    if (o.failed && o.statusCode == 502 && o.reasonPhrase == OutOfMemoryReason) {
        // Nothing of what arrived is trusted; the connection closes to give its memory back.
        a.body = badGateway(t.version, "Sorvel: Error\n");
        return a;
    }

    if (o.failed && o.rcvdHeader.isEmpty()) {
        // Nothing came back: a complete error answer that says it is one.
        a.body = badGateway(t.version, "Sorvel: Error\n");
        a.mayKeepAlive = true;
        return a;
    }

    // A head that a browser would read otherwise than we do is never passed on.
    if (!isRelayRoute(t.route) && !o.rcvdHeader.isEmpty() && !common::answerhead::Fault(o.rcvdHeader).isEmpty()) {
        if (!o.failed)
            a.lines.append("RESP " + n + ":Err 502 " + BadHeadReason);
        a.body = badGateway(t.version, "Sorvel: Error\n");
        return a;
    }

    // A relay answers with its relay answer: a redirect from a relay URL's server is not
    // followed, nor handed to the browser (which would follow it), but the relay's failure.
    if (isRelayRoute(t.route) && !o.rcvdHeader.isEmpty() && o.statusCode >= 300 && o.statusCode < 400) {
        a.lines.append("RESP " + n + ":Err(Relay server)");
        a.body = badGateway(t.version, "Sorvel: the relay URL's server answered " + o.rcvdHeader.front()
                                           + " instead of a relay answer\n");
        return a;
    }

    if (!o.hasStream && t.method == "HEAD" && !o.rcvdHeader.isEmpty() && common::httphead::ReadStatusLine(o.rcvdHeader[0]).wellFormed) {
        // The answer to HEAD is its head, with the length of what a GET would get.
        a.body = joinLines(o.rcvdHeader) + "\r\n";
        a.mayKeepAlive = !o.failed;
        return a;
    }

    if (!o.hasStream) {
        bool endKnown = false;
        a.body = headerOnlyAnswer(o.rcvdHeader, endKnown);
        a.mayKeepAlive = !o.failed && endKnown;
        return a;
    }

    if (!isRelayRoute(t.route)) {
        a.lines.append("RESP " + n + ":Bypass");
        QByteArrayList head = o.rcvdHeader;
        // Inside a tunnel the origin's words about its own connection to us ("Connection:
        // close" to our HTTP/1.0 request) do not concern the browser's, which stays open.
        for (qsizetype i = head.size() - 1; t.tunneled && i >= 1; --i)
            if (common::bytetext::startsWithNoCase(head[i], "connection:") || common::bytetext::startsWithNoCase(head[i], "keep-alive:"))
                head.removeAt(i);
        // A chunked body arrives de-chunked: its framing line no longer describes it.
        bool dechunked = false;
        for (qsizetype i = head.size() - 1; i >= 1; --i) {
            if (common::httphead::IsHeader(head[i], "transfer-encoding")) {
                head.removeAt(i);
                dechunked = true;
            }
        }
        if (dechunked) {
            for (qsizetype i = head.size() - 1; i >= 1; --i)
                if (common::httphead::IsHeader(head[i], "content-length"))
                    head.removeAt(i);
            // A body that broke off gets no length: it would tell the browser the page is whole.
            if (!head.isEmpty() && !o.brokenOff)
                head.append("Content-Length: " + num(o.rcvdStream.size()));
        }
        a.head = joinLines(head) + "\r\n";
        // A body cut short (the origin broke off, or its length promises more) must not be
        // taken for the whole one.
        a.mayKeepAlive = !head.isEmpty() && !o.brokenOff && HeaderFitsBody(a.head, o.rcvdStream.size());
        // Inside a tunnel the answer speaks for our connection with the browser, which is
        // HTTP/1.1 (our request to the origin was HTTP/1.0, and so is its status line): it
        // stays open unless we say otherwise.
        if (t.tunneled && !head.isEmpty()) {
            if (head.front().startsWith("HTTP/1.0 "))
                head.front().replace(0, 8, "HTTP/1.1");
            if (!a.mayKeepAlive)
                head.append("Connection: close");
            a.head = joinLines(head) + "\r\n";
        }
        // The body is handed on as it is, never joined to its header.
        a.body = o.rcvdStream;
        return a;
    }

    bool badHead = false;
    bool unchecked = false;
    a.body = readRelayAnswer(t, o, a.lines, badHead, unchecked);
    a.relayUnchecked = unchecked && !o.brokenOff;
    if (badHead)
        return a; // closed after it: the next answer on it could not be trusted
    // The connection stays open only for an answer that is whole: a relay answer that broke
    // off, or whose deciphered length promises more than it holds, would leave the browser
    // waiting for bytes that never come.
    if (t.method == "HEAD") {
        // Its head alone, whatever a relay sent after it; the length stays the origin's.
        const qsizetype end = headerEnd(a.body);
        if (end >= 0)
            a.body.truncate(end);
        a.mayKeepAlive = !o.brokenOff && end >= 0;
        return a;
    }
    a.mayKeepAlive = !o.brokenOff && AnswerIsWhole(a.body);
    return a;
}


namespace {

// The verdict on an answer's head (up to its empty line; the whole text when it has none).
common::httphead::Verdict framingOf(QByteArrayView answer)
{
    return common::httphead::AnswerFraming(common::httphead::SplitHead(answer));
}

} // namespace

qint64 DeclaredLength(QByteArrayView answer)
{
    const common::httphead::Verdict v = framingOf(answer);
    return v.framing == common::httphead::Framing::Length ? v.length : -1;
}

bool AnswerEndIsKnown(QByteArrayView answer)
{
    if (headerEnd(answer) < 0)
        return false;
    const common::httphead::Framing f = framingOf(answer).framing;
    return f != common::httphead::Framing::UntilClose && f != common::httphead::Framing::Refused;
}

bool AnswerIsWhole(QByteArrayView answer)
{
    const qsizetype end = headerEnd(answer);
    return end >= 0 && HeaderFitsBody(answer.first(end), answer.size() - end);
}

bool HeaderFitsBody(QByteArrayView head, qint64 bodySize)
{
    if (headerEnd(head) < 0)
        return false;
    // Framed by its transfer coding, or by a length that must be met; bytes behind an
    // answer without a body would be read as the next answer.
    const common::httphead::Verdict v = framingOf(head);
    switch (v.framing) {
    case common::httphead::Framing::NoBody:
        return bodySize == 0;
    case common::httphead::Framing::Length:
        return v.length == bodySize;
    case common::httphead::Framing::Chunked:
        return true;
    case common::httphead::Framing::UntilClose:
    case common::httphead::Framing::Refused:
        break;
    }
    return false;
}

} // namespace sorvel::proxy
