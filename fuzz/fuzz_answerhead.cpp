// Feeds one input to the check of answer heads, as an answer in one piece and as its head
// lines: it always gives a verdict, a fault of the lines is the verdict of the whole, and
// an answer it passes holds no CR or LF inside a head line.

#include "answerhead.h"
#include "fuzzcheck.h"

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
    return 0;
}
