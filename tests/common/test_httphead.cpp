// The one reading of HTTP heads: how an answer's body is framed, the strict Content-Length
// rule, the statuses (and HEAD) without a body, and the status line. Both programs frame
// answers by these verdicts, so a row here is a rule of the proxy and of sorvel-relay.

#include "httphead.h"

#include <gtest/gtest.h>

using namespace sorvel::common;

namespace {

using httphead::Framing;

const char *nameOf(Framing f)
{
    switch (f) {
    case Framing::NoBody:
        return "no body";
    case Framing::Length:
        return "length";
    case Framing::Chunked:
        return "chunked";
    case Framing::UntilClose:
        return "until close";
    case Framing::Refused:
        return "refused";
    }
    return "?";
}

TEST(HttpHead, FramingVerdicts)
{
    struct Case
    {
        const char *name;
        QByteArrayList head; // status line, then header lines
        QByteArrayView method;
        Framing framing;
        qint64 length;     // Length only
        const char *why;   // Refused only
    };
    const QByteArray ok = "HTTP/1.1 200 OK";
    const std::vector<Case> cases = {
        {"a length", {ok, "Content-Length: 12"}, {}, Framing::Length, 12, ""},
        {"a length of 0", {ok, "content-length:0"}, {}, Framing::Length, 0, ""},
        {"blanks and tabs around the value", {ok, "Content-Length: \t5 \t"}, {}, Framing::Length, 5, ""},
        {"leading zeros", {ok, "Content-Length: 007"}, {}, Framing::Length, 7, ""},
        {"the same length twice", {ok, "Content-Length: 5", "CONTENT-LENGTH: 5"}, {}, Framing::Length, 5, ""},
        {"63 bits", {ok, "Content-Length: 9223372036854775807"}, {}, Framing::Length, 9223372036854775807LL, ""},
        {"chunked", {ok, "Transfer-Encoding: chunked"}, {}, Framing::Chunked, -1, ""},
        {"chunked last of a list", {ok, "Transfer-Encoding: gzip, Chunked"}, {}, Framing::Chunked, -1, ""},
        {"chunked on a second line", {ok, "Transfer-Encoding: gzip", "Transfer-Encoding: chunked"}, {}, Framing::Chunked, -1, ""},
        {"a word holding chunked is not chunked", {ok, "Transfer-Encoding: xchunkedx"}, {}, Framing::UntilClose, -1, ""},
        {"a coding of its own", {ok, "Transfer-Encoding: gzip"}, {}, Framing::UntilClose, -1, ""},
        {"no framing line", {ok, "Content-Type: text/html"}, {}, Framing::UntilClose, -1, ""},
        {"a name with a blank before its colon is another header", {ok, "Content-Length : 5"}, {}, Framing::UntilClose, -1, ""},
        {"no status line at all", {}, {}, Framing::UntilClose, -1, ""},
        // Statuses, and the method, without a body.
        {"204", {"HTTP/1.1 204 No Content"}, {}, Framing::NoBody, -1, ""},
        {"304 with the entity's length", {"HTTP/1.1 304 Not Modified", "Content-Length: 500"}, {}, Framing::NoBody, -1, ""},
        {"100", {"HTTP/1.1 100 Continue"}, {}, Framing::NoBody, -1, ""},
        {"199", {"HTTP/1.1 199 Misc"}, {}, Framing::NoBody, -1, ""},
        {"204 chunked", {"HTTP/1.1 204 No Content", "Transfer-Encoding: chunked"}, {}, Framing::NoBody, -1, ""},
        {"HEAD with a length", {ok, "Content-Length: 50"}, "HEAD", Framing::NoBody, -1, ""},
        {"GET with a length", {ok, "Content-Length: 50"}, "GET", Framing::Length, 50, ""},
        {"205 has a body", {"HTTP/1.1 205 Reset Content", "Content-Length: 0"}, {}, Framing::Length, 0, ""},
        {"a code that is not three digits", {"HTTP/1.1 2x4 Odd", "Content-Length: 1"}, {}, Framing::Length, 1, ""},
        // Conflicts and lengths that cannot be trusted: refused, whatever the status.
        {"two different lengths", {ok, "Content-Length: 2", "Content-Length: 20"}, {}, Framing::Refused, -1,
         "two different Content-Length values"},
        {"two different lengths on one line", {ok, "Content-Length: 2, 3"}, {}, Framing::Refused, -1,
         "two different Content-Length values"},
        {"the same length spelt twice", {ok, "Content-Length: 5", "Content-Length: 05"}, {}, Framing::Refused, -1,
         "two different Content-Length values"},
        {"the same length listed", {ok, "Content-Length: 5, 5"}, {}, Framing::Refused, -1, "a Content-Length written as a list"},
        {"a sign", {ok, "Content-Length: +5"}, {}, Framing::Refused, -1, "a Content-Length that is not a number"},
        {"negative", {ok, "Content-Length: -1"}, {}, Framing::Refused, -1, "a Content-Length that is not a number"},
        {"hexadecimal", {ok, "Content-Length: 0x10"}, {}, Framing::Refused, -1, "a Content-Length that is not a number"},
        {"an exponent", {ok, "Content-Length: 1e3"}, {}, Framing::Refused, -1, "a Content-Length that is not a number"},
        {"empty", {ok, "Content-Length: "}, {}, Framing::Refused, -1, "a Content-Length that is not a number"},
        {"a form feed after it", {ok, "Content-Length: 5\f"}, {}, Framing::Refused, -1, "a Content-Length that is not a number"},
        {"beyond 63 bits", {ok, "Content-Length: 9223372036854775808"}, {}, Framing::Refused, -1,
         "a Content-Length that is not a number"},
        {"a number and a word", {ok, "Content-Length: 5", "Content-Length: abc"}, {}, Framing::Refused, -1,
         "a Content-Length that is not a number"},
        {"length beside chunked", {ok, "Content-Length: 5", "Transfer-Encoding: chunked"}, {}, Framing::Refused, -1,
         "Content-Length beside chunked Transfer-Encoding"},
        {"chunked beside a length", {ok, "Transfer-Encoding: gzip, chunked", "Content-Length: 5"}, {}, Framing::Refused, -1,
         "Content-Length beside chunked Transfer-Encoding"},
        {"length beside another coding", {ok, "Content-Length: 5", "Transfer-Encoding: gzip"}, {}, Framing::Refused, -1,
         "Content-Length beside a Transfer-Encoding"},
        {"304 with two lengths", {"HTTP/1.1 304 Not Modified", "Content-Length: 1", "Content-Length: 2"}, {}, Framing::Refused,
         -1, "two different Content-Length values"},
        {"HEAD with a length beside chunked", {ok, "Content-Length: 5", "Transfer-Encoding: chunked"}, "HEAD",
         Framing::Refused, -1, "Content-Length beside chunked Transfer-Encoding"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const httphead::Verdict v = httphead::AnswerFraming(c.head, c.method);
        EXPECT_STREQ(nameOf(v.framing), nameOf(c.framing));
        EXPECT_EQ(v.length, c.length);
        EXPECT_EQ(v.why, QByteArray(c.why));
        // The length alone, over the header lines.
        const httphead::Length l = httphead::ContentLength(httphead::Lines(c.head).subspan(c.head.isEmpty() ? 0 : 1));
        if (v.framing == Framing::Length) {
            EXPECT_EQ(l.value, c.length);
        }
        if (l.state == httphead::Length::State::Refused) {
            EXPECT_EQ(v.framing, Framing::Refused);
        }
    }
}

TEST(HttpHead, StatusLines)
{
    struct Case
    {
        QByteArray line;
        int code;
        QByteArray reason;
        bool wellFormed;
    };
    const std::vector<Case> cases = {
        {"HTTP/1.1 200 OK", 200, "OK", true},
        {"HTTP/1.0 404 Not Found", 404, "Not Found", true},
        {"HTTP/1.1 204", 204, "", true},
        {"HTTP/1.1 000 Zero", 0, "Zero", true},
        {"HTTP/1.1 2000 Long", 200, " Long", false}, // the reason starts one byte after the digits
        {"HTTP/1.1 20", -1, "", false},
        {"HTTP/1.1 abc Bad", -1, "", false},
        {"ICY 200 OK", 200, "OK", false},
        {"HTTP/1.1", -1, "", false},
        {"", -1, "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line.toStdString());
        const httphead::StatusLine s = httphead::ReadStatusLine(c.line);
        EXPECT_EQ(s.code, c.code);
        EXPECT_EQ(s.reason, c.reason);
        EXPECT_EQ(s.wellFormed, c.wellFormed);
    }
}

TEST(HttpHead, HeaderLookup)
{
    const QByteArrayList lines = {"Location:  /a b \t", "X-Empty:", "location: /second", "Odd"};
    EXPECT_EQ(httphead::Find(lines, "LOCATION"), std::optional<QByteArrayView>("/a b"));
    EXPECT_EQ(httphead::Find(lines, "x-empty"), std::optional<QByteArrayView>(""));
    EXPECT_FALSE(httphead::Find(lines, "odd").has_value());
    EXPECT_FALSE(httphead::Find(lines, "Locatio").has_value());
    EXPECT_TRUE(httphead::IsHeader("Content-Length:5", "content-length"));
    EXPECT_FALSE(httphead::IsHeader("Content-Length", "content-length"));
    EXPECT_FALSE(httphead::IsHeader("Content-Lengths: 5", "content-length"));
    // Only blanks and tabs are taken off a value: a CR is part of it.
    EXPECT_EQ(httphead::ValueOf("A: x\r"), QByteArrayView("x\r"));
    EXPECT_EQ(httphead::ValueOf("no colon"), QByteArrayView());
}

TEST(HttpHead, SplitHead)
{
    EXPECT_EQ(httphead::SplitHead("HTTP/1.1 200 OK\r\nA: 1\r\n\r\nbody\r\n"), QByteArrayList({"HTTP/1.1 200 OK", "A: 1"}));
    EXPECT_EQ(httphead::SplitHead("HTTP/1.1 200 OK\r\nA: 1"), QByteArrayList({"HTTP/1.1 200 OK", "A: 1"}));
    EXPECT_EQ(httphead::SplitHead("HTTP/1.1 200 OK\rA: 1"), QByteArrayList({"HTTP/1.1 200 OK\rA: 1"}));
}

} // namespace
