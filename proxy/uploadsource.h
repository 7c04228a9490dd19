#pragma once
// A POST body that a fetch reads piece by piece while it sends it, instead of one buffer
// held whole: the browser's spooled body as it is (bypass upload), or enciphered inside its
// envelope (relay routes).

#include <QByteArray>
#include <memory>

namespace sorvel::proxy {

struct RoutePlan;
class UploadSpool;

class UploadSource
{
public:
    virtual ~UploadSource() = default;
    // The exact number of bytes, or -1 when it cannot be told (error() says why).
    virtual qint64 length() = 0;
    // Writes up to `n` bytes from `offset` to `out`: the number written (0 only at the end),
    // -1 on a read error. Any offset may be asked for; reading goes fastest in order.
    virtual qint64 read(qint64 offset, char *out, qint64 n) = 0;
    virtual QByteArray error() const = 0;
    // Works out the length by steps of about `budget` bytes, so that a large source does not
    // hold up its thread; true once length() answers at once.
    virtual bool measure(qint64 budget)
    {
        Q_UNUSED(budget);
        return true;
    }
};

// What the fetch of `plan` sends as its POST body from a spooled browser body: on relay
// routes the envelope (plan.envelope followed by the body) enciphered as it is read, its key
// start the middle byte of its first RequestReader::MaxHeldBody bytes; on the bypass POST
// route the body itself; null on other routes.
std::shared_ptr<UploadSource> SpooledUpstreamBody(const RoutePlan &plan, std::shared_ptr<const UploadSpool> spool);

} // namespace sorvel::proxy
