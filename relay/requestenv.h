#pragma once
// What the request handling needs from the main form, kept small so that the engine runs
// under QCoreApplication in tests.

#include <QByteArray>
#include <QByteArrayList>

class TSettingsList;
namespace relayhealth {
class TRelayHealth;
}

class IRequestEnv
{
public:
    virtual ~IRequestEnv() = default;
    virtual TSettingsList &Settings() = 0;          // FSettings
    virtual const QByteArrayList &RelayUrls() = 0;  // FRelayUrls
    virtual int RelayUrlNum() = 0;                  // FRelayUrlNum
    virtual bool Bypass() = 0;                      // popBypass checked
    virtual QByteArray BasicAuthPassword() = 0;     // the plain relay password
    virtual void AddLog(const QByteArray &line) = 0;
    // The relay URLs' cool-downs, kept by whoever shows them (none: drawn relays never give
    // way to others). Read and told from any thread.
    virtual relayhealth::TRelayHealth *RelayHealth() { return nullptr; }
};
