#pragma once
// The relay's fetch from the origin with libcurl in the event loop, and one whole relay
// exchange: the enciphered request body in, the relay answer out, both streamed with
// back-pressure so that memory stays bounded whatever the size.

#include "relayconfig.h"
#include "relayproto.h"

#include <QByteArray>
#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

namespace sorvel::net { class CurlMulti; }

namespace sorvel::relay {

class OriginPool;

// What a fetch reports, in order: its head once, body pieces, then one of end or failed.
class OriginReceiver
{
public:
    virtual ~OriginReceiver() = default;
    // The origin's final status line and header lines. Called inside libcurl: must not
    // destroy the fetch.
    virtual void originHead(const QByteArray &statusLine, const QByteArrayList &headers) = 0;
    // A piece of the body, taken. False pauses the transfer after it until
    // OriginFetch::resume(). Called inside libcurl: must not destroy the fetch.
    virtual bool originBody(QByteArrayView piece) = 0;
    // The body is complete. From the event loop; may destroy the fetch.
    virtual void originEnd() = 0;
    // The fetch failed; `plainAnswer` is an answer of the relay's own that names the reason
    // (502, or 403 for a refused address). From the event loop; may destroy the fetch.
    virtual void originFailed(const QByteArray &plainAnswer) = 0;
};

// A POST body that arrives while the fetch runs.
class UploadSource
{
public:
    virtual ~UploadSource() = default;
    // Copies up to `max` bytes to `out` and returns their number; 0 when none are there yet
    // (the upload pauses until OriginFetch::resumeUpload()), -1 at the end of the body.
    // Called inside libcurl: must not destroy the fetch.
    virtual qint64 readUpload(char *out, qint64 max) = 0;
};

// Fetches one envelope from its origin. https targets are verified against the system's CA
// bundle, or `caFile` when it is given. Without a `pool` the fetch has a connection of its
// own, closed after it; with one, it goes through the pool's driver for its origin and may
// use and leave a kept connection (originpool.h). Destroying the object cancels a pending
// fetch; nothing is reported after that.
class OriginFetch
{
public:
    OriginFetch(net::CurlMulti &multi, bool allowPrivateTargets, const QByteArray &caFile = {},
                OriginPool *pool = nullptr);
    ~OriginFetch();
    OriginFetch(const OriginFetch &) = delete;
    OriginFetch &operator=(const OriginFetch &) = delete;

    // Starts the fetch; reports reach `receiver` from the event loop, never inside start().
    // A POST sends the envelope's body, or with `upload` the bytes it yields:
    // `uploadLength` of them, or chunked when that is -1.
    void start(const RelayEnvelope &envelope, OriginReceiver &receiver, UploadSource *upload = nullptr,
               qint64 uploadLength = -1);
    // Continues receiving after originBody() declined a piece.
    void resume();
    // Continues sending after readUpload() had nothing.
    void resumeUpload();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// Where the relay's answer goes: the web server (CGI) or the client's socket (standalone).
class AnswerSink
{
public:
    virtual ~AnswerSink() = default;
    // A whole answer: status, reason and body.
    virtual void answer(int status, const QByteArray &reason, const QByteArray &body) = 0;
    // A 200 answer whose body follows through write(), of a length not known yet.
    virtual void begin() = 0;
    virtual void write(const QByteArray &bytes) = 0;
    // Bytes written that the client has not taken yet.
    virtual qint64 pending() const = 0;
    // The streamed body is complete.
    virtual void end() = 0;
    // The streamed body breaks off: the client must not see it as complete.
    virtual void abort() = 0;

    // Set by the exchange: `drained` when the client has taken written bytes, `gone` when
    // the client cannot take any more.
    std::function<void()> drained;
    std::function<void()> gone;
};

// Where the enciphered request body comes from.
class RequestSource
{
public:
    virtual ~RequestSource() = default;
    // The body's declared length.
    virtual qint64 length() const = 0;
    // Up to `max` bytes of what has arrived; empty when nothing is there right now.
    virtual QByteArray read(qint64 max) = 0;
    // All `length` bytes have been read.
    virtual bool atEnd() const = 0;
    // The client ended or went away before `length` bytes.
    virtual bool failed() const = 0;
    // Whether the exchange wants `readable` calls; off while it holds enough. Turning it on
    // calls nothing: the exchange reads what is already there from a pass of its own.
    virtual void setReading(bool on) = 0;

