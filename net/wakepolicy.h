#pragma once
// When the threads of a server poll awake instead of sleeping. Waking a sleeping thread can
// cost more than a whole fetch from a nearby server (tens of microseconds on a virtual
// machine). While few requests are under way, so that cores are idle anyway, a thread that
// expects its next event within microseconds polls for it awake for a moment before it
// sleeps: a worker after handing a request on, after sending it upstream and after an
// answer; the thread that plans requests after a request has ended (the browser's next one
// usually follows at once). Under load nothing polls: every core is wanted for work.

#include <QObject>
#include <atomic>
#include <chrono>
#include <memory>

class QTimer;

namespace sorvel::net {

class TaskQueue;

class WakePolicy
{
public:
    // How long a thread polls awake after each kind of event.
    static constexpr auto AfterHandOver = std::chrono::microseconds(150);   // its plan comes back soon
    static constexpr auto AfterFetchStart = std::chrono::microseconds(150); // a nearby server answers soon
    static constexpr auto AfterAnswer = std::chrono::microseconds(300);     // the browser's next request
    static constexpr int PlannerAwakeMicroseconds = 300;

    // Up to `awakeLimit` requests under way, threads poll awake (0: never; negative: a
    // quarter of the cores, so that polling never takes a core the browser, the servers or
    // the other threads need).
    explicit WakePolicy(int awakeLimit);
    int awakeLimit() const { return m_limit; }

    // Requests under way, counted from every thread.
    void requestStarted() { m_underWay.fetch_add(1, std::memory_order_relaxed); }
    void requestsEnded(int n = 1) { m_underWay.fetch_sub(n, std::memory_order_relaxed); }
    bool lightLoad() const { return m_limit > 0 && m_underWay.load(std::memory_order_relaxed) <= m_limit; }

    // The awake poll of one worker thread; created and destroyed in that thread.
    class Poller
    {
    public:
        explicit Poller(WakePolicy &policy);
        ~Poller();
        // Polls awake for `howLong` from now (extending a poll under way), under light load.
        void stayAwake(std::chrono::microseconds howLong);

    private:
        WakePolicy &m_policy;
        std::unique_ptr<QTimer> m_timer;
        std::chrono::steady_clock::time_point m_until;
    };

    // The planning thread (the one whose event loop runs `planner`): before its loop sleeps
    // after expectPlannerEvent(), it spins for `queue` to receive a task, under light load.
    void watchPlanner(QObject *planner, TaskQueue &queue);
    void expectPlannerEvent() { m_plannerAwake = m_watching; }

    // Whether no thread polls awake now and none is due to: nothing spins while idle.
    bool idle() const { return m_polling.load() == 0 && !m_plannerAwake; }

private:
    int m_limit = 0;
    std::atomic<int> m_underWay{0};
    std::atomic<int> m_polling{0}; // worker polls active now
    bool m_watching = false;       // planning thread only, as the next one
    bool m_plannerAwake = false;
};

} // namespace sorvel::net
