#pragma once
// Relay health: which relay URLs cool down after failing, the random draw over the others,
// the order in which a request that could not connect tries the rest, and the verdicts of
// the relay check. No sockets: every decision is a function of what it is given, and the
// clock is injected.

#include "cipher.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QString>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace sorvel::proxy {

namespace relayhealth {

using Clock = std::function<std::chrono::steady_clock::time_point()>;
using std::chrono::milliseconds;

// A failing relay URL rests this long after its first failure, twice as long after each
// further failure in a row, at most MaxCoolDown.
inline constexpr milliseconds FirstCoolDown{30'000};
inline constexpr milliseconds MaxCoolDown{600'000};
// How long a relay URL may take to accept the connection. Nothing else has a timeout.
inline constexpr milliseconds ConnectTimeout{10'000};

// The cool-down after `failuresInARow` (from 1) failures.
milliseconds CoolDownFor(int failuresInARow);

// The relay chosen from generator number r: r mod m over the m URLs that are not cooling,
// counted in list order; over all of them when every one is cooling (or nothing is). The
// result indexes `cooling`, which must not be empty.
int Draw(int r, const std::vector<bool> &cooling);

// Where a request goes after relay `failed` could not be reached: the next URL after it in
// list order (wrapping) that is neither cooling nor tried; none when every URL is one of them.
std::optional<int> NextToTry(int failed, const std::vector<bool> &cooling, const std::vector<bool> &tried);

// What one relay request tells about its relay.
struct RequestFacts
{
    QByteArray method;          // the browser's: it decides what may be sent again
    bool connectFailed = false; // nothing was sent: not resolved, refused, no answer to the connect
    bool tunnelRefused = false; // the upstream proxy refused the tunnel's CONNECT: nothing was sent
    bool viaProxy = false;      // sent through the upstream proxy
    bool aborted = false;       // given up on our side (the browser went, the service stopped)
    bool answered = false;      // a status line came back
    int status = 0;             // its code
    bool relayAnswer = false;   // its body read as a relay answer
};

enum class Effect {
    None,    // tells nothing: the relay keeps its state
    Success, // the relay works: any cool-down ends
    Cool,    // the relay failed: it cools down; the request is not sent again
    Retry,   // the relay could not be reached: it cools down and the request goes elsewhere
};

// Connect failures and a refused tunnel are retried, whatever the method; through a proxy, the
// proxy's 502, 503 or 504 that is not a relay answer is retried for the methods that the
// resend rule allows and cools the relay for the others; 429, 502, 503, 504 and 508 that are
// not relay answers, other answers that are not, and a connection that ended without any
// answer cool the relay; a relay answer is a success.
Effect EffectOf(const RequestFacts &facts);

// The cool-down state of the relay URL list. Thread-safe: requests read and report from any
// thread.
class TRelayHealth
{
public:
    explicit TRelayHealth(Clock clock = {});

    // Takes a new relay URL list: a position whose URL text is unchanged keeps its state.
    void setUrls(const QByteArrayList &urls);
    int count() const;

    bool isCooling(int i) const;
    std::vector<bool> cooling() const;
    // The generator number's relay, as Draw over the current state.
    int draw(int r) const;
    std::optional<int> nextToTry(int failed, const std::vector<bool> &tried) const;

    // A request's outcome for relay i (Effect::None and positions outside the list are ignored).
    void report(int i, Effect effect);
    // The same for a request that went to `url`; ignored when the list has changed since and
    // position i holds another URL.
    void report(int i, Effect effect, const QByteArray &url);

    // When the next cool-down ends; none while nothing cools.
    std::optional<std::chrono::steady_clock::time_point> nextChange() const;
    // Called (outside the lock, on the reporting thread) when a relay starts or stops
    // cooling because of a report.
    void setOnChange(std::function<void()> onChange);

private:
    struct Entry
    {
        QByteArray url;
        int failuresInARow = 0;
        std::chrono::steady_clock::time_point until{};
    };
    void report(int i, Effect effect, const QByteArray *url);
    std::chrono::steady_clock::time_point now() const;
    std::vector<bool> coolingLocked(std::chrono::steady_clock::time_point now) const;

    Clock m_clock;
    mutable std::mutex m_mutex;
    std::vector<Entry> m_entries;
    std::function<void()> m_onChange;
};

// The relay check: one probe's result and the verdict words.
enum class Verdict { Ok, Foreign, Unresolved, Refused, Timeout, Auth, ProxyAuth, Proxy, Key, NotRelay, Server };

// The word printed by the command-line check ("ok", "refused", ...).
QByteArray VerdictWord(Verdict v);
// Whether a URL with this verdict works as a relay (ok, or a relay that is not ours).
bool VerdictWorks(Verdict v);

// How one probe ended.
struct ProbeFacts
{
    enum class End {
        Answered,       // an HTTP answer came
        Unresolved,     // the host name (of the relay, or of the proxy) did not resolve
        Refused,        // the connection could not be made
        ConnectTimeout, // no answer to the connect in time
        AnswerTimeout,  // connected, but the answer did not come in time
        NoAnswer,       // connected, but the connection ended without an answer
    };
    End end = End::Answered;
    bool viaProxy = false;
    int status = 0;
    QByteArray body; // the answer's body
};

// The verdict of one probe; the relay answer inside the body is deciphered with `table`.
Verdict Classify(const ProbeFacts &facts, const cipher::TKeyTable &table);

// A URL with any user name and password before its host removed.
QByteArray WithoutCredentials(const QByteArray &url);

// One relay URL's result of the check.
struct CheckResult
{
    int number = 0;      // 1-based position in the list
    QByteArray url;      // as in the settings
    Verdict verdict = Verdict::Ok;
    std::optional<qint64> medianMs; // of the probes that succeeded
};

// The median of round trips in whole milliseconds (rounded down), or none for no values.
std::optional<qint64> MedianMs(std::vector<qint64> values);

// The command line's lines: number, TAB, URL without credentials, TAB, word, TAB, the
// milliseconds or "-", LF.
QByteArray FormatCheckLines(const std::vector<CheckResult> &results);
// 0 when every URL works, 1 otherwise.
int CheckExitStatus(const std::vector<CheckResult> &results);

} // namespace relayhealth

} // namespace sorvel::proxy