    // Set by the exchange: called when more bytes can be read (or the source failed).
    std::function<void()> readable;
};

// What the relay answers its client, for callers that want the whole of it.
struct RelayResult
{
    int status = 200;           // 200: `body` is the enciphered answer; 400: a plain text
    QByteArray reason = "OK";
    QByteArray body;
};

// One relay request: deciphers the body, fetches, enciphers the answer. A body of at most
// StreamThreshold bytes is read whole first; a larger one is deciphered as it arrives and
// its body streamed to the origin. The answer streams as RelayAnswerStream forms it, with
// the fetch paused while the client is behind. Sixty seconds without progress in either
// direction end the exchange. A body that does not decipher to an envelope gets a plain
// 400 and no fetch. Destroying the object cancels.
class RelayExchange : public QObject, private OriginReceiver, private UploadSource
{
public:
    // With `pool`, fetches keep their origin connections there (standalone mode).
    RelayExchange(const RelayConfig &config, net::CurlMulti &multi, QObject *parent = nullptr,
                  OriginPool *pool = nullptr);
    ~RelayExchange() override;

    // Reads the request from `source` and answers into `sink`, which must outlive the
    // exchange or the call of `finished`. `finished` runs from the event loop once the
    // answer has been completed, broken off or refused.
    void start(RequestSource &source, AnswerSink &sink, std::function<void()> finished);

    // The whole request body in, the whole answer out; `done` runs from the event loop,
    // never inside start().
    using Done = std::function<void(const RelayResult &)>;
    void start(const QByteArray &requestBody, Done done);

    // The request's X-Sorvel-Check value (empty: the proxy sent none, and the envelope is
    // served unchecked). Set before start().
    void setCheck(const QByteArray &hex) { m_check = hex; }

    // Bytes the client may leave unread before the fetch pauses.
    static constexpr qint64 HighWater = 4 * 1024 * 1024;
    // Without progress for this long the exchange ends.
    static constexpr int StallTimeoutMs = 60'000;

private:
    void originHead(const QByteArray &statusLine, const QByteArrayList &headers) override;
    bool originBody(QByteArrayView piece) override;
    void originEnd() override;
    void originFailed(const QByteArray &plainAnswer) override;
    qint64 readUpload(char *out, qint64 max) override;

    void onReadable();
    void readWhole();
    void readStreamed();
    void startFetch(const RelayEnvelope &envelope, bool streamedBody, qint64 bodyLength);
    void deliver(const QByteArray &bytes);
    void refuse();
    // False (the refusal answered) when the proxy's key check of the envelope's head does
    // not match ours.
    bool keyMatches(const RelayEnvelope &envelope);
    void progress();
    void resumeFetch();
    void onStall();
    void finish();

    const RelayConfig &m_config;
    QByteArray m_check;
    bool m_headOnly = false; // a HEAD: the answer is the origin's head alone
    std::unique_ptr<OriginFetch> m_fetch;
    RequestSource *m_source = nullptr;
    AnswerSink *m_sink = nullptr;
    std::function<void()> m_finished;
    std::optional<RelayAnswerStream> m_answer;
    QTimer m_stall;
    bool m_fetching = false;
    bool m_fetchPaused = false;
    bool m_resumeQueued = false;
    bool m_done = false;
    // Whole request body.
    QByteArray m_body;
    // Streamed request body: its deciphering and the plain body bytes waiting for the fetch.
    std::optional<cipher::DecryptStream> m_decrypt;
    EnvelopeStreamReader m_reader;
    QByteArray m_upload;
    qsizetype m_uploadPos = 0;
    bool m_uploadEnded = false;
    bool m_uploadWaiting = false;
    bool m_readQueued = false;
    // For start(requestBody, done).
    struct WholeRun;
    std::unique_ptr<WholeRun> m_whole;
};

} // namespace sorvel::relay
