/*
 * Keeps threads awake for short spells while lightLoad() holds. A worker's Poller runs a zero
 * timer until its deadline passes or load rises; the planning thread instead spins on its queue
 * just before its event loop blocks.
 */
#include "wakepolicy.h"

#include "curlworkers.h"

#include <QAbstractEventDispatcher>
#include <QThread>
#include <QTimer>

#include <algorithm>

namespace sorvel::net {

// A negative limit on 8 cores gives 2; below 4 cores the division gives 0, which turns polling
// off.
WakePolicy::WakePolicy(int awakeLimit) : m_limit(awakeLimit < 0 ? QThread::idealThreadCount() / 4 : awakeLimit)
{
}

WakePolicy::Poller::Poller(WakePolicy &policy) : m_policy(policy), m_timer(std::make_unique<QTimer>())
{
    // A zero timer keeps the event loop polling without sleeping while it runs.
    m_timer->setInterval(0);
    QObject::connect(m_timer.get(), &QTimer::timeout, m_timer.get(), [this] {
        if (std::chrono::steady_clock::now() >= m_until || !m_policy.lightLoad()) {
            m_timer->stop();
            m_policy.m_polling.fetch_sub(1);
        }
    });
}

WakePolicy::Poller::~Poller()
{
    // A poller destroyed in mid-poll gives back its count, or idle() would stay false.
    if (m_timer->isActive())
        m_policy.m_polling.fetch_sub(1);
}

void WakePolicy::Poller::stayAwake(std::chrono::microseconds howLong)
{
    if (!m_policy.lightLoad())
        return;
    m_until = std::max(m_until, std::chrono::steady_clock::now() + howLong);
    if (!m_timer->isActive()) {
        m_policy.m_polling.fetch_add(1);
        m_timer->start();
    }
}

void WakePolicy::watchPlanner(QObject *planner, TaskQueue &queue)
{
    QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance(planner->thread());
    if (!dispatcher || m_limit <= 0)
        return;
    m_watching = true;
    QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, planner,
                     [this, &queue] {
                         // The flag is cleared even under load, so an expected event never causes
                         // a later, stale spin.
                         if (std::exchange(m_plannerAwake, false) && lightLoad())
                             queue.spinForTask(PlannerAwakeMicroseconds);
                     },
                     Qt::DirectConnection);
}

} // namespace sorvel::net
