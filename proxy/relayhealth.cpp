#include "relayhealth.h"

#include "relayprobe.h"
#include "answerassembly.h"
#include "resendrule.h"

#include <algorithm>

namespace sorvel::proxy {

namespace relayhealth {

milliseconds CoolDownFor(int failuresInARow)
{
    milliseconds d = FirstCoolDown;
    for (int i = 1; i < failuresInARow && d < MaxCoolDown; ++i)
        d *= 2;
    return std::min(d, MaxCoolDown);
}

int Draw(int r, const std::vector<bool> &cooling)
{
    const int c = int(cooling.size());
    const int m = int(std::count(cooling.begin(), cooling.end(), false));
    if (m == 0 || m == c)
        return r % c;
    int k = r % m;
    for (int i = 0; i < c; ++i)
        if (!cooling[size_t(i)] && k-- == 0)
            return i;
    return r % c; // not reached
}

std::optional<int> NextToTry(int failed, const std::vector<bool> &cooling, const std::vector<bool> &tried)
{
    const int c = int(cooling.size());
    for (int step = 1; step < c; ++step) {
        const int i = (failed + step) % c;
        if (!cooling[size_t(i)] && !(size_t(i) < tried.size() && tried[size_t(i)]))
            return i;
    }
    return std::nullopt;
}

Effect EffectOf(const RequestFacts &f)
{
    if (f.aborted)
        return Effect::None;
    if (f.connectFailed || f.tunnelRefused)
        return MaySendAgain(f.method, f.connectFailed ? SendFailure::ConnectFailed : SendFailure::TunnelRefused)
                   ? Effect::Retry
                   : Effect::Cool;
    if (!f.answered)
        return Effect::Cool; // connected, then nothing came back
    if (f.relayAnswer)
        return Effect::Success;
    if (f.viaProxy && (f.status == 502 || f.status == 503 || f.status == 504))
        // The proxy may not have reached the relay, or its server gave up after the relay
        // had fetched the origin: only a safe method is sent again.
        return MaySendAgain(f.method, SendFailure::ProxyGatewayError) ? Effect::Retry : Effect::Cool;
    return Effect::Cool;
}

TRelayHealth::TRelayHealth(Clock clock) : m_clock(std::move(clock)) {}

std::chrono::steady_clock::time_point TRelayHealth::now() const
{
    return m_clock ? m_clock() : std::chrono::steady_clock::now();
}

void TRelayHealth::setUrls(const QByteArrayList &urls)
{
    std::lock_guard lock(m_mutex);
    std::vector<Entry> next(size_t(urls.size()));
    for (qsizetype i = 0; i < urls.size(); ++i) {
        next[size_t(i)].url = urls[i];
        if (size_t(i) < m_entries.size() && m_entries[size_t(i)].url == urls[i])
            next[size_t(i)] = m_entries[size_t(i)];
    }
    m_entries = std::move(next);
}

int TRelayHealth::count() const
{
    std::lock_guard lock(m_mutex);
    return int(m_entries.size());
}

std::vector<bool> TRelayHealth::coolingLocked(std::chrono::steady_clock::time_point t) const
{
    std::vector<bool> out(m_entries.size());
    for (size_t i = 0; i < m_entries.size(); ++i)
        out[i] = t < m_entries[i].until;
    return out;
}

bool TRelayHealth::isCooling(int i) const
{
    std::lock_guard lock(m_mutex);
    return i >= 0 && size_t(i) < m_entries.size() && now() < m_entries[size_t(i)].until;
}

std::vector<bool> TRelayHealth::cooling() const
{
    std::lock_guard lock(m_mutex);
    return coolingLocked(now());
}

int TRelayHealth::draw(int r) const
{
    return Draw(r, cooling());
}

std::optional<int> TRelayHealth::nextToTry(int failed, const std::vector<bool> &tried) const
{
    return NextToTry(failed, cooling(), tried);
}

void TRelayHealth::report(int i, Effect effect)
{
    report(i, effect, nullptr);
}

void TRelayHealth::report(int i, Effect effect, const QByteArray &url)
{
    report(i, effect, &url);
}

void TRelayHealth::report(int i, Effect effect, const QByteArray *url)
{
    std::function<void()> notify;
    {
        std::lock_guard lock(m_mutex);
        if (effect == Effect::None || i < 0 || size_t(i) >= m_entries.size())
            return;
        if (url && m_entries[size_t(i)].url != *url)
            return;
        Entry &e = m_entries[size_t(i)];
        const auto t = now();
        const bool wasCooling = t < e.until;
        if (effect == Effect::Success) {
            e.failuresInARow = 0;
            e.until = {};
            if (wasCooling)
                notify = m_onChange;
        } else if (!wasCooling) {
            // Requests that were already under way when the relay began to cool bring no
            // news: only a failure after a cool-down has ended lengthens the next one.
            e.failuresInARow += 1;
            e.until = t + CoolDownFor(e.failuresInARow);
            notify = m_onChange;
        }
    }
    if (notify)
        notify();
}

std::optional<std::chrono::steady_clock::time_point> TRelayHealth::nextChange() const
{
    std::lock_guard lock(m_mutex);
    const auto t = now();
    std::optional<std::chrono::steady_clock::time_point> next;
    for (const Entry &e : m_entries)
        if (t < e.until && (!next || e.until < *next))
            next = e.until;
    return next;
}

void TRelayHealth::setOnChange(std::function<void()> onChange)
{
    std::lock_guard lock(m_mutex);
    m_onChange = std::move(onChange);
}

// ---------------------------------------------------------------------------------------
// The relay check

namespace {

struct VerdictInfo
{
    Verdict verdict;
    const char *word;
};

const VerdictInfo Verdicts[] = {
    {Verdict::Ok, "ok"},
    {Verdict::Foreign, "foreign"},
    {Verdict::Unresolved, "unresolved"},
    {Verdict::Refused, "refused"},
    {Verdict::Timeout, "timeout"},
    {Verdict::Auth, "auth"},
    {Verdict::ProxyAuth, "proxyauth"},
    {Verdict::Proxy, "proxy"},
    {Verdict::Key, "key"},
    {Verdict::NotRelay, "notrelay"},
    {Verdict::Server, "server"},
};

const VerdictInfo &infoOf(Verdict v)
{
    for (const VerdictInfo &i : Verdicts)
        if (i.verdict == v)
            return i;
    return Verdicts[0]; // not reached: every verdict is listed
}

} // namespace

QByteArray VerdictWord(Verdict v)
{
    return infoOf(v).word;
}

bool VerdictWorks(Verdict v)
{
    return v == Verdict::Ok || v == Verdict::Foreign;
}

Verdict Classify(const ProbeFacts &f, const cipher::TKeyTable &table)
{
    using End = ProbeFacts::End;
    switch (f.end) {
    case End::Unresolved:
        return f.viaProxy ? Verdict::Proxy : Verdict::Unresolved;
    case End::Refused:
        return f.viaProxy ? Verdict::Proxy : Verdict::Refused;
    case End::ConnectTimeout:
        return f.viaProxy ? Verdict::Proxy : Verdict::Timeout;
    case End::AnswerTimeout:
        return Verdict::Timeout;
    case End::NoAnswer:
        return Verdict::Server;
    case End::Answered:
        break;
    }
    // A relay answer is judged by what it holds, whatever the status that carried it.
    const RelayAnswer read = ReadRelayAnswer(f.body, table);
    // The relay's key check says the two keys differ, however well the answer deciphered.
    if (read.ok && read.check == sorvel::cipher::TrailerVerdict::Differs)
        return Verdict::Key;
    const bool deciphered = read.ok && read.text.startsWith("HTTP/");
    if (deciphered)
        return common::relayprobe::IsAnswer(read.text) ? Verdict::Ok : Verdict::Foreign;
    if (f.status == 407)
        return Verdict::ProxyAuth;
    if (f.status == 401)
        return Verdict::Auth;
    if (f.status == 400)
        return Verdict::Key; // the relay could not decipher the probe
    if (f.viaProxy && f.status == 504)
        return Verdict::Timeout;
    if (f.viaProxy && (f.status == 502 || f.status == 503))
        return Verdict::Refused;
    if (f.status >= 500)
        return Verdict::Server;
    return Verdict::NotRelay;
}

QByteArray WithoutCredentials(const QByteArray &url)
{
    const qsizetype sep = url.indexOf("://");
    if (sep < 0)
        return url;
    const qsizetype start = sep + 3;
    qsizetype end = url.size();
    for (const char stop : {'/', '?', '#'}) {
        const qsizetype at = url.indexOf(stop, start);
        if (at >= 0 && at < end)
            end = at;
    }
    const qsizetype at = url.lastIndexOf('@', end - 1);
    if (at < start)
        return url;
    return url.left(start) + url.mid(at + 1);
}

std::optional<qint64> MedianMs(std::vector<qint64> values)
{
    if (values.empty())
        return std::nullopt;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

QByteArray FormatCheckLines(const std::vector<CheckResult> &results)
{
    QByteArray out;
    for (const CheckResult &r : results)
        out += QByteArray::number(r.number) + '\t' + WithoutCredentials(r.url) + '\t' + VerdictWord(r.verdict) + '\t'
               + (r.medianMs ? QByteArray::number(*r.medianMs) : QByteArray("-")) + '\n';
    return out;
}

int CheckExitStatus(const std::vector<CheckResult> &results)
{
    for (const CheckResult &r : results)
        if (!VerdictWorks(r.verdict))
            return 1;
    return 0;
}

} // namespace relayhealth

} // namespace sorvel::proxy
