// The worker threads: posted functions run in their own thread in the order posted, a burst
// of posts from several threads loses none, run() waits, and the stop functions run inside
// each thread while its libcurl driver is still there.

#include "curlmulti.h"
#include "curlworkers.h"

#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace sorvel::net;

TEST(CurlWorkers, PostsRunInTheirThreadInOrderAndNoneIsLost)
{
    CurlWorkers workers(3);
    ASSERT_EQ(workers.size(), 3);
    std::vector<std::vector<int>> seen(3);       // each touched only in its own worker
    std::vector<QThread *> threadOf(3, nullptr); // likewise
    std::atomic<bool> wrongThread{false};
    // Three posting threads at once, each posting its numbers in order to every worker.
    std::vector<std::thread> posters;
    for (int p = 0; p < 3; ++p) {
        posters.emplace_back([&, p] {
            for (int k = 0; k < 2000; ++k)
                for (int i = 0; i < 3; ++i)
                    workers.post(i, [&, i, p, k] {
                        if (!threadOf[size_t(i)])
                            threadOf[size_t(i)] = QThread::currentThread();
                        wrongThread = wrongThread || threadOf[size_t(i)] != QThread::currentThread();
                        seen[size_t(i)].push_back(p * 100000 + k);
                    });
        });
    }
    for (auto &t : posters)
        t.join();
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        std::vector<int> copy;
        workers.run(i, [&] { copy = seen[size_t(i)]; }); // after every post before it
        ASSERT_EQ(copy.size(), 6000u);
        std::vector<int> last(3, -1);
        for (int v : copy) {
            const int p = v / 100000, k = v % 100000;
            EXPECT_EQ(k, last[size_t(p)] + 1) << "posts of one thread keep their order";
            last[size_t(p)] = k;
        }
        EXPECT_NE(threadOf[size_t(i)], QThread::currentThread());
        EXPECT_EQ(threadOf[size_t(i)], workers.context(i)->thread());
    }
    EXPECT_FALSE(wrongThread);
    EXPECT_NE(threadOf[0], threadOf[1]);
}

TEST(CurlWorkers, StopFunctionsRunInsideTheirThreadBeforeTheDriverGoes)
{
    std::vector<QThread *> ranIn(2, nullptr);
    std::vector<QThread *> workerThread(2, nullptr);
    std::vector<int> transfers(2, -1);
    {
        CurlWorkers workers(2);
        for (int i = 0; i < 2; ++i) {
            workerThread[size_t(i)] = workers.context(i)->thread();
            workers.atStop(i, [&, i] {
                ranIn[size_t(i)] = QThread::currentThread();
                transfers[size_t(i)] = workers.multi(i).runningTransfers();
            });
        }
    }
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(ranIn[size_t(i)], workerThread[size_t(i)]);
        EXPECT_EQ(transfers[size_t(i)], 0);
    }
}
