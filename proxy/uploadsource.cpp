#include "uploadsource.h"

#include "cipher.h"
#include "requestreader.h"
#include "routeplan.h"
#include "uploadspool.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

namespace sorvel::proxy {

namespace {

// Plain bytes enciphered at a time: their cipher text is at most three times as long.
constexpr qint64 PlainPiece = 64 * 1024;

// The spooled body as it is.
class SpooledBody final : public UploadSource
{
public:
    explicit SpooledBody(std::shared_ptr<const UploadSpool> spool) : m_spool(std::move(spool)) {}
    qint64 length() override { return m_spool->size(); }
    qint64 read(qint64 offset, char *out, qint64 n) override { return m_spool->readAt(offset, out, n); }
    QByteArray error() const override { return m_spool->error(); }

private:
    std::shared_ptr<const UploadSpool> m_spool;
};

// The envelope's header block and the spooled body behind it, enciphered in order. Its
// length is known only once the whole has been enciphered (bytes take one or three
// characters), so length() runs through it once.
class SpooledEnvelope final : public UploadSource
{
public:
    SpooledEnvelope(QByteArray head, std::shared_ptr<const UploadSpool> spool)
        : m_head(std::move(head)), m_spool(std::move(spool)), m_plainSize(m_head.size() + m_spool->size()),
          m_plain(new char[PlainPiece])
    {
        const qint64 held = std::min(m_plainSize, RequestReader::MaxHeldBody);
        const qint64 middle = std::max<qint64>(held / 2 - 1, 0);
        m_startOk = plainAt(middle, &m_start, 1);
    }

    qint64 length() override
    {
        measure(std::numeric_limits<qint64>::max());
        return m_length;
    }

    bool measure(qint64 budget) override
    {
        for (qint64 spent = 0; m_length == -2 && spent < budget; spent += PlainPiece) {
            if (refill(m_measure))
                m_measured += m_measure.out.size();
            else
                m_length = m_failed ? -1 : m_measured;
        }
        return m_length != -2;
    }

    qint64 read(qint64 offset, char *out, qint64 n) override
    {
        if (offset < m_cursor.offset)
            m_cursor = Cursor(); // back to the start: the key position only runs forward
        qint64 done = 0;
        while (done < n || m_cursor.offset < offset) {
            if (m_cursor.outPos == m_cursor.out.size() && !refill(m_cursor))
                break;
            const qint64 ready = m_cursor.out.size() - m_cursor.outPos;
            const char *from = m_cursor.out.constData() + m_cursor.outPos;
            qint64 take;
            if (m_cursor.offset < offset) {
                take = std::min(ready, offset - m_cursor.offset); // skipped
            } else {
                take = std::min(ready, n - done);
                std::memcpy(out + done, from, size_t(take));
                done += take;
            }
            m_cursor.outPos += take;
            m_cursor.offset += take;
        }
        return m_failed ? -1 : done;
    }

    QByteArray error() const override { return m_error; }

private:
    struct Cursor
    {
        std::optional<cipher::EncryptStream> cipher; // none before the start character is out
        qint64 plainPos = 0;
        QByteArray out;
        qsizetype outPos = 0;
        qint64 offset = 0; // cipher bytes handed out (or skipped)
        bool done = false;
    };

    // Plain bytes of the envelope from `pos`: header block, then spool.
    bool plainAt(qint64 pos, char *out, qint64 n)
    {
        if (pos < m_head.size()) {
            const qint64 k = std::min<qint64>(n, m_head.size() - pos);
            std::memcpy(out, m_head.constData() + pos, size_t(k));
            pos += k;
            out += k;
            n -= k;
        }
        while (n > 0) {
            const qint64 r = m_spool->readAt(pos - m_head.size(), out, n);
            if (r <= 0) {
                m_failed = true;
                m_error = r < 0 ? m_spool->error() : QByteArray("the spool is shorter than the upload");
                return false;
            }
            pos += r;
            out += r;
            n -= r;
        }
        return true;
    }

    // The next cipher text of `c` into c.out; false at the end or on a read error.
    bool refill(Cursor &c)
    {
        c.out.clear();
        c.outPos = 0;
        if (m_failed || !m_startOk || c.done)
            return false;
        if (!c.cipher) {
            c.cipher.emplace(m_start);
            c.out.append(c.cipher->start());
            return true;
        }
        const qint64 n = std::min(PlainPiece, m_plainSize - c.plainPos);
        if (n <= 0) {
            c.done = true;
            return false;
        }
        if (!plainAt(c.plainPos, m_plain.get(), n))
            return false;
        c.plainPos += n;
        c.out.resize(3 * n);
        c.out.resize(c.cipher->write(QByteArrayView(m_plain.get(), n), c.out.data()));
        return true;
    }

    QByteArray m_head;
    std::shared_ptr<const UploadSpool> m_spool;
    qint64 m_plainSize;
    std::unique_ptr<char[]> m_plain;
    char m_start = ' ';
    bool m_startOk = false;
    bool m_failed = false;
    QByteArray m_error;
    qint64 m_length = -2; // not counted yet
    Cursor m_measure;     // how far the count has gone
    qint64 m_measured = 0;
    Cursor m_cursor;
};

} // namespace

std::shared_ptr<UploadSource> SpooledUpstreamBody(const RoutePlan &plan, std::shared_ptr<const UploadSpool> spool)
{
    if (plan.route == rkRelayPost)
        return std::make_shared<SpooledEnvelope>(plan.envelope, std::move(spool));
    if (plan.route == rkBypassPost || (plan.route == rkDirect && plan.post))
        return std::make_shared<SpooledBody>(std::move(spool));
    return nullptr;
}

} // namespace sorvel::proxy
