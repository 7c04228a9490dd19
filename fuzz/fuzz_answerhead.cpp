// Feeds one input to the check of answer heads and to the one reader of heads under it, as
// an answer in one piece and as its head lines: it always gives a verdict, a fault of the
// lines is the verdict of the whole, an answer it passes holds no CR or LF inside a head
// line, and the framing verdict agrees with the length, the codings and the status it was
// made from.

#include "answerhead.h"
#include "fuzzcheck.h"
#include "httphead.h"

#include <cstdint>

using namespace sorvel::common;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArrayView in(reinterpret_cast<const char *>(data), qsizetype(size));
    const QByteArray whole = answerhead::FaultOfWhole(in);

    const qsizetype end = in.indexOf(QByteArrayView("\r\n\r\n"));
    const QByteArrayView headText = end < 0 ? in : in.first(end);
    // Split at CR LF as the check does: a line that kept a CR or LF is a fault in both.
    QByteArrayList crlf;
    for (qsizetype from = 0; from <= headText.size();) {
        const qsizetype next = headText.indexOf(QByteArrayView("\r\n"), from);
        crlf.append(headText.sliced(from, (next < 0 ? headText.size() : next) - from).toByteArray());
        if (next < 0)
            break;
        from = next + 2;
    }
    const QByteArray ofLines = answerhead::Fault(crlf);
    if (!ofLines.isEmpty())
        FUZZ_CHECK(whole == ofLines);
    if (whole.isEmpty()) {
        for (const QByteArray &l : crlf)
            FUZZ_CHECK(!l.contains('\r') && !l.contains('\n'));
    }
    FUZZ_CHECK(httphead::SplitHead(in) == crlf);

    const httphead::StatusLine status = httphead::ReadStatusLine(crlf.front());
    FUZZ_CHECK(status.code >= -1 && status.code <= 999);
    FUZZ_CHECK(!status.wellFormed || status.code >= 0);
    const httphead::Lines lines = httphead::Lines(crlf).subspan(1);
    const httphead::Length length = httphead::ContentLength(lines);
    const bool coded = httphead::HasTransferEncoding(lines);
    FUZZ_CHECK(!httphead::ListsChunked(lines) || coded);
    for (const QByteArrayView method : {QByteArrayView(), QByteArrayView("GET"), QByteArrayView("HEAD")}) {
        const httphead::Verdict v = httphead::AnswerFraming(crlf, method);
        FUZZ_CHECK((v.framing == httphead::Framing::Refused) == !v.why.isEmpty());
        // A refusal of the framing is a fault of the head, and the other way round unless a
        // line holds CR or LF.
        if (v.framing == httphead::Framing::Refused)
            FUZZ_CHECK(!ofLines.isEmpty());
        else
            FUZZ_CHECK(ofLines.isEmpty() || ofLines.startsWith("a CR or LF"));
        FUZZ_CHECK((length.state == httphead::Length::State::Refused) <= (v.framing == httphead::Framing::Refused));
        if (v.framing == httphead::Framing::Length) {
            FUZZ_CHECK(length.state == httphead::Length::State::Valid && v.length == length.value && v.length >= 0);
            FUZZ_CHECK(!coded && !httphead::AnswerHasNoBody(status.code, method));
        } else {
            FUZZ_CHECK(v.length == -1);
        }
        if (v.framing == httphead::Framing::Chunked)
            FUZZ_CHECK(httphead::ListsChunked(lines) && length.state == httphead::Length::State::Absent);
        if (method == QByteArrayView("HEAD"))
            FUZZ_CHECK(v.framing == httphead::Framing::NoBody || v.framing == httphead::Framing::Refused);
        // A valid length is its digits.
        if (length.state == httphead::Length::State::Valid) {
            const std::optional<QByteArrayView> text = httphead::Find(lines, "content-length");
            FUZZ_CHECK(text && text->toByteArray().toLongLong() == length.value);
        }
    }
    return 0;
}
