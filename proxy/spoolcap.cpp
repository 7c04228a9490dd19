#include "spoolcap.h"

#include <algorithm>

namespace sorvel::proxy::spoolcap {

qint64 reserve(qint64 total)
{
    return std::max(MinReserve, std::max<qint64>(total, 0) / 10);
}

bool mayTake(qint64 more, qint64 claimed, qint64 written, qint64 freeBytes, qint64 total)
{
    if (more <= 0)
        return true;
    // What the spool may hold in all: the free space as if no spool were written, less the
    // reserve. Compared by subtraction, so that no sum can overflow.
    const qint64 budget = std::max<qint64>(freeBytes, 0) + std::max<qint64>(written, 0) - reserve(total);
    const qint64 held = std::max<qint64>(claimed, 0);
    return budget > 0 && held <= budget && more <= budget - held;
}

} // namespace sorvel::proxy::spoolcap
