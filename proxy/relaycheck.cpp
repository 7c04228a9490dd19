#include "relaycheck.h"

#include "curlmulti.h"
#include "httpcli.h"
#include "relayprobe.h"
#include "settingsstore.h"
#include "sorvelengine.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QTimer>

namespace sorvel::proxy {

using namespace relayhealth;

namespace {

const QByteArray ResolveFailed = "can't resolve hostname to IP address";
const QByteArray ConnectFailed = "can't connect: ";
const QByteArray TimedOutErrorNumber = "(Error #110)"; // ETIMEDOUT

// How a finished probe's client call ended.
ProbeFacts factsOf(const THttpCli &cli, bool viaProxy)
{
    ProbeFacts f;
    f.viaProxy = viaProxy;
    if (!cli.RcvdHeader.isEmpty()) {
        f.end = ProbeFacts::End::Answered;
        f.status = cli.StatusCode;
        if (cli.RcvdStream)
            f.body = *cli.RcvdStream;
        return f;
    }
    const QByteArray &reason = cli.ReasonPhrase;
    if (reason == ResolveFailed)
        f.end = ProbeFacts::End::Unresolved;
    else if (reason.startsWith(ConnectFailed))
        f.end = reason.endsWith(TimedOutErrorNumber) ? ProbeFacts::End::ConnectTimeout : ProbeFacts::End::Refused;
    else if (cli.StatusCode == 501)
        f.end = ProbeFacts::End::Refused; // a scheme this build cannot connect to
    else
        f.end = ProbeFacts::End::NoAnswer;
    return f;
}

} // namespace

TRelayCheckSettings RelayCheckSettingsFrom(const settings::TSettingsList &settings, const QByteArrayList &urls,
                                           const QByteArray &basicAuthPassword, const cipher::TKeyTable &table)
{
    TRelayCheckSettings s;
    s.urls = urls;
    s.inputs = SettingsPlanInputs(settings, basicAuthPassword);
    s.keyTable = table;
    return s;
}

RoutePlan ProbePlan(const TRelayCheckSettings &s, int i)
{
    TRequestRecord probe;
    probe.method = "GET";
    probe.path = common::relayprobe::Url;
    probe.version = "HTTP/1.0";
    probe.headers = {"User-Agent: Sorvel/" + common::relayprobe::Version()};
    PlanInputs in = s.inputs;
    in.requestNo = i + 1;
    in.bypass = false;
    in.killUnsupport = false;
    in.relayUrls = s.urls;
    in.relayUrlNum = i + 1; // this URL, never a draw
    in.relayCooling.clear();
    in.relayConnectTimeoutMs = long(s.connectTimeout.count());
    return PlanRequest(probe, in);
}

struct TRelayCheck::Impl
{
    TRelayCheck *q;
    TRelayCheckSettings s;
    net::CurlMulti &multi;
    bool running = false;
    int open = 0; // URLs without a result yet
    std::vector<CheckResult> results;

    struct Probe
    {
        int done = 0;
        bool foreign = false;
        std::vector<qint64> roundTrips;
        std::unique_ptr<THttpCli> cli;
        QElapsedTimer clock;
        std::unique_ptr<QTimer> deadline;
        bool ended = false;
        bool viaProxy = false;
    };
    std::vector<Probe> probes;

    Impl(TRelayCheck *owner, TRelayCheckSettings settings, net::CurlMulti &m)
        : q(owner), s(std::move(settings)), multi(m)
    {
    }

    void startProbe(size_t i)
    {
        Probe &p = probes[i];
        const RoutePlan plan = ProbePlan(s, int(i));
        p.viaProxy = !plan.proxy.trimmed().isEmpty();
        auto cli = std::make_unique<THttpCli>(multi, nullptr);
        // Set up as every relay request of the plan: an https relay is checked against the
        // same bundle, through the same proxy, with the same credentials.
        ConfigureClient(*cli, plan, plan.url, s.keyTable);
        // As every relay request: enciphered from the envelope's middle byte, with the check's key.
        cli->SendStream = cipher::Encrypt(plan.envelope, plan.envelope[plan.envelope.size() / 2 - 1], s.keyTable);
        cli->OnDocBegin = [](THttpCli *sender) { sender->RcvdStream = std::make_unique<QByteArray>(); };
        connect(cli.get(), &THttpCli::requestDone, q, [this, i] { probeDone(i); });
        p.cli = std::move(cli);
        p.clock.start();
        p.cli->Post();
    }

