#pragma once
// The relay check: every relay URL probed a few times, the URLs in parallel, the probes of
// one URL one after another, with the same client, upstream proxy and Basic settings as
// relay requests. Headless: the menu command and the command line both run it.

#include "relayhealth.h"
#include "routeplan.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QObject>
#include <QString>

#include <chrono>
#include <memory>
#include <vector>

namespace sorvel::net { class CurlMulti; }
namespace sorvel::settings { class TSettingsList; }

namespace sorvel::proxy {

struct TRelayCheckSettings
{
    QByteArrayList urls;
    // What relay requests read from the settings (the upstream proxy, the relay's Basic
    // credentials): each probe is planned as a relay request to its URL.
    PlanInputs inputs;
    cipher::TKeyTable keyTable{};
    int probes = 3;
    std::chrono::milliseconds connectTimeout = relayhealth::ConnectTimeout;
    // Everything one URL's probes may take together; a probe still under way then is a timeout.
    std::chrono::milliseconds totalTimeout{30'000};
};

// The check's settings from the program's, read as relay requests read them, and the key table.
TRelayCheckSettings RelayCheckSettingsFrom(const settings::TSettingsList &settings, const QByteArrayList &urls,
                                           const QByteArray &basicAuthPassword, const cipher::TKeyTable &table);

// The relay request that probes relay URL i (0-based) of `s`.
RoutePlan ProbePlan(const TRelayCheckSettings &s, int i);

class TRelayCheck : public QObject
{
    Q_OBJECT
public:
    explicit TRelayCheck(TRelayCheckSettings settings, QObject *parent = nullptr);
    TRelayCheck(TRelayCheckSettings settings, net::CurlMulti &multi, QObject *parent = nullptr);
    ~TRelayCheck() override; // a check under way ends silently

    // Starts the probes; `finished` is emitted from the event loop once every URL has its result.
    void start();
    bool isRunning() const;
    // One result per relay URL, in list order; complete once `finished` has been emitted.
    const std::vector<relayhealth::CheckResult> &results() const;

signals:
    void finished();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// `sorvel --check-relays`: reads the settings file at `iniPath`, checks every relay URL and
// writes the result lines to `out`. Returns 0 when every URL works, 1 when one does not, 2
// (with the reason in `err`) when the settings cannot be used. Runs an event loop of its own.
int RunRelayCheckCommand(const QString &iniPath, QByteArray &out, QByteArray &err,
                         std::chrono::milliseconds totalTimeout = std::chrono::milliseconds(30'000));

} // namespace sorvel::proxy
