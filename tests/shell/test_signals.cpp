// Termination signals reach the event loop as a Qt signal and do not kill the process.

#include "termination.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>

using namespace sorvel::platform;

TEST(TerminationWatcher, ReportsEachSignalInTheEventLoop)
{
    TTerminationWatcher watcher;
    ASSERT_TRUE(watcher.isActive());
    QSignalSpy spy(&watcher, &TTerminationWatcher::terminationRequested);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        spy.clear();
        ASSERT_EQ(::raise(sig), 0);
        ASSERT_TRUE(QTest::qWaitFor([&] { return spy.count() > 0; }));
        EXPECT_EQ(spy.count(), 1);
        EXPECT_EQ(spy.at(0).at(0).toInt(), sig);
    }
}