    void probeDone(size_t i)
    {
        Probe &p = probes[i];
        const qint64 ms = p.clock.elapsed();
        const Verdict v = Classify(factsOf(*p.cli, p.viaProxy), s.keyTable);
        p.cli.reset();
        p.done += 1;
        if (!VerdictWorks(v))
            return end(i, v); // the first failure is the verdict; later probes could not change it
        p.roundTrips.push_back(ms);
        p.foreign = p.foreign || v == Verdict::Foreign;
        if (p.done < s.probes)
            return startProbe(i);
        end(i, p.foreign ? Verdict::Foreign : Verdict::Ok);
    }

    void timedOut(size_t i)
    {
        Probe &p = probes[i];
        if (p.cli)
            p.cli->Abort();
        p.cli.reset();
        end(i, Verdict::Timeout);
    }

    void end(size_t i, Verdict v)
    {
        Probe &p = probes[i];
        if (p.ended)
            return;
        p.ended = true;
        p.deadline->stop();
        results[i].verdict = v;
        results[i].medianMs = MedianMs(p.roundTrips);
        if (--open == 0) {
            running = false;
            emit q->finished();
        }
    }
};

TRelayCheck::TRelayCheck(TRelayCheckSettings settings, QObject *parent)
    : TRelayCheck(std::move(settings), net::CurlMulti::forThread(), parent)
{
}

TRelayCheck::TRelayCheck(TRelayCheckSettings settings, net::CurlMulti &multi, QObject *parent)
    : QObject(parent), d(std::make_unique<Impl>(this, std::move(settings), multi))
{
}

TRelayCheck::~TRelayCheck()
{
    for (auto &p : d->probes)
        p.cli.reset(); // cancels without a signal
}

void TRelayCheck::start()
{
    if (d->running)
        return;
    const qsizetype n = d->s.urls.size();
    d->results.assign(size_t(n), CheckResult{});
    d->probes.clear();
    d->probes.resize(size_t(n));
    d->open = int(n);
    d->running = n > 0;
    for (qsizetype i = 0; i < n; ++i) {
        d->results[size_t(i)].number = int(i + 1);
        d->results[size_t(i)].url = d->s.urls[i];
        auto &p = d->probes[size_t(i)];
        p.deadline = std::make_unique<QTimer>();
        p.deadline->setSingleShot(true);
        p.deadline->setInterval(d->s.totalTimeout);
        connect(p.deadline.get(), &QTimer::timeout, this, [this, i] { d->timedOut(size_t(i)); });
        p.deadline->start();
    }
    for (qsizetype i = 0; i < n; ++i)
        d->startProbe(size_t(i));
    if (n == 0)
        QMetaObject::invokeMethod(this, &TRelayCheck::finished, Qt::QueuedConnection);
}

bool TRelayCheck::isRunning() const
{
    return d->running;
}

const std::vector<CheckResult> &TRelayCheck::results() const
{
    return d->results;
}

int RunRelayCheckCommand(const QString &iniPath, QByteArray &out, QByteArray &err,
                         std::chrono::milliseconds totalTimeout)
{
    settings::TSettingsList settings;
    try {
        if (QFileInfo::exists(iniPath))
            settings::LoadSettings(settings, iniPath);
        else
            settings::SetFirstRunDefaults(settings);
    } catch (const settings::ESettingsError &e) {
        err += QByteArray("sorvel: ") + e.what() + "\n";
        return 2;
    }
    cipher::TKeyTable table{};
    bool keyBad = false;
    cipher::SetKeyErrorReporter([&keyBad](const QByteArray &) { keyBad = true; });
    cipher::ParseRandKey(settings.value(settings::SettingKey::RandKey), table);
    cipher::SetKeyErrorReporter(nullptr);
    if (keyBad) {
        err += "sorvel: RandKey in " + iniPath.toUtf8() + " is not 128 comma-separated numbers\n";
        return 2;
    }
    QByteArrayList urls;
    settings::SplitRelayUrls(urls, settings.value(settings::SettingKey::RelayUrl));
    bool any = false;
    for (const QByteArray &u : urls)
        any = any || !u.trimmed().isEmpty();
    if (!any) {
        err += "sorvel: no relay URL in " + iniPath.toUtf8() + "\n";
        return 2;
    }
    TRelayCheckSettings s =
        RelayCheckSettingsFrom(settings, urls, cipher::ReadStoredPassword(settings.value(settings::SettingKey::Password), table), table);
    s.totalTimeout = totalTimeout;
    TRelayCheck check(std::move(s));
    QEventLoop loop;
    QObject::connect(&check, &TRelayCheck::finished, &loop, &QEventLoop::quit);
    check.start();
    if (check.isRunning())
        loop.exec();
    out += FormatCheckLines(check.results());
    return CheckExitStatus(check.results());
}

#include "moc_relaycheck.cpp"

} // namespace sorvel::proxy
