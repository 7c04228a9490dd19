#include "curlworkers.h"

#include "curlmulti.h"
#include "eventguard.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

namespace sorvel::net {

void TaskQueue::post(std::function<void()> fn)
{
    bool schedule = false;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_closed) {
            lock.unlock();
            return; // `fn` goes here, in the poster's thread
        }
        m_tasks.push_back(std::move(fn));
        m_hasTasks.store(true, std::memory_order_release);
        schedule = !std::exchange(m_scheduled, true);
        // Counted under the lock, so that close() waits for this post to have reached the
        // target (which may go right after close()).
        if (schedule)
            m_posting.fetch_add(1, std::memory_order_relaxed);
    }
    // Scheduled outside the lock: a target that polls awake takes the task at once, and
    // would otherwise sleep on the lock while this thread still wakes it.
    if (schedule) {
        QMetaObject::invokeMethod(m_target, [this] { drain(); }, Qt::QueuedConnection);
        m_posting.fetch_sub(1, std::memory_order_release);
    }
}

void TaskQueue::close()
{
    std::vector<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
        dropped.swap(m_tasks);
        m_hasTasks.store(false, std::memory_order_relaxed);
    }
    while (m_posting.load(std::memory_order_acquire) > 0)
        std::this_thread::yield();
}

void TaskQueue::drain()
{
    std::vector<std::function<void()>> tasks;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        tasks.swap(m_tasks);
        m_scheduled = false;
        m_hasTasks.store(false, std::memory_order_relaxed);
    }
    // One task that fails (for want of memory) drops itself, not the ones after it.
    for (auto &fn : tasks)
        common::RunGuarded(fn);
}

bool TaskQueue::spinForTask(int microseconds) const
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
    while (!m_hasTasks.load(std::memory_order_acquire)) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    return true;
}

struct CurlWorkers::Thread
{
    QThread thread;
    std::unique_ptr<QObject> context = std::make_unique<QObject>();
    TaskQueue queue{context.get()};
    std::unique_ptr<CurlMulti> multi; // created and destroyed inside the thread
    std::vector<std::function<void()>> atStop;
};

CurlWorkers::CurlWorkers(int count)
{
    // Half the cores, at least two: the browser and the servers on the same machine need
    // cores too, and more threads than that served worse in measurements.
    if (count <= 0)
        count = std::max(2, QThread::idealThreadCount() / 2);
    // libcurl's global set-up is not thread-safe: done here, before any thread starts.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    m_threads.reserve(size_t(count));
    // These threads run only socket notifiers, timers and posted functions: Qt's own poll
    // dispatcher does that with far fewer system calls per pass than the GLib one (a third
    // more requests a second in measurements). QT_NO_GLIB is Qt's switch for it, read when a
    // thread starts its event loop; it is set only until these threads have started.
    const QByteArray noGlib = qgetenv("QT_NO_GLIB");
    const bool hadNoGlib = qEnvironmentVariableIsSet("QT_NO_GLIB");
    qputenv("QT_NO_GLIB", "1");
    for (int i = 0; i < count; ++i) {
        auto t = std::make_unique<Thread>();
        t->thread.setObjectName(QStringLiteral("sorvel-worker-%1").arg(i));
        t->context->moveToThread(&t->thread);
        t->thread.start();
        Thread *raw = t.get();
        m_threads.push_back(std::move(t));
        run(i, [raw] { raw->multi = std::make_unique<CurlMulti>(); });
    }
    if (hadNoGlib)
        qputenv("QT_NO_GLIB", noGlib);
    else
        qunsetenv("QT_NO_GLIB");
}

CurlWorkers::~CurlWorkers()
{
    for (int i = 0; i < size(); ++i) {
        Thread *t = m_threads[size_t(i)].get();
        run(i, [t] {
            t->queue.runPending();
            t->queue.close();
            for (auto &fn : t->atStop)
                fn();
            t->atStop.clear();
            t->multi.reset();
            // Whatever the released objects left for later goes now, inside the thread.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        });
        t->thread.quit();
        t->thread.wait();
        t->context.reset();
    }
}

int CurlWorkers::next()
{
    return int(m_next.fetch_add(1, std::memory_order_relaxed) % unsigned(size()));
}

QObject *CurlWorkers::context(int i) const
{
    return m_threads[size_t(i)]->context.get();
}

CurlMulti &CurlWorkers::multi(int i) const
{
    return *m_threads[size_t(i)]->multi;
}

void CurlWorkers::post(int i, std::function<void()> fn) const
{
    m_threads[size_t(i)]->queue.post(std::move(fn));
}

void CurlWorkers::run(int i, const std::function<void()> &fn) const
{
    QMetaObject::invokeMethod(context(i), fn, Qt::BlockingQueuedConnection);
}

void CurlWorkers::runEverywhere(const std::function<void(int)> &fn) const
{
    for (int i = 0; i < size(); ++i)
        run(i, [&fn, i] { fn(i); });
}

void CurlWorkers::atStop(int i, std::function<void()> fn)
{
    Thread *t = m_threads[size_t(i)].get();
    if (QThread::currentThread() == &t->thread)
        t->atStop.push_back(std::move(fn));
    else
        run(i, [t, &fn] { t->atStop.push_back(std::move(fn)); });
}

} // namespace sorvel::net
