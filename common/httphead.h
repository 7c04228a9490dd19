#pragma once
// The one reading of HTTP heads for the proxy and sorvel-relay: the status line, header
// lookup, Content-Length, chunked, the statuses (and HEAD) that carry no body, and how an
// answer's body is framed. Two hops that read one answer's end differently let a second
// answer ride inside the first, so every framing decision of both programs is made here.
//
// Lines are given without their line ends. A browser's request keeps the intake's own
// length rule (requestreader); answers get one strict rule: Content-Length is digits only, one value,
// and a conflict (two values, a list, a length beside a transfer coding) is refused.

#include <QByteArray>
#include <QByteArrayList>
#include <QByteArrayView>
#include <optional>
#include <span>

namespace sorvel::common {

namespace httphead {

using Lines = std::span<const QByteArray>;

// "HTTP/1.1 200 OK": the three digits after the first blank and the rest after them and
// one blank.
struct StatusLine
{
    int code = -1;           // -1 when three digits do not follow the first blank
    QByteArrayView reason;   // empty without a code
    bool wellFormed = false; // "HTTP/" first, and the code ends the line or a blank follows
};
StatusLine ReadStatusLine(QByteArrayView line);

// Whether `line` is a header line named `name` (the name, then its colon; letter case ignored).
bool IsHeader(QByteArrayView line, QByteArrayView name);
// The value of a header line: after its first colon, blanks (space, tab) around it removed;
// empty without a colon.
QByteArrayView ValueOf(QByteArrayView line);
// The value of the first line named `name`; none when no line has that name.
std::optional<QByteArrayView> Find(Lines headerLines, QByteArrayView name);

// Whether an answer with this status has no body whatever its head says (1xx, 204, 304),
// and an answer to a request of this method (HEAD) too.
bool StatusHasNoBody(int code);
bool AnswerHasNoBody(int code, QByteArrayView requestMethod = {});

// Whether a Transfer-Encoding line lists the coding "chunked" (a token of its list), and
// whether any Transfer-Encoding line is there.
bool ListsChunked(Lines headerLines);
bool HasTransferEncoding(Lines headerLines);

// The strict Content-Length of an answer's header lines.
struct Length
{
    enum class State { Absent, Valid, Refused };
    State state = State::Absent;
    qint64 value = -1;  // Valid only
    QByteArray why;     // Refused only
};
Length ContentLength(Lines headerLines);

// How an answer's body ends.
enum class Framing {
    NoBody,     // at the empty line: the status or the request's method says so
    Length,     // after `length` bytes
    Chunked,    // at its last chunk and trailer
    UntilClose, // with the connection
    Refused,    // the head frames its body in two ways, or in no way a reader can trust
};
struct Verdict
{
    Framing framing = Framing::UntilClose;
    qint64 length = -1; // Length only
    QByteArray why;     // Refused only
};
// The verdict for an answer: `head` holds the status line first, then the header lines.
// `requestMethod`: the method of the request it answers, when known. The framing lines are
// judged first, so a conflict is refused even in an answer that carries no body.
Verdict AnswerFraming(Lines head, QByteArrayView requestMethod = {});
// The same for an answer whose status code is read already and whose header lines follow.
Verdict AnswerFraming(int code, Lines headerLines, QByteArrayView requestMethod = {});

// The status line and header lines of a head in one text (lines ended by CR LF, up to the
// empty line or the end of the text).
QByteArrayList SplitHead(QByteArrayView headText);

} // namespace httphead

} // namespace sorvel::common
