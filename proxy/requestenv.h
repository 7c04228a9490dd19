#pragma once
// What the request handling needs from the main form, kept small so that the engine runs
// under QCoreApplication in tests.

#include <QByteArray>
#include <QByteArrayList>
#include <optional>

namespace sorvel::settings { class TSettingsList; }

namespace sorvel::proxy {

namespace relayhealth {
class TRelayHealth;
}

class IRequestEnv
{
public:
    virtual ~IRequestEnv() = default;
    virtual settings::TSettingsList &Settings() = 0;          // the settings in memory
    virtual const QByteArrayList &RelayUrls() = 0;  // the relay URLs, in menu order
    virtual int RelayUrlNum() = 0;                  // the chosen relay, 1-based; 0: random
    virtual bool Bypass() = 0;                      // the bypass switch of the menus is on
    virtual QByteArray BasicAuthPassword() = 0;     // the plain relay password
    virtual void AddLog(const QByteArray &line) = 0;
    // The relay URLs' cool-downs, kept by whoever shows them (none: drawn relays never give
    // way to others). Read and told from any thread.
    virtual relayhealth::TRelayHealth *RelayHealth() { return nullptr; }
    // Whether the key table was filled from a valid RandKey. While it is not, the relay
    // routes send nothing: a partly zero table would leave the envelope readable.
    virtual bool RandKeyValid() { return true; }
    // A number that changes whenever what RelayUrls(), RelayUrlNum(), Bypass(),
    // BasicAuthPassword(), RelayHealth() or RandKeyValid() give changes (the settings count
    // their own changes), readable from any thread. With it the worker threads plan requests
    // from a copy of that state taken in the form's thread, until it changes. None (the
    // default): every request is planned in the form's thread.
    virtual std::optional<quint64> PlanStateVersion() const { return std::nullopt; }
};

} // namespace sorvel::proxy
