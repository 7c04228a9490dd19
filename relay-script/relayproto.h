#pragma once
// The relay's side of the relay protocol, without processes or sockets: reading the
// enciphered envelope, filtering header lines, and building the enciphered answer. Kept
// pure so that it can be tested and fuzzed on its own.

#include "cipher.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QByteArrayView>
#include <optional>

struct sockaddr;

// One browser request as the proxy wrote it into the envelope.
struct RelayEnvelope
{
    QByteArray method;       // "GET" or "POST"
    QByteArray url;          // up to the second "|"
    QByteArrayList headers;  // the header block's lines, without their CR LF
    QByteArray body;         // POST only
};

// Splits a deciphered envelope: "GET|" URL "|" header block, or "POST|" URL "|" header
// block "|" body. The header block is a run of CR LF-ended lines; in a POST it ends at the
// first "|" that stands at the start of a line (right after the URL's separator or right
// after a CR LF), so a "|" inside a header line or the body is carried unchanged. Anything
// else is not an envelope.
std::optional<RelayEnvelope> SplitEnvelope(QByteArrayView plain);

// The plain envelope of a relay request body: its first byte is the key start character
// (32 to 127), the rest the cipher text. Empty when the body cannot be one.
std::optional<QByteArray> DecipherRequestBody(QByteArrayView body, const TKeyTable &table);

// Header lines that travel on the fetch: the hop-by-hop ones (and every name listed in
// Connection or Proxy-Connection) dropped, and Host, Content-Length and Expect, which
// libcurl writes for what it really sends. Lines that are not "name: value" are dropped too.
QByteArrayList FilterRequestHeaders(const QByteArrayList &lines);

// The origin's header lines that go into the answer: hop-by-hop ones and Content-Length
// dropped (the answer carries its own).
QByteArrayList FilterAnswerHeaders(const QByteArrayList &lines);

// The plain answer for the browser: status line, header lines, "Content-Length" with the
// body's real length (not for 1xx, 204 and 304), empty line, body. A zero byte anywhere
// cannot cross the proxy's deciphering, so such an answer becomes a 502 instead.
QByteArray BuildPlainAnswer(QByteArrayView statusLine, const QByteArrayList &filteredHeaders,
                            QByteArrayView body);

// An answer of the relay's own (502, 403 ...) with a short text/plain body.
QByteArray RelayErrorAnswer(int status, QByteArrayView reason, QByteArrayView text);

// The key start character of an answer: its byte at 1-based position L div 2, or the
// blank when that byte is "|" (it would read as an empty payload), lies outside 32..127,
// or the answer is shorter than two bytes.
char AnswerStartChar(QByteArrayView plain);

// The body of the relay's answer: "|" + Encrypt(plain, start) + "|".
QByteArray EncipherAnswer(QByteArrayView plain, const TKeyTable &table);

