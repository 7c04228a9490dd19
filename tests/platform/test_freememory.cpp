// Memory given back after a burst, in the thread that made it: what glibc's malloc_trim
// alone leaves resident must go once ReturnFreeMemory has run there. Two such leftovers: the
// thread's own cache of freed small blocks (a few of each size, out of the trim's reach),
// and a thread arena's top (its free end) while that is below the trim threshold.

#include "platform.h"
#include "procstats.h"

#include <gtest/gtest.h>

#if defined(__GLIBC__)

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <malloc.h>
#include <mutex>
#include <thread>
#include <vector>

namespace {

void *written(size_t n)
{
    void *p = std::malloc(n);
    std::memset(p, 1, n);
    return p;
}

TEST(FreeMemory, WhatATrimLeavesGoesOnceGivenBack)
{
    if (underAddressSanitizer())
        GTEST_SKIP() << "the sanitizer's allocator has a heap of its own";
    struct Case
    {
        const char *name;
        std::function<void()> burst; // runs in a thread of its own, with an arena of its own
    };
    // A new thread takes the arena of one that ended, with whatever that left free, before
    // a new one: threads that hold every such arena while a case runs make its arena new.
    struct Holders
    {
        std::mutex lock;
        std::condition_variable done;
        bool over = false;
        std::vector<std::thread> threads;
        Holders()
        {
            for (int i = 0; i < 32; ++i)
                threads.emplace_back([this] {
                    void *p = std::malloc(64);
                    std::unique_lock<std::mutex> l(lock);
                    done.wait(l, [this] { return over; });
                    std::free(p);
                });
        }
        ~Holders()
        {
            {
                const std::lock_guard<std::mutex> l(lock);
                over = true;
            }
            done.notify_all();
            for (std::thread &t : threads)
                t.join();
        }
    };
    const std::vector<Case> cases = {
        {"the arena's top below the trim threshold",
         [] {
             // As after a large buffer went by mmap, which glibc answers by raising the
             // threshold to twice its size (and this program has its own malloc settings).
             mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
             std::vector<void *> blocks(96);
             for (void *&p : blocks)
                 p = written(32 * 1024); // 3 MiB from the arena, freed back into its top
             for (void *p : blocks)
                 std::free(p);
         }},
        {"the thread's cached small blocks, one on each page",
         [] {
             constexpr int Sizes = 64;  // the cache's sizes, 24 to 1032 bytes
             constexpr int Spread = 65; // odd: the first seven of every size, 35 KB apart
             constexpr int Count = 7 * Sizes * Spread;
             std::vector<void *> blocks(Count);
             for (int j = 0; j < Count; ++j)
                 blocks[size_t(j)] = written(size_t(j % Sizes + 1) * 16 + 8);
             for (int j = 0; j < Count; j += Spread) // these fill the cache
                 std::free(blocks[size_t(j)]);
             for (int j = 0; j < Count; ++j)
                 if (j % Spread != 0)
                     std::free(blocks[size_t(j)]);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        long long before = 0, trimmed = 0, returned = 0;
        const Holders holders;
        std::thread t([&] {
            before = residentKiB();
            c.burst();
            malloc_trim(0);
            trimmed = residentKiB();
            sorvel::platform::ReturnFreeMemory();
            returned = residentKiB();
        });
        t.join();
        ASSERT_GE(trimmed - before, 1024) << "the fixture should leave a MiB or more after the trim";
        EXPECT_LE(returned - before, (trimmed - before) / 2)
            << "before " << before << " KiB, after the trim " << trimmed << " KiB, given back " << returned << " KiB";
    }
}

} // namespace

#else

TEST(FreeMemory, WhatATrimLeavesGoesOnceGivenBack)
{
    GTEST_SKIP() << "glibc's allocator only";
}

#endif
