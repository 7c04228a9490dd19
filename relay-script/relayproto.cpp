#include "relayproto.h"

#include "bytetext.h"
#include "ownanswer.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

const QByteArrayView CrLf("\r\n");

// Headers that describe one connection, not the message (RFC 9110 7.6.1), in lower case.
const QByteArrayView HopByHop[] = {"connection", "keep-alive", "proxy-authenticate", "proxy-authorization",
                                   "proxy-connection", "te", "trailer", "transfer-encoding", "upgrade"};

bool isTokenChar(char c)
{
    if (c >= '0' && c <= '9')
        return true;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        return true;
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// The name of a "name: value" line, or empty when the line is not one. Control bytes other
// than the tab would let a line smuggle a second line into the fetch.
QByteArrayView headerName(QByteArrayView line)
{
    const qsizetype colon = bytetext::findSeparator(line, ':');
    if (colon <= 0)
        return {};
    const QByteArrayView name = line.first(colon);
    for (char c : name)
        if (!isTokenChar(c))
            return {};
    for (char c : line.sliced(colon + 1))
        if ((static_cast<unsigned char>(c) < 32 && c != '\t') || c == 127)
            return {};
    return name;
}

QByteArrayView headerValue(QByteArrayView line)
{
    return line.sliced(bytetext::findSeparator(line, ':') + 1).trimmed();
}

bool isIn(QByteArrayView name, const QByteArrayList &lowerNames)
{
    const QByteArray lower = bytetext::toLowerAscii(name);
    return lowerNames.contains(lower);
}

// Drops malformed lines, the hop-by-hop headers, the names listed in Connection and
// Proxy-Connection, and `extra` (lower case).
QByteArrayList filterHeaders(const QByteArrayList &lines, std::initializer_list<QByteArrayView> extra)
{
    QByteArrayList dropped;
    for (QByteArrayView h : HopByHop)
        dropped.append(h.toByteArray());
    for (QByteArrayView h : extra)
        dropped.append(h.toByteArray());
    for (const QByteArray &line : lines) {
        const QByteArrayView name = headerName(line);
        if (bytetext::equalsNoCase(name, "connection") || bytetext::equalsNoCase(name, "proxy-connection")) {
            for (const QByteArray &token : headerValue(line).toByteArray().split(',')) {
                const QByteArray t = bytetext::toLowerAscii(token.trimmed());
                if (!t.isEmpty())
                    dropped.append(t);
            }
        }
    }
    QByteArrayList kept;
    for (const QByteArray &line : lines) {
        const QByteArrayView name = headerName(line);
        if (!name.isEmpty() && !isIn(name, dropped))
            kept.append(line);
    }
    return kept;
}

int statusCode(QByteArrayView statusLine)
{
    const qsizetype sp = bytetext::findSeparator(statusLine, ' ');
    if (sp < 0 || statusLine.size() < sp + 4)
        return 0;
    int code = 0;
    for (char c : statusLine.sliced(sp + 1, 3)) {
        if (c < '0' || c > '9')
            return 0;
        code = code * 10 + (c - '0');
    }
    return code;
}

} // namespace

std::optional<RelayEnvelope> SplitEnvelope(QByteArrayView plain)
{
    RelayEnvelope env;
    qsizetype pos;
    if (plain.startsWith("GET|")) {
        env.method = "GET";
        pos = 4;
    } else if (plain.startsWith("POST|")) {
        env.method = "POST";
        pos = 5;
    } else {
        return std::nullopt;
    }
    const qsizetype urlEnd = bytetext::findSeparator(plain, '|', pos);
    if (urlEnd < 0)
        return std::nullopt;
    env.url = plain.sliced(pos, urlEnd - pos).toByteArray();
    pos = urlEnd + 1;
    const bool post = env.method == "POST";
    for (;;) {
        if (post && pos < plain.size() && plain[pos] == '|') {
            env.body = plain.sliced(pos + 1).toByteArray();
            return env;
        }
        if (pos == plain.size())
            break;
        const qsizetype eol = plain.indexOf(CrLf, pos);
        if (eol < 0)
            return std::nullopt; // a header line without its CR LF, or a POST without its body separator
        env.headers.append(plain.sliced(pos, eol - pos).toByteArray());
        pos = eol + 2;
    }
    if (post)
        return std::nullopt;
    return env;
}

std::optional<QByteArray> DecipherRequestBody(QByteArrayView body, const TKeyTable &table)
{
    if (body.isEmpty())
        return std::nullopt;
    const auto start = static_cast<unsigned char>(body[0]);
    if (start < 32 || start > 127)
        return std::nullopt;
    return Decrypt(body.sliced(1), start, table);
}

QByteArrayList FilterRequestHeaders(const QByteArrayList &lines)
{
    return filterHeaders(lines, {"host", "content-length", "expect"});
}

QByteArrayList FilterAnswerHeaders(const QByteArrayList &lines)
{
    return filterHeaders(lines, {"content-length"});
}

QByteArray BuildPlainAnswer(QByteArrayView statusLine, const QByteArrayList &filteredHeaders, QByteArrayView body)
{
    QByteArray out;
    out.reserve(statusLine.size() + body.size() + 256);
    out += statusLine;
    out += CrLf;
    for (const QByteArray &line : filteredHeaders) {
        out += line;
        out += CrLf;
    }
    const int code = statusCode(statusLine);
    if (!(code >= 100 && code < 200) && code != 204 && code != 304)
        out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    out += CrLf;
    out += body;
    if (out.contains('\0'))
        return RelayErrorAnswer(502, "Bad Gateway",
                                "the origin's answer holds a zero byte, which the relay protocol cannot carry");
    return out;
}

QByteArray RelayErrorAnswer(int status, QByteArrayView reason, QByteArrayView text)
{
    const QByteArray body = "sorvel-relay: " + text.toByteArray() + "\n";
    return ownanswer::build("HTTP/1.1 " + QByteArray::number(status) + ' ' + reason.toByteArray(),
                            "text/plain; charset=utf-8", body);
}

char AnswerStartChar(QByteArrayView plain)
{
    const qsizetype l = plain.size();
    if (l < 2)
        return ' ';
    const auto c = static_cast<unsigned char>(plain[l / 2 - 1]);
    if (c == '|' || c < 32 || c > 127)
        return ' ';
    return char(c);
}

QByteArray EncipherAnswer(QByteArrayView plain, const TKeyTable &table)
{
    return '|' + Encrypt(plain, AnswerStartChar(plain), table) + '|';
}
