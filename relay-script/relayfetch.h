#pragma once
// The relay's fetch from the origin with libcurl in the event loop, and one whole relay
// exchange: enciphered request body in, relay answer out.

#include "relayconfig.h"
#include "relayproto.h"

#include <QByteArray>
#include <QObject>
#include <functional>
#include <memory>

class CurlMulti;

// Fetches one envelope from its origin and yields the plain answer for the browser: the
// origin's answer, or an answer of the relay's own (502 when the origin cannot be reached,
// 403 when it lies on a non-public address that the settings do not allow). https targets
// are verified against the system's CA bundle, or `caFile` when it is given. Destroying
// the object cancels a pending fetch; `done` then never runs.
class OriginFetch
{
public:
    using Done = std::function<void(const QByteArray &plainAnswer)>;

    OriginFetch(CurlMulti &multi, bool allowPrivateTargets, const QByteArray &caFile = {});
    ~OriginFetch();
    OriginFetch(const OriginFetch &) = delete;
    OriginFetch &operator=(const OriginFetch &) = delete;

    // `done` runs from the event loop, never inside start().
    void start(const RelayEnvelope &envelope, Done done);

    // The largest origin body the relay holds in memory.
    static constexpr qint64 MaxBodyBytes = 64 * 1024 * 1024;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// What the relay answers its client.
struct RelayResult
{
    int status = 200;           // 200: `body` is the enciphered answer; 400: a plain text
    QByteArray reason = "OK";
    QByteArray body;
};

// One relay request: deciphers the body, fetches, enciphers the answer. A body that does
// not decipher to an envelope gets a plain 400 and no fetch. Destroying the object cancels.
class RelayExchange : public QObject
{
public:
    using Done = std::function<void(const RelayResult &)>;

    RelayExchange(const RelayConfig &config, CurlMulti &multi, QObject *parent = nullptr);
    ~RelayExchange() override;

    // `done` runs from the event loop, never inside start().
    void start(const QByteArray &requestBody, Done done);

private:
    const RelayConfig &m_config;
    OriginFetch m_fetch;
};
