#pragma once
// A fixed set of threads, each running its own Qt event loop with its own CurlMulti, for the
// socket and libcurl work that one thread cannot carry. Work reaches a thread only as a
// function posted to it; nothing of a thread is touched from another one.

#include <QObject>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class QThread;

namespace sorvel::net {

class CurlMulti;

// Functions to run in the thread of `target`, in the order posted, from any thread. A burst
// of posts costs the target thread one wake-up: only the first post of a batch schedules a
// run of the queue. Must not outlive `target`.
class TaskQueue
{
public:
    explicit TaskQueue(QObject *target) : m_target(target) {}
    void post(std::function<void()> fn);
    // Runs what was posted so far, now; only from the thread of `target`.
    void runPending() { drain(); }
    // Waits up to `microseconds` without sleeping for a task to be posted; true when one is.
    bool spinForTask(int microseconds) const;
    // From now on posts are dropped: for a thread about to stop, whose objects later tasks
    // would find gone. Only from the thread of `target`, after the last runPending().
    void close();

private:
    void drain();
    QObject *m_target;
    std::mutex m_mutex;
    std::vector<std::function<void()>> m_tasks;
    bool m_scheduled = false;
    bool m_closed = false;
    std::atomic<bool> m_hasTasks{false};
    std::atomic<int> m_posting{0}; // posts that still reach for the target
};

class CurlWorkers
{
public:
    // `count` threads; 0 or less: half the cores, at least two. They run until destruction.
    explicit CurlWorkers(int count = 0);
    // Runs what was posted before, then every `atStop` function in its thread; ends the
    // threads and waits for them. What is posted to a thread once its stop has begun is
    // dropped, so threads may post to each other until they stop.
    ~CurlWorkers();
    CurlWorkers(const CurlWorkers &) = delete;
    CurlWorkers &operator=(const CurlWorkers &) = delete;

    int size() const { return int(m_threads.size()); }
    // The next thread in turn, for spreading work evenly.
    int next();

    // An object that lives in thread `i`: a context for connections and invokeMethod.
    QObject *context(int i) const;
    // The libcurl driver of thread `i`; to be used only from inside that thread.
    CurlMulti &multi(int i) const;

    // Runs `fn` in thread `i` from its event loop, in the order posted.
    void post(int i, std::function<void()> fn) const;
    // Runs `fn` in thread `i` and waits for it. Must not be called from a worker thread.
    void run(int i, const std::function<void()> &fn) const;
    // Runs `fn` in every thread, one after the other, and waits for each.
    void runEverywhere(const std::function<void(int)> &fn) const;

    // A function that thread `i` runs when the set is destroyed, before its libcurl driver
    // goes: the place to release the transfers and sockets it owns.
    void atStop(int i, std::function<void()> fn);

private:
    struct Thread;
    std::vector<std::unique_ptr<Thread>> m_threads;
    std::atomic<unsigned> m_next{0};
};

} // namespace sorvel::net
