#include "crowd.h"


int BrowserCrowd::add(const QByteArray &request)
{
    RawHttpClient b(m_port);
    b.setCloseAtEnd(true);
    b.queue(request);
    b.step(testsock::Writable); // a short request leaves at once
    m_browsers.push_back(std::move(b));
    return size() - 1;
}

int BrowserCrowd::endedCount() const
{
    int n = 0;
    for (const RawHttpClient &b : m_browsers)
        n += b.ended() ? 1 : 0;
    return n;
}

void BrowserCrowd::pump()
{
    std::vector<testsock::PollEntry> polls;
    std::vector<int> which;
    for (int i = 0; i < size(); ++i) {
        const RawHttpClient &b = m_browsers[size_t(i)];
        if (b.fd() == testsock::Invalid)
            continue;
        polls.push_back({b.fd(), b.wantedEvents(), 0});
        which.push_back(i);
    }
    if (polls.empty() || testsock::poll(polls, 1) <= 0)
        return;
    for (size_t k = 0; k < polls.size(); ++k)
        if (polls[k].got)
            m_browsers[size_t(which[k])].step(polls[k].got);
}

bool BrowserCrowd::run(const std::function<bool()> &done, int timeoutMs)
{
    return spinUntil([&] {
        pump();
        return done();
    }, timeoutMs);
}

bool BrowserCrowd::runUntilAllEnded(int timeoutMs)
{
    return run([this] { return endedCount() == size(); }, timeoutMs);
}
