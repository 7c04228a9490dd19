// Feeds one byte stream to the front end's request reader twice: whole, and cut into pieces
// whose sizes and delivery paths (appended, written into the reader's space, straight into
// the POST body, skipped at the source) come from the first bytes. Both readings must yield
// the same requests, bodies and refusals, and the body must never outgrow what arrived.

#include "fuzzcheck.h"
#include "requestreader.h"
#include "uploadspool.h"

#include <QByteArray>

#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace sorvel::proxy;

using sorvel::proxy::RequestReader;
using Step = RequestReader::Step;

namespace {

// A small deterministic generator for the piece sizes.
struct Dice
{
    std::uint32_t state;
    std::uint32_t roll()
    {
        state = state * 1103515245u + 12345u;
        return state >> 8;
    }
};

QByteArray describe(Step s, const RequestReader &r, const QByteArray &body, qint32 bodyLength)
{
    QByteArray out = QByteArray::number(int(s));
    if (s != Step::Request && s != Step::Post)
        return out;
    const TRequestRecord &rq = r.request();
    out += '\n' + rq.method + '\n' + rq.path + '\n' + rq.query + '\n' + rq.version + '\n'
           + QByteArray::number(rq.declaredLength) + (rq.keepAlive ? "K" : "-") + '\n';
    for (const QByteArray &h : rq.headers)
        out += h + '\x01';
    if (s == Step::Post && r.spool()) {
        // A body too large to hold went to its spool, whole.
        FUZZ_CHECK(body.isEmpty() && qint64(bodyLength) == rq.declaredLength && r.spool()->size() == bodyLength);
        QByteArray spooled(bodyLength, Qt::Uninitialized);
        FUZZ_CHECK(r.spool()->readAt(0, spooled.data(), bodyLength) == bodyLength);
        out += '\n' + spooled;
    } else if (s == Step::Post) {
        FUZZ_CHECK(body.size() == bodyLength && qint64(bodyLength) == rq.declaredLength);
        // Reserved as the bytes came: never beyond the declared length (or the first block).
        FUZZ_CHECK(body.capacity() <= std::max<qint64>(rq.declaredLength, 64 * 1024) + 64);
        out += '\n' + body;
    }
    FUZZ_CHECK(!rq.method.isEmpty());
    return out;
}

// Runs the reader over `stream`; `dice` null means all at once.
QByteArrayList read(QByteArrayView stream, Dice *dice)
{
    RequestReader reader;
    QByteArrayList events;
    qsizetype pos = 0;
    for (int guard = 0; guard < 1 << 20; ++guard) {
        const Step s = reader.next();
        if (s != Step::NeedBytes) {
            events.append(describe(s, reader, reader.postBody().held(), reader.postBody().size()));
            if (s == Step::BadRequest || s == Step::UnknownCoding || s == Step::TooLarge || s == Step::HeaderTooLarge
                || s == Step::SpoolFailed) {
                FUZZ_CHECK(reader.next() == s && reader.buffered() == 0);
                return events;
            }
            // As a route would after its answer: the body goes.
            if (s == Step::Post && dice && dice->roll() % 2)
                reader.takePostBody();
            continue;
        }
        FUZZ_CHECK(reader.bodyWanted() >= 0 && reader.toSkip() >= 0);
        // The reader asks only for what its buffer cannot give.
        if (reader.bodyWanted() > 0 || reader.toSkip() > 0)
            FUZZ_CHECK(reader.buffered() == 0);
        const qsizetype left = stream.size() - pos;
        if (left == 0)
            return events;
        qsizetype n = left;
        std::uint32_t how = 0;
        if (dice) {
            how = dice->roll();
            n = std::min<qsizetype>(left, 1 + (how >> 4) % 97);
        }
        const char *p = stream.data() + pos;
        if (reader.toSkip() > 0 && how % 3 == 1) {
            n = std::min<qsizetype>(n, reader.toSkip());
            reader.skipped(n);
        } else if (reader.bodyWanted() > 0 && how % 3 == 1) {
            n = std::min<qsizetype>(n, reader.bodyWanted());
            std::memcpy(reader.bodySpace(n), p, n);
            reader.bodyReceived(n);
        } else if (how % 3 == 2) {
            // Room for more than is written, as a socket read that gets less.
            std::memcpy(reader.appendSpace(n + 7), p, n);
            reader.appended(n);
        } else {
            reader.append(QByteArrayView(p, n));
        }
        pos += n;
    }
    std::abort(); // the reader made no progress
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2)
        return 0;
    Dice dice{std::uint32_t(data[0]) | std::uint32_t(data[1]) << 8};
    const QByteArrayView stream(reinterpret_cast<const char *>(data + 2), qsizetype(size - 2));
    const QByteArrayList whole = read(stream, nullptr);
    const QByteArrayList pieces = read(stream, &dice);
    FUZZ_CHECK(whole == pieces);
    return 0;
}
