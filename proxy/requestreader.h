#pragma once
// Reading of browser requests from a byte stream, without sockets: request line, header
// lines, the POST body and the body of a request that takes none (skipped). The front end
// feeds it the bytes of one connection and acts on what it yields; the fuzzer feeds it
// arbitrary bytes in arbitrary pieces.

#include "postbody.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QByteArrayView>
#include <memory>
#include <utility>

namespace sorvel::proxy {

class ChunkDecoder;
class UploadSpool;

// What the front end read of one request.
struct TRequestRecord
{
    QByteArray method;  // first token, upper case
    QByteArray path;    // second token up to its first "?"
    QByteArray query;   // after the first "?" (may hold more "?")
    QByteArray version; // third token, upper case, trimmed; "HTTP/1.0" when absent
    QByteArrayList headers; // every header line as sent, without line ends
    qint64 declaredLength = 0; // "Content-Length", 0 when absent, not a number or negative;
                               // of a chunked body, its length once it is complete
    bool chunked = false;      // the body came with "Transfer-Encoding: chunked"
    bool expectContinue = false; // "Expect: 100-continue"
    bool keepAlive = false;
    bool tunneled = false; // read inside an intercepted CONNECT (see RequestReader::setOrigin)
};


// Whether a request carries a body that is read and sent on: POST, PUT and PATCH always
// (empty when nothing is declared), DELETE and OPTIONS when one is declared or chunked.
// The bodies of other methods are read past.
bool RequestTakesBody(const TRequestRecord &request);

class RequestReader
{
public:
    enum class Step {
        NeedBytes,   // nothing complete: bodyWanted(), toSkip() or else line bytes (append)
        Request,     // the header of a request other than POST is complete
        Post,        // a POST with its whole body in the body buffer, or in spool()
        BadRequest,  // no request can be read from here on (400): also a broken chunked
                     // body, and a request with both Transfer-Encoding and Content-Length
        UnknownCoding, // a Transfer-Encoding other than chunked (501)
        TooLarge,    // a POST declares more than 2^31 - 1 bytes (413)
        HeaderTooLarge, // the header passes its own cap or the one of all readers (431)
        SpoolFailed, // a POST body could not be spooled (spoolError() says why)
    };

    // A POST body up to this size is held in the body buffer; a larger one goes to a spool.
    static constexpr qint64 MaxHeldBody = 1024 * 1024;

    // A request line plus header lines beyond this is refused: room for the 2 MiB URLs that
    // browsers allow, and it cannot be a browser's request.
    static constexpr qint64 MaxHeaderCost = 4 * 1024 * 1024;
    // Every reader of the process together holds at most this much of unfinished headers,
    // so that many connections sending headers without end cannot exhaust memory.
    static constexpr qint64 MaxHeaderCostInAll = 256 * 1024 * 1024;

    // The POST body goes into the reader's PostBody: held up to MaxHeldBody bytes, spooled
    // beyond; see postBody() and takePostBody().
    RequestReader();
    ~RequestReader();
    RequestReader(const RequestReader &) = delete;
    RequestReader &operator=(const RequestReader &) = delete;

    // What all readers hold of unfinished headers now, and (for tests) their cap in all.
    static qint64 unfinishedHeaderCost();
    static void setHeaderCostLimitInAll(qint64 bytes);

    // Takes in bytes of the stream.
    void append(QByteArrayView bytes);
    // Room for `n` bytes at the end of the input, to be filled by the caller, who then says
    // how many it wrote with appended().
    char *appendSpace(qint64 n);
    void appended(qint64 n);

    // Reads on from the input. After Request and Post the record stays valid until the
    // next call; after BadRequest and TooLarge the reader reads nothing more.
    Step next();

    // While next() gives NeedBytes: body bytes still wanted now, none of them buffered (for a
    // spooled body, no more than its buffer's room). The caller may write up to that many
    // straight into the body (bodySpace, bodyReceived) or append them.
    qint64 bodyWanted() const;
    char *bodySpace(qint64 n);
    void bodyReceived(qint64 n);

