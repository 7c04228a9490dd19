#pragma once
// Answers too large to hold, passed to the browser as their bytes arrive, without sockets:
// the framing towards the browser (the origin's valid length, chunked to an HTTP/1.1
// browser, or the end of the connection), the incremental reading of a relay's answer, and
// when such an answer counts as whole. The transaction feeds it what the fetch receives and
// writes what it yields.

#include "cipher.h"
#include "relayanswerreader.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QByteArrayView>
#include <memory>
#include <optional>

namespace sorvel::proxy {

// Bodies up to this many bytes are assembled whole; larger ones stream.
inline constexpr qint64 AnswerHoldLimit = 1024 * 1024;

// Reads a chunked body: yields the data of its chunks and tells when its last chunk (and
// the trailer lines after it) has passed.
class ChunkDecoder
{
public:
    // Appends the chunk data of `bytes` to `data`; bytes after the end are ignored. False
    // when the framing is broken.
    bool feed(QByteArrayView bytes, QByteArray &data);
    bool done() const { return m_state == State::Done; }
    bool broken() const { return m_state == State::Broken; }
    // Bytes of `bytes` the last feed() consumed up to the end (all of them before the end).
    qsizetype consumed() const { return m_consumed; }

private:
    enum class State { Size, Extension, SizeLf, Data, DataCr, DataLf, Trailer, TrailerLf, TrailerLine, Done, Broken };
    State m_state = State::Size;
    qint64 m_left = 0;
    int m_digits = 0;
    qsizetype m_consumed = 0;
};

// The browser's side of a streamed answer from its head: how its body is framed towards the
// browser, and what each piece becomes.
class BrowserFraming
{
public:
    // `head`: status line and header lines, without line ends. `chunkedIn`: the body that
    // follows still carries its chunk framing (a relay's plain answer), or not (libcurl has
    // taken it off a direct answer). `browserVersion`: "HTTP/1.1" and the like.
    BrowserFraming(QByteArrayList head, bool chunkedIn, QByteArrayView browserVersion);

    // Status line, header lines and the empty line for the browser.
    const QByteArray &headText() const { return m_headText; }
    // The browser's bytes for a piece of the body.
    QByteArray body(QByteArray piece);
    // The body ended without a failure: the last bytes (the last chunk when we chunk).
    QByteArray end();
    // Whether the body is complete by its own framing: the declared length met, or its last
    // chunk passed. A body framed by the end of the transfer is complete at end().
    bool complete() const;
    // Whether the browser can tell where the answer ends, so the connection may stay open.
    // Bytes behind the body's end (a second answer behind a chunked one) are never passed
    // on, and the connection closes after it.
    bool endKnown() const { return m_out != Out::UntilClose && !m_trailing; }
    // The framing of the incoming body is broken (a bad chunk).
    bool broken() const { return m_chunks.broken(); }

private:
    enum class Out { Length, Chunked, UntilClose };
    QByteArray m_headText;
    Out m_out = Out::UntilClose;
    bool m_chunkedIn = false;
    bool m_passChunks = false; // chunked in and out: the bytes pass as they are
    qint64 m_length = -1;      // Out::Length: bytes still due
    ChunkDecoder m_chunks;
    bool m_ended = false;
    bool m_trailing = false; // bytes came after the body's end
};

// One streamed answer: the bytes the fetch receives in, the browser's bytes out.
class AnswerStream
{
public:
    // A direct answer whose head (status line and header lines, as received) is known; its
    // body arrives without chunk framing.
    static std::unique_ptr<AnswerStream> direct(const QByteArrayList &rcvdHeader, QByteArrayView browserVersion);
    // A relay answer: the relay's body arrives, its plain answer comes out.
    static std::unique_ptr<AnswerStream> relay(QByteArrayView browserVersion, const cipher::TKeyTable &table = cipher::KeyTable);
    // The same from a reader that has read the body's first part already, and `plain`, what
    // it yielded of it: the reader is the stream's from here on.
    static std::unique_ptr<AnswerStream> relay(QByteArrayView browserVersion,
                                               std::unique_ptr<RelayAnswerReader> reader, QByteArray plain,
                                               QByteArray &out);

    // The browser's bytes for bytes received.
    QByteArray feed(QByteArrayView received);
    // The transfer ended, `transferOk` when without a failure: the last browser bytes.
    QByteArray finish(bool transferOk);
    // After finish(): whether the browser got the whole answer (the plain framing complete
    // and, on relay routes, the closing "|" arrived), so it may be ended rather than cut.
    bool whole() const { return m_whole; }
    // Whether the connection may stay open after a whole answer.
    bool endKnown() const { return m_framing && m_framing->endKnown(); }
    // A relay answer whose plain head is still incomplete or too long: nothing has gone out.
    bool started() const { return m_framing.has_value(); }
    // After finish(): the relay's key check did not match, and the browser has not got the
    // answer's last byte.
    bool checkFailed() const { return m_checkFailed; }
    // After finish(): a relay answer that came whole without a key check.
    bool unchecked() const { return m_unchecked; }

private:
    AnswerStream() = default;
    QByteArray plainIn(QByteArray plain);
    QByteArray holdBack(QByteArray out);

    QByteArray m_version;
    std::optional<BrowserFraming> m_framing;
    std::unique_ptr<RelayAnswerReader> m_reader; // relay routes
    QByteArray m_head;                           // relay routes: the plain head so far
    bool m_bad = false;
    bool m_whole = false;
    // Relay routes: the last byte for the browser waits until the key check has matched,
    // so that a browser never holds a complete-looking answer that fails it.
    QByteArray m_heldBack;
    bool m_checkFailed = false;
    bool m_unchecked = false;
};

} // namespace sorvel::proxy
