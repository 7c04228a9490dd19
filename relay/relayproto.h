#pragma once
// The relay's side of the relay protocol, without processes or sockets: reading the
// enciphered envelope, filtering header lines, and building the enciphered answer. Kept
// pure so that it can be tested and fuzzed on its own.

#include "cipher.h"
#include "keycheck.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QByteArrayView>
#include <optional>

struct sockaddr;

namespace sorvel::relay {

// Bodies up to this many bytes are held whole; larger ones stream.
inline constexpr qsizetype StreamThreshold = 1024 * 1024;


// One browser request as the proxy wrote it into the envelope.
struct RelayEnvelope
{
    QByteArray method;       // "GET" or "POST"
    QByteArray url;          // up to the second "|"
    QByteArrayList headers;  // the header block's lines, without their CR LF
    QByteArray body;         // POST only
    bool bodyForm = false;   // written with the body separator (POST's form)
};

// The envelope's head as the proxy wrote it: method, "|", URL, "|", the header lines each
// with CR LF, and the body separator of the body form; what the key check covers.
QByteArray EnvelopeHead(const RelayEnvelope &envelope);

// Whether `checkHex` (the request's X-Sorvel-Check value) is the key check of the envelope's
// head under `table`.
bool EnvelopeCheckMatches(const RelayEnvelope &envelope, QByteArrayView checkHex, const cipher::TKeyTable &table);

// Splits a deciphered envelope: method "|" URL "|" header block (the bodyless form), or
// method "|" URL "|" header block "|" body (the body form; a POST always has it). The header
// block is a run of CR LF-ended lines; it ends at the first "|" that stands at the start of
// a line (right after the URL's separator or right after a CR LF), so a "|" inside a header
// line or the body is carried unchanged. Anything else is not an envelope.
std::optional<RelayEnvelope> SplitEnvelope(QByteArrayView plain);
// The methods an envelope may name: GET, POST, HEAD, PUT, PATCH, DELETE, OPTIONS.
bool IsEnvelopeMethod(QByteArrayView method);

// The plain envelope of a relay request body: its first byte is the key start character
// (32 to 127), the rest the cipher text. Empty when the body cannot be one.
std::optional<QByteArray> DecipherRequestBody(QByteArrayView body, const cipher::TKeyTable &table);

// Header lines that travel on the fetch: the hop-by-hop ones (and every name listed in
// Connection or Proxy-Connection) dropped, and Host, Content-Length and Expect, which
// libcurl writes for what it really sends. Lines that are not "name: value" are dropped too.
QByteArrayList FilterRequestHeaders(const QByteArrayList &lines);

// The origin's header lines that go into the answer: hop-by-hop ones and Content-Length
// dropped (the answer carries its own).
QByteArrayList FilterAnswerHeaders(const QByteArrayList &lines);

// The plain answer for the browser: status line, header lines, "Content-Length" with the
// body's real length (not for 1xx, 204 and 304), empty line, body. Any bytes.
QByteArray BuildPlainAnswer(QByteArrayView statusLine, const QByteArrayList &filteredHeaders,
                            QByteArrayView body);

// The body length header lines declare (an origin's answer, or the browser's request in an
// envelope): the Content-Length that httphead reads as valid, when no Transfer-Encoding
// line is there; -1 otherwise.
qint64 DeclaredBodyLength(const QByteArrayList &lines);

// One chunk of a chunked body: size in hex, CR LF, the bytes, CR LF. Empty for no bytes
// (an empty chunk would end the body).
QByteArray ChunkOf(QByteArrayView bytes);

// The relay's answer body formed as the origin's answer arrives: "|", the start
// character, the cipher text of the plain answer, and "|" only once the plain answer is
// complete. The plain answer carries the origin's valid Content-Length; without one the
// body is held up to StreamThreshold bytes and its length set, and past that it goes
// chunked. Nothing comes out before the first StreamThreshold bytes of the plain answer
// (or all of it, if shorter) are held: the start character is the middle byte of those.
// Whatever a call returns goes to the client after what earlier calls returned.
class RelayAnswerStream
{
public:
    explicit RelayAnswerStream(const cipher::TKeyTable &table) : m_table(table) {}

    // The origin's final status line and its header lines (unfiltered).
    // `headOnly`: the answer to HEAD, which keeps the origin's Content-Length and has no body.
    QByteArray head(QByteArrayView statusLine, const QByteArrayList &originHeaders, bool headOnly = false);
    // A piece of the origin's body.
    QByteArray body(QByteArrayView piece);
    // The origin's body is complete: the rest of the answer and the closing "|".
    QByteArray end();

    // Whether bytes have come out already: after that, an answer of the relay's own can no
    // longer replace the origin's, and a break-off can only stop short.
    bool started() const { return m_enc.has_value(); }
    // Plain bytes held, waiting for the start character or for the body's length.
    qsizetype held() const { return m_hold.size() + m_heldBody.size(); }

private:
    enum class Framing { Length, Held, Chunked };
    QByteArray plain(QByteArrayView bytes);

    const cipher::TKeyTable &m_table;
    sorvel::cipher::CheckStream m_check{sorvel::cipher::CheckKey(m_table)};
    std::optional<cipher::EncryptStream> m_enc;
    QByteArray m_hold;      // plain answer before the start character is known
    QByteArray m_headText;  // Held: status and header lines, each with CR LF
    QByteArray m_heldBody;  // Held: the body so far
    Framing m_framing = Framing::Length;
};

// Reads a relay envelope that arrives deciphered in pieces: the head (method, URL, header
// lines) once the body separator of a POST has arrived, or the whole of a GET at the end;
// every later byte of a POST is body.
class EnvelopeStreamReader
{
public:
    enum class State { Head, Body, Bad };
    // Takes plain bytes; in state Body, the bytes that belong to the body are appended to
    // `body`. A head longer than `maxHead` bytes makes the envelope bad.
    State feed(QByteArrayView plain, QByteArray &body, qsizetype maxHead = StreamThreshold);
    // The end of the envelope.
    State finish();
    State state() const { return m_state; }
    // The head, with an empty body; valid in state Body (and after a good finish()).
    const RelayEnvelope &envelope() const { return m_envelope; }

private:
    bool hasBodySeparator(qsizetype methodEnd) const;
    State m_state = State::Head;
    QByteArray m_head;
    RelayEnvelope m_envelope;
};

// An answer of the relay's own (502, 403 ...) with a short text/plain body.
QByteArray RelayErrorAnswer(int status, QByteArrayView reason, QByteArrayView text);

// The key start character of an answer: its byte at 1-based position L div 2, or the
// blank when that byte is "|" (it would read as an empty payload), lies outside 32..127,
// or the answer is shorter than two bytes.
char AnswerStartChar(QByteArrayView plain);

// The body of the relay's answer: "|" + Encrypt(plain, start) + "|", then the key check of
// `plain`: "sorvel-check:" + hex + CR LF.
QByteArray EncipherAnswer(QByteArrayView plain, const cipher::TKeyTable &table);

} // namespace sorvel::relay
