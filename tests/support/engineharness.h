#pragma once
// The request handling under test: a fake main form (settings, relay URLs, switches, log),
// the engine listening on a loopback port of its own, and a relay stub that deciphers what
// it receives and answers enciphered text, so that tests see both sides of the relay route.

#include "browser.h"
#include "relayhealth.h"
#include "relaytext.h"
#include "requestenv.h"
#include "settingsstore.h"
#include "sorvelengine.h"
#include "stuborigin.h"

#include <QByteArrayList>
#include <atomic>
#include <memory>
#include <optional>

class FakeForm : public sorvel::proxy::IRequestEnv
{
public:
    sorvel::settings::TSettingsList settings;
    QByteArrayList relayUrls;
    int relayUrlNum = 0;
    bool bypass = false;
    QByteArray password;
    QByteArrayList log;
    // Cool-downs for the relay URLs: none unless a test makes them (then drawn relays fail over).
    std::unique_ptr<sorvel::proxy::relayhealth::TRelayHealth> health;

    sorvel::settings::TSettingsList &Settings() override { return settings; }
    const QByteArrayList &RelayUrls() override { return relayUrls; }
    int RelayUrlNum() override { return relayUrlNum; }
    bool Bypass() override { return bypass; }
    QByteArray BasicAuthPassword() override { return password; }
    void AddLog(const QByteArray &line) override { log.append(line); }
    sorvel::proxy::relayhealth::TRelayHealth *RelayHealth() override { return health.get(); }

    // Off: every request is planned in this (the GUI) thread. On: the form tells its changes,
    // and the workers plan from a copy of its state; a test that changes a field above then
    // calls changed() (the settings count their own changes).
    std::atomic<bool> versioned{false};
    void changed() { version.fetch_add(1); }
    std::optional<quint64> PlanStateVersion() const override
    {
        return versioned ? std::optional<quint64>(version.load()) : std::nullopt;
    }
    std::atomic<quint64> version{0};

    // Log lines that begin with `prefix`.
    QByteArrayList linesStartingWith(const QByteArray &prefix) const;
};

// A relay stand-in: deciphers each request body as the envelope, answers `answerBody`
// (the whole HTTP body of its answer) built by `makeBody` from the envelope.
class RelayStub
{
public:
    using BodyMaker = std::function<QByteArray(const QByteArray &envelope)>;
    explicit RelayStub(BodyMaker makeBody);
    // Answers every envelope with RelayAnswerBody(plainAnswer).
    static std::unique_ptr<RelayStub> answering(const QByteArray &plainAnswer);

    QByteArray url(const QByteArray &path = "/rel.cgi") const { return origin->url(path); }
    // The deciphered envelopes received so far, and the raw HTTP requests.
    QByteArrayList envelopes() const;
    QByteArrayList rawRequests() const { return origin->requests(); }

    std::unique_ptr<StubOrigin> origin;
};

// The engine on a loopback port of the system's choosing (`port` names it).
struct EngineHarness
{
    // `workerThreads` and `awakeLimit`: as the engine takes them (0 and -1: its defaults).
    explicit EngineHarness(int workerThreads = 0, int awakeLimit = -1);
    ~EngineHarness();
    FakeForm form;
    std::unique_ptr<sorvel::proxy::TSorvelEngine> engine;
    quint16 port = 0;

    // A proxy-form request through the engine.
    BrowserResult request(const QByteArray &method, const QByteArray &target, const QByteArrayList &headers = {},
                          const QByteArray &body = {}, const QByteArray &version = "HTTP/1.0", int timeoutMs = 10000);
};
