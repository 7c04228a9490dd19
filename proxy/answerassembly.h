#pragma once
// The browser's answer from the outcome of a fetch, without sockets: what the origin or the
// relay sent becomes a head, a body, whether the connection may stay open after it, and the
// request's result lines for the log. Also the program's own answers on the request path and
// the answer-shape rules the assembly relies on.

#include "cipher.h"
#include "relayanswerreader.h"
#include "routeplan.h"

#include <QByteArray>
#include <QByteArrayList>

namespace sorvel::proxy {

// What a fetch ended with.
struct FetchOutcome
{
    bool failed = false;
    int statusCode = 0;
    QByteArray reasonPhrase;
    QByteArrayList rcvdHeader; // final answer's status line and header lines
    bool hasStream = false;    // a body began
    QByteArray rcvdStream;
    bool brokenOff = false;    // the transfer failed after the answer began
    // Relay routes: whether the relay's body has been read already (by the one reader, as
    // it arrived). Then `rcvdStream` holds what it read as: the plain answer when
    // deciphered, else the relay's own text (empty when unusable). Unread, the assembly
    // reads `rcvdStream` itself.
    enum class RelayRead { Unread, Deciphered, NotDeciphered };
    RelayRead relayRead = RelayRead::Unread;
    // With it read: whether the closing "|" came, and the relay's key check of the answer.
    bool relayClosed = false;
    sorvel::cipher::TrailerVerdict relayCheck = sorvel::cipher::TrailerVerdict::Absent;

    // The outcome of a fetch ended before its answer: the browser went away, or the service stopped.
    static FetchOutcome aborted();
};

struct BrowserAnswer
{
    QByteArray head;           // status line, header lines and the empty line; empty: all in body
    QByteArray body;
    bool mayKeepAlive = false; // the browser can tell where the answer ends
    bool relayUnchecked = false; // a whole relay answer that came without its key check
    QByteArrayList lines;      // the request's result lines, in order
};

// The answer to the request of `plan` from the outcome of its fetch.
BrowserAnswer AssembleAnswer(const RoutePlan &plan, const FetchOutcome &outcome);

// The answer to a refused request: a status line alone; the end of the connection ends it.
QByteArray RefusalAnswer(const QByteArray &version);
// The answer to a method the proxy does not serve: 405 with the Allow line of those it does.
QByteArray MethodNotAllowedAnswer(const QByteArray &version);

// The failure text of a direct answer whose head is refused (a CR inside a line, framings
// that disagree).
inline constexpr char BadHeadReason[] = "Bad answer head";
// The failure text (status 502) of a relay answer whose key check does not match.
inline constexpr char KeyCheckFailedReason[] = "relay answer fails its key check";
// The failure text (status 502) of a request whose handling ran out of memory.
inline constexpr char OutOfMemoryReason[] = "Out of memory";

// The "Content-Length" of an answer's header, or -1.
qint64 DeclaredLength(QByteArrayView answer);
// Whether the browser can tell where an answer ends from its header alone.
bool AnswerEndIsKnown(QByteArrayView answer);
// Whether an answer's end is known and its body is as long as its "Content-Length" says
// (a length that does not convert is no promise kept). For an answer in one piece, and for
// a header (up to its empty line) with the size of the body that follows it.
bool AnswerIsWhole(QByteArrayView answer);
bool HeaderFitsBody(QByteArrayView head, qint64 bodySize);

} // namespace sorvel::proxy
