// The request handling across its threads: the GUI thread (this one) writes the log and
// plans the requests (or, where the form tells its changes, the workers plan them from a
// copy of its state), the workers serve the connections, fetch and answer. Many requests at
// once, on every route, must each get their own answer, with each request's log lines in
// order and the request lines in the order of their numbers; stopping and destroying the
// engine with fetches pending must end them cleanly. Each also with every thread polling
// awake between events, as it does under light load.

#include "cipher.h"
#include "crowd.h"
#include "engineharness.h"
#include "rawhttpclient.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <thread>
#include <utility>

using namespace sorvel::cipher;
using namespace sorvel::proxy;
using namespace sorvel::settings;

namespace {

// The path of a proxy-form request line ("GET http://h:p/path HTTP/1.0").
QByteArray pathOf(const QByteArray &requestLine)
{
    const qsizetype sp = requestLine.indexOf(' ');
    const QByteArray target = requestLine.mid(sp + 1, requestLine.indexOf(' ', sp + 1) - sp - 1);
    const qsizetype slash = target.indexOf('/', target.indexOf("://") + 3);
    return target.mid(slash);
}

struct ThreadSetup
{
    int workers;
    int awakeLimit; // as the engine takes it; 0: threads never poll awake
    const char *name;
    bool planInWorkers = false; // the form tells its changes
};

void PrintTo(const ThreadSetup &s, std::ostream *os)
{
    *os << s.name;
}

class Threads : public ::testing::TestWithParam<ThreadSetup>
{
protected:
    std::unique_ptr<EngineHarness> harness()
    {
        auto h = std::make_unique<EngineHarness>(GetParam().workers, GetParam().awakeLimit);
        h->form.versioned = GetParam().planInWorkers;
        return h;
    }
    // After the test's changes of the form: a pass of this thread's event loop takes the copy
    // of its state that the workers plan from.
    static void formChanged(EngineHarness &h)
    {
        h.form.changed();
        QCoreApplication::processEvents();
    }
};

// Many requests at once, each with its own answer: direct, relay GET and relay POST
// interleaved; and direct ones alone from a slow origin.
TEST_P(Threads, ConcurrentRequestsOnEveryRouteEachGetTheirOwnAnswerAndLogInOrder)
{
    struct Mix
    {
        const char *name;
        int count;
        int kinds;   // 3: every route in turn; 1: direct only
        int delayMs; // the origin's wait before each answer
    };
    for (const Mix &mix : {Mix{"every route interleaved", 60, 3, 5}, Mix{"direct only, slow origin", 50, 1, 20}}) {
        SCOPED_TRACE(mix.name);
        StubOrigin origin([&mix](const QByteArray &request) {
            return StubReply{StubOrigin::okReply("direct " + pathOf(request.left(request.indexOf('\r')))), true, false,
                             false, mix.delayMs};
        });
        // The relay stand-in answers with the envelope's URL and, for a POST, its body.
        RelayStub relay([](const QByteArray &envelope) {
            const QByteArrayList parts = envelope.split('|');
            QByteArray body = "relay " + parts.value(1);
            if (parts.value(0) == "POST")
                body += " " + parts.value(3);
            return RelayAnswerBody(StubOrigin::okReply(body));
        });
        auto harnessed = harness();
        EngineHarness &h = *harnessed;
        h.form.relayUrls = {relay.url()};
        formChanged(h);

        const int Count = mix.count;
        BrowserCrowd b(h.port);
        std::vector<QByteArray> expected;
        for (int i = 0; i < Count; ++i) {
            const QByteArray id = QByteArray::number(i);
            switch (i % mix.kinds) {
            case 0:
                b.add("GET " + origin.url("/d" + id + ".gif") + " HTTP/1.0\r\n\r\n");
                expected.push_back("direct /d" + id + ".gif");
                break;
            case 1:
                b.add("GET http://site.invalid/r" + id + " HTTP/1.0\r\n\r\n");
                expected.push_back("relay http://site.invalid/r" + id);
                break;
            default:
                b.add("POST http://site.invalid/p" + id + " HTTP/1.0\r\nContent-Length: 6\r\n\r\nbody"
                                   + id.right(2).rightJustified(2, '0'));
                expected.push_back("relay http://site.invalid/p" + id + " body" + id.right(2).rightJustified(2, '0'));
                break;
            }
        }
        ASSERT_TRUE(b.runUntilAllEnded(30000));
        ASSERT_TRUE(spinUntil([&] { return h.engine->pendingFetches() == 0; }));
        for (int i = 0; i < Count; ++i) {
            SCOPED_TRACE(i);
            EXPECT_TRUE(b[i].received().startsWith("HTTP/1.1 200 OK\r\n")) << b[i].received().constData();
            EXPECT_TRUE(b[i].received().endsWith("\r\n\r\n" + expected[size_t(i)])) << b[i].received().constData();
        }

        // Every request number once, its request line before its answer lines, and one answer
        // line that says how it ended; the request lines in the order of their numbers.
        std::map<int, std::vector<QByteArray>> byNumber;
        int lastRequestLine = 0;
        for (const QByteArray &line : h.form.log) {
            const qsizetype colon = line.indexOf(':');
            if (line.startsWith("Start service") || colon < 0)
                continue;
            const QByteArray head = line.left(colon);
            const int n = head.mid(head.lastIndexOf(' ') + 1).toInt();
            byNumber[n].push_back(line);
            if (!line.startsWith("RESP ")) {
                EXPECT_EQ(n, lastRequestLine + 1) << line.constData();
                lastRequestLine = n;
            }
        }
        ASSERT_EQ(byNumber.size(), size_t(Count));
        // Where the form tells its changes, none was made during the load: no request needed
        // the GUI thread to be planned.
        EXPECT_EQ(h.engine->plannedInWorkers(), GetParam().planInWorkers ? quint64(Count) : 0u);
        for (auto &[n, lines] : byNumber) {
            SCOPED_TRACE(n);
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_TRUE(lines[0].startsWith("GET ") || lines[0].startsWith("POST ")) << lines[0].constData();
            EXPECT_TRUE(lines[1] == "RESP " + QByteArray::number(n) + ":Bypass"
                        || lines[1] == "RESP " + QByteArray::number(n) + ":Decrypt OK")
                << lines[1].constData();
        }
    }
}

// Stopping the service with fetches pending aborts every browser connection; each pending
// request still logs how it ended. Destroying the engine with fetches pending ends them
// silently; neither may hang or crash.
TEST_P(Threads, StopAndDestroyWithFetchesPending)
{
    StubOrigin silent([](const QByteArray &) { return StubReply{{}, true, false, true}; });
    {
        auto harnessed = harness();
        EngineHarness &h = *harnessed;
        BrowserCrowd b(h.port);
        for (int i = 0; i < 8; ++i)
            b.add("GET " + silent.url("/s" + QByteArray::number(i) + ".gif") + " HTTP/1.0\r\n\r\n");
        // Only the event loop of this thread lets the requests through route selection.
        ASSERT_TRUE(spinUntil([&] { return silent.requestCount() == 8; }, 10000));
        ASSERT_EQ(h.engine->pendingFetches(), 8);
        h.engine->StopService();
        ASSERT_TRUE(b.runUntilAllEnded(10000));
        ASSERT_TRUE(spinUntil([&] { return h.engine->pendingFetches() == 0; }));
        EXPECT_EQ(h.form.linesStartingWith("RESP ").size(), 8u);
        for (const QByteArray &l : h.form.linesStartingWith("RESP "))
            EXPECT_TRUE(l.endsWith(":Err 404 Connection aborted on request")) << l.constData();
        for (int i = 0; i < b.size(); ++i)
            EXPECT_TRUE(b[i].received().isEmpty());
        h.engine->StartService(); // the harness stops it again at its end
    }
    {
        auto h = harness();
        BrowserCrowd b(h->port);
        for (int i = 0; i < 8; ++i)
            b.add("GET " + silent.url("/t" + QByteArray::number(i) + ".gif") + " HTTP/1.0\r\n\r\n");
        ASSERT_TRUE(spinUntil([&] { return silent.requestCount() == 16; }, 10000));
        h->engine.reset(); // with every fetch pending
        h->engine = std::make_unique<TSorvelEngine>(h->form); // for the harness's own end
        ASSERT_TRUE(b.runUntilAllEnded(10000)) << "the connections end with the engine";
    }
    silent.releaseHanging();
}

INSTANTIATE_TEST_SUITE_P(Setups, Threads,
                         ::testing::Values(ThreadSetup{1, 0, "OneWorker"}, ThreadSetup{4, 0, "FourWorkers"},
                                           ThreadSetup{4, 1000, "FourWorkersPollingAwake"},
                                           ThreadSetup{1, 0, "OneWorkerPlanningThere", true},
                                           ThreadSetup{4, 0, "FourWorkersPlanningThere", true},
                                           ThreadSetup{4, 1000, "FourWorkersPollingAwakePlanningThere", true}),
                         [](const ::testing::TestParamInfo<ThreadSetup> &info) { return info.param.name; });

// Where the form tells its changes, the workers plan from a copy of its state: each change
// still reaches the very next request, and the log and the answers are those of planning
// every request in the GUI thread, step for step (the same engine, the form not telling).
TEST(PlanningInWorkers, FormChangesReachTheNextRequestAsInTheGuiThread)
{
    StubOrigin origin([](const QByteArray &) { return StubReply{StubOrigin::okReply("direct"), true}; });
    const std::unique_ptr<RelayStub> relayA = RelayStub::answering(StubOrigin::okReply("relay A"));
    const std::unique_ptr<RelayStub> relayB = RelayStub::answering(StubOrigin::okReply("relay B"));
    struct Step
    {
        const char *change;
        std::function<void(FakeForm &)> apply;
    };
    const std::vector<Step> steps = {
        {"as started", [](FakeForm &) {}},
        {"bypass on", [](FakeForm &f) { f.bypass = true; }},
        {"bypass off, second relay", [](FakeForm &f) { f.bypass = false; f.relayUrlNum = 2; }},
        {"first relay", [](FakeForm &f) { f.relayUrlNum = 1; }},
        {"random relay again", [](FakeForm &f) { f.relayUrlNum = 0; }},
        {"KillUnsupport on", [](FakeForm &f) { f.settings.setValue(SettingKey::KillUnsupport, "1"); }},
        {"KillUnsupport off, one relay", [&](FakeForm &f) {
             f.settings.setValue(SettingKey::KillUnsupport, "");
             f.relayUrls = {relayB->url()};
         }},
        {"no relay URL", [](FakeForm &f) { f.relayUrls.clear(); }},
    };
    struct Run
    {
        QByteArrayList log;
        QByteArrayList answers;
        quint64 plannedInWorkers = 0;
    };
    const auto run = [&](bool versioned, Run &r) {
        EngineHarness h(2);
        h.form.versioned = versioned;
        h.form.relayUrls = {relayA->url(), relayB->url()};
        h.form.changed();
        for (const Step &step : steps) {
            step.apply(h.form);
            h.form.changed();
            // Twice each: the first after the change, the second from the copy taken for it.
            // The first is planned while this thread's event loop does not run, so that no
            // new copy can have been taken for it.
            bool first = true;
            for (const char *path : {"/p.gif", "/page", "/p.gif", "/page"}) {
                const QByteArray target = QByteArray(path).endsWith(".gif") ? origin.url(path)
                                                                             : QByteArray("http://site.invalid") + path;
                RawHttpClient browser(h.port);
                ASSERT_TRUE(browser.send("GET " + target + " HTTP/1.0\r\n\r\n"));
                if (std::exchange(first, false))
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                browser.readToEnd(10000);
                ASSERT_TRUE(spinUntil([&] { return h.engine->pendingFetches() == 0; }));
                const QByteArray &a = browser.received();
                r.answers.append(QByteArray(step.change) + ": " + a.mid(a.indexOf("\r\n\r\n") + 4));
            }
        }
        for (const QByteArray &l : h.form.log)
            if (!l.startsWith("Start service"))
                r.log.append(l);
        r.plannedInWorkers = h.engine->plannedInWorkers();
    };
    Run gui;
    Run workers;
    ASSERT_NO_FATAL_FAILURE(run(false, gui));
    ASSERT_NO_FATAL_FAILURE(run(true, workers));
    EXPECT_EQ(gui.plannedInWorkers, 0u);
    EXPECT_GE(workers.plannedInWorkers, steps.size() * 2) << "the second request of each step at least";
    EXPECT_EQ(workers.log, gui.log);
    EXPECT_EQ(workers.answers, gui.answers);
    // The steps did what they say (so that equal logs mean something).
    EXPECT_TRUE(gui.answers.contains("bypass on: direct"));
    EXPECT_TRUE(gui.answers.contains("bypass off, second relay: relay B"));
    EXPECT_TRUE(gui.answers.contains("first relay: relay A"));
    EXPECT_TRUE(gui.log.contains("GET 21:Kill " + origin.url("/p.gif"))) << gui.log.join('\n').constData();
    EXPECT_TRUE(gui.log.contains("No relay servers"));
}

// A plan line made in a worker reaches the log while its fetch still waits for the origin,
// not only with the request's end; the stop then ends it with its answer line.
TEST(PlanningInWorkers, ALongFetchShowsItsLineWhileItWaits)
{
    StubOrigin silent([](const QByteArray &) { return StubReply{{}, true, false, true}; });
    EngineHarness h(2);
    h.form.versioned = true;
    h.form.changed();
    QCoreApplication::processEvents(); // the copy of the form's state for the workers
    RawHttpClient browser(h.port);
    const QByteArray url = silent.url("/long.gif");
    ASSERT_TRUE(browser.send("GET " + url + " HTTP/1.0\r\n\r\n"));
    ASSERT_TRUE(spinUntil([&] { return silent.requestCount() == 1; }, 10000));
    EXPECT_TRUE(spinUntil([&] { return h.form.log.contains("GET 1:Bypass " + url); }, 5000)) << h.form.log.join('\n').constData();
    EXPECT_EQ(h.engine->plannedInWorkers(), 1u);
    EXPECT_EQ(h.engine->pendingFetches(), 1);
    EXPECT_TRUE(h.form.linesStartingWith("RESP ").isEmpty());
    h.engine->StopService();
    EXPECT_EQ(h.form.log.mid(h.form.log.indexOf("GET 1:Bypass " + url)),
              QByteArrayList({"GET 1:Bypass " + url, "Stop service", "RESP 1:Err 404 Connection aborted on request"}));
    h.engine->StartService(); // the harness stops it again at its end
    silent.releaseHanging();
}

// Polling awake lasts a moment after each event: once the requests have ended, every awake
// poll of the workers has stopped and the planning thread is not due to spin, so an idle
// proxy takes no processor time (the benchmark reports that time).
TEST(ThreadsPollingAwake, EndsWhenNothingIsUnderWay)
{
    StubOrigin origin([](const QByteArray &) { return StubReply{StubOrigin::okReply("x"), true}; });
    EngineHarness h(4, 1000);
    ASSERT_EQ(h.engine->wakePolicy().awakeLimit(), 1000);
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(h.request("GET", origin.url("/i.gif")).received.startsWith("HTTP/1.1 200 OK")) << i;
    ASSERT_TRUE(spinUntil([&] { return h.engine->pendingFetches() == 0; }));
    // Each poll lasts at most a few hundred microseconds after its last event; this thread's
    // own spin comes once, just before its event loop sleeps.
    auto sleepInEventLoop = [](int ms) {
        QEventLoop loop;
        QTimer::singleShot(ms, &loop, &QEventLoop::quit);
        loop.exec();
    };
    for (int i = 0; i < 100 && !h.engine->wakePolicy().idle(); ++i)
        sleepInEventLoop(20);
    EXPECT_TRUE(h.engine->wakePolicy().idle());
    // And nothing starts again by itself.
    sleepInEventLoop(50);
    EXPECT_TRUE(h.engine->wakePolicy().idle());
}

// Under load nothing polls: the limit is the count of requests under way.
TEST(ThreadsPollingAwake, NeverWhenTheLimitIsZero)
{
    StubOrigin origin([](const QByteArray &) { return StubReply{StubOrigin::okReply("x"), true}; });
    EngineHarness h(2, 0);
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(h.request("GET", origin.url("/i.gif")).received.startsWith("HTTP/1.1 200 OK")) << i;
        EXPECT_TRUE(h.engine->wakePolicy().idle());
    }
}

} // namespace