    // While next() gives NeedBytes: stream bytes still to be skipped, none of them buffered.
    // The caller may drop them from its source and say so with skipped(), or append them.
    qint64 toSkip() const { return m_discard; }
    void skipped(qint64 n);

    // The request whose header has just ended asked for "100 Continue" before it sends its
    // body, and the body is not all here: true once, then false.
    bool takeContinueDue() { return std::exchange(m_continueDue, false); }

    // Bytes taken in and not consumed yet.
    qint64 buffered() const { return m_in.size() - m_inPos; }
    // Forgets every buffered byte (the connection is closing).
    void dropInput();

    const TRequestRecord &request() const { return m_request; }

    // The body of the current POST, while it arrives and once it is complete, until it is
    // taken; the next POST begins with a fresh one.
    const PostBody &postBody() const { return m_post; }
    PostBody takePostBody()
    {
        PostBody out = std::move(m_post);
        m_post = PostBody();
        return out;
    }
    // The spool of the current POST's body (null when it is held).
    const std::shared_ptr<UploadSpool> &spool() const { return m_post.spool(); }
    // Gives up a spooled body that will not be completed (its sender stalled): the spool
    // goes at once, not whenever the connection itself is destroyed.
    void abandonSpool() { m_spool.reset(); }
    // After SpoolFailed: why.
    const QByteArray &spoolError() const { return m_spoolError; }

    // Requests read from here on come through a tunnel to `origin` ("https://host[:port]"):
    // a target in origin form ("/...") becomes origin + target, and an HTTP/1.1 request
    // stays alive unless it says "Connection: close".
    void setOrigin(QByteArray origin) { m_origin = std::move(origin); }

private:
    enum class State { RequestLine, Header, Body, Failed };

    bool takeLine(QByteArrayView &line);
    void compactInput();
    bool handleRequestLine(QByteArrayView line);
    Step endOfHeader();
    void handleHeaderLine(QByteArrayView line);
    Step takeBody();
    Step takeChunkedBody();
    // Drops the chunked body of a request that takes none; false while it has not ended.
    bool skipChunkedBody();
    void reserveBody(qint64 n);
    Step fail(Step why);
    Step spoolFailed(QByteArray why);
    // Holds `cost` of the cap in all for this reader; false (nothing changed) when it would
    // pass it.
    bool charge(qint64 cost);

    PostBody m_post;
    QByteArray &m_body = m_post.m_held;
    qint32 &m_bodyLength = m_post.m_size;
    std::shared_ptr<UploadSpool> &m_spool = m_post.m_spool;
    TRequestRecord m_request;
    State m_state = State::RequestLine;

    QByteArray m_in;            // bytes taken in and not consumed yet
    qsizetype m_inPos = 0;      // first unconsumed byte of m_in
    qsizetype m_scanFrom = 0;   // where the search for the next LF resumes
    qint64 m_headerCost = 0;    // bytes of the current header so far, plus a per-line charge
    qint64 m_charged = 0;       // what this reader holds of the cap in all
    qint64 m_discard = 0;       // body bytes of a request that takes no body, still to skip
    bool m_lengthSeen = false;  // the header has a Content-Length line
    bool m_teSeen = false;      // ... and a Transfer-Encoding line
    QByteArray m_transferCoding; // its value, lower case
    std::unique_ptr<ChunkDecoder> m_chunks; // while a chunked body is read (or skipped)
    bool m_skipChunks = false;  // the chunked body of a request that takes none
    bool m_continueDue = false;
    qsizetype m_appendBase = 0; // end of the input before the last appendSpace()
    Step m_failure = Step::BadRequest;
    QByteArray m_origin;
    QByteArray m_spoolError;
};

} // namespace sorvel::proxy
