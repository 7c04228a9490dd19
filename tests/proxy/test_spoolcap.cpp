// The spool's cap: what all spools of the process together may take of their file system,
// leaving 1 GiB or a tenth of it (whichever is larger) free.

#include "spoolcap.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

using namespace sorvel::proxy;

namespace {

constexpr qint64 MiB = qint64(1) << 20;
constexpr qint64 GiB = qint64(1) << 30;

} // namespace

TEST(SpoolCap, ReserveIsOneGiBOrATenth)
{
    struct Case
    {
        qint64 total;
        qint64 reserve;
    };
    const std::vector<Case> cases = {
        {0, GiB},
        {-5, GiB},
        {64 * MiB, GiB},
        {10 * GiB, GiB},
        {10 * GiB + 10, GiB + 1},
        {500 * GiB, 50 * GiB},
    };
    for (const Case &c : cases)
        EXPECT_EQ(spoolcap::reserve(c.total), c.reserve) << c.total;
}

TEST(SpoolCap, TakesWhatLeavesTheReserveFree)
{
    struct Case
    {
        const char *name;
        qint64 more, claimed, written, freeBytes, total;
        bool allowed;
    };
    const qint64 max = std::numeric_limits<qint64>::max();
    const std::vector<Case> cases = {
        {"nothing asked", 0, 0, 0, 0, 0, true},
        {"room above the reserve", 100 * MiB, 0, 0, GiB + 100 * MiB, 2 * GiB, true},
        {"one byte past the reserve", 100 * MiB + 1, 0, 0, GiB + 100 * MiB, 2 * GiB, false},
        {"less free than the reserve", 1, 0, 0, GiB - 1, 2 * GiB, false},
        {"a small disk is not used at all", 1, 0, 0, 512 * MiB, 512 * MiB, false},
        {"a tenth of a large disk", 10 * GiB, 0, 0, 60 * GiB, 500 * GiB, true},
        {"a tenth of a large disk, passed", 10 * GiB + 1, 0, 0, 60 * GiB, 500 * GiB, false},
        // Other uploads' promised bytes count though nothing of them is on the disk yet.
        {"claims of other uploads count", 60 * MiB, 50 * MiB, 0, GiB + 100 * MiB, 2 * GiB, false},
        {"claims of other uploads, room left", 50 * MiB, 50 * MiB, 0, GiB + 100 * MiB, 2 * GiB, true},
        // What spools wrote is already missing from the free space: not counted twice.
        {"written bytes not counted twice", 50 * MiB, 50 * MiB, 50 * MiB, GiB + 50 * MiB, 2 * GiB, true},
        {"written bytes, passed", 50 * MiB + 1, 50 * MiB, 50 * MiB, GiB + 50 * MiB, 2 * GiB, false},
        // Space taken by others after the claims were made shrinks the room of new ones.
        {"disk filled by another program", MiB, 100 * MiB, 100 * MiB, GiB, 2 * GiB, false},
        {"huge request", max, 0, 0, 4 * GiB, 8 * GiB, false},
        {"negative sizes from the system", MiB, 0, 0, -1, -1, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(spoolcap::mayTake(c.more, c.claimed, c.written, c.freeBytes, c.total), c.allowed) << c.name;
}
