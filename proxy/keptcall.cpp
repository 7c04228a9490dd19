#include "keptcall.h"

#include "curlmulti.h"
#include "httpcli.h"
#include "uploadsource.h"

#include <QHash>
#include <algorithm>
#include <atomic>
#include <deque>
#include <utility>

namespace sorvel::proxy {

namespace {

// Body bytes on their way to the caller but not yet taken: above the high mark the inner
// transfer pauses, and it goes on once the caller has brought them down to the low mark.
constexpr qint64 WindowHigh = 1024 * 1024;
constexpr qint64 WindowLow = 256 * 1024;

std::atomic<quint64> nextCallId{1};

// What the caller set on its client, carried to the owner for the inner one.
struct CallSettings
{
    int Tag = 0;
    QByteArray URL, Username, Password, Proxy, ProxyPort, CaFile;
    bool NoCache = false, ReuseConnections = false, ResendSafe = false, AllowHttp2 = false;
    QByteArray Method, SendStream;
    std::shared_ptr<UploadSource> SendSource;
    QByteArray ExtraAuthorization;
    QByteArrayList ExtraHeaders;
    long ConnectTimeoutMs = 0;
    decltype(THttpCli::OnBeforeHeaderSend) OnBeforeHeaderSend;
};

// Every setting of a call, between a client and CallSettings (the same names on both).
template <class From, class To>
void CopySettings(const From &from, To &to)
{
    to.Tag = from.Tag;
    to.URL = from.URL;
    to.Username = from.Username;
    to.Password = from.Password;
    to.Proxy = from.Proxy;
    to.ProxyPort = from.ProxyPort;
    to.CaFile = from.CaFile;
    to.NoCache = from.NoCache;
    to.ReuseConnections = from.ReuseConnections;
    to.ResendSafe = from.ResendSafe;
    to.AllowHttp2 = from.AllowHttp2;
    to.Method = from.Method;
    to.SendStream = from.SendStream;
    to.SendSource = from.SendSource;
    to.ExtraAuthorization = from.ExtraAuthorization;
    to.ExtraHeaders = from.ExtraHeaders;
    to.ConnectTimeoutMs = from.ConnectTimeoutMs;
    to.OnBeforeHeaderSend = from.OnBeforeHeaderSend;
}

struct Outcome
{
    bool failed = false;
    int statusCode = 0;
    QByteArray reasonPhrase;
    QByteArrayList rcvdHeader;
    bool brokenOff = false;
    bool connectFailed = false;
    bool tunnelRefused = false;
};

Outcome OutcomeOf(const THttpCli &cli)
{
    return {cli.Failed, cli.StatusCode, cli.ReasonPhrase, cli.RcvdHeader, cli.BrokenOff, cli.ConnectFailed,
            cli.TunnelRefused};
}

// Shared by both sides of one call; only atomics.
struct Window
{
    std::atomic<qint64> inFlight{0};
    // The inner transfer asks to be resumed once the caller is below the low mark.
    std::atomic<bool> wantsResume{false};
};

} // namespace

struct KeptOwner::Hosted
{
    std::shared_ptr<net::CurlMulti> multi;
    std::unique_ptr<THttpCli> cli; // goes before the driver it runs on
    bool paused = false;           // its OnDocData declined a piece
};

KeptOwner::KeptOwner(PostFn post, MultiFor multiFor, std::function<void()> started)
    : m_post(std::move(post)), m_multiFor(std::move(multiFor)), m_started(std::move(started))
{
}

KeptOwner::~KeptOwner()
{
    stopAll();
}

void KeptOwner::stopAll()
{
    m_stopped = true;
    // Each goes without a signal; their transfers leave their drivers.
    m_calls.clear();
}

std::vector<KeptShard> KeptShards(const QByteArray &key, int threads, int perKey, bool oneOwner)
{
    threads = std::max(threads, 1);
    perKey = std::max(perKey, 1);
    const int owners = oneOwner ? 1 : std::min(perKey, threads);
    // Thread 0 first, then the others in a row from a place the key's hash gives.
    const int others = threads - 1;
    const int from = others > 0 ? int(qHash(key, size_t(0)) % size_t(others)) : 0;
    std::vector<KeptShard> shards;
    shards.reserve(size_t(owners));
    for (int i = 0; i < owners; ++i) {
        const int thread = i == 0 ? 0 : 1 + (from + i - 1) % others;
        shards.push_back({thread, perKey / owners + (i < perKey % owners ? 1 : 0)});
    }
    return shards;
}

int ChooseKeptShard(int self, const std::vector<KeptShard> &shards, const std::vector<int> &running)
{
    const auto load = [&](size_t i) { return i < running.size() ? std::max(running[i], 0) : 0; };
    for (size_t i = 0; i < shards.size(); ++i)
        if (shards[i].thread == self && load(i) < shards[i].connections)
            return int(i);
    // Calls waiting behind this one per connection, compared as fractions without dividing:
    // (load + 1) / connections.
    int best = -1;
    for (size_t i = 0; i < shards.size(); ++i) {
        if (best < 0) {
            best = int(i);
            continue;
        }
        const qint64 mine = qint64(load(i) + 1) * std::max(shards[size_t(best)].connections, 1);
        const qint64 theirs = qint64(load(size_t(best)) + 1) * std::max(shards[i].connections, 1);
        if (mine < theirs || (mine == theirs && shards[i].thread == self))
            best = int(i);
    }
    return std::max(best, 0);
}

KeptLoads::KeptLoads(int threads)
    : m_threads(std::max(threads, 1)), m_counts(new std::atomic<int>[Rows * size_t(m_threads)]())
{
}

std::atomic<int> &KeptLoads::at(const QByteArray &key, int thread) const
{
    const size_t row = qHash(key, size_t(1)) % Rows;
    return m_counts[row * size_t(m_threads) + size_t(std::clamp(thread, 0, m_threads - 1))];
}

int KeptLoads::running(const QByteArray &key, int thread) const
{
    return at(key, thread).load(std::memory_order_relaxed);
}

KeptLoads::Ticket KeptLoads::count(const QByteArray &key, int thread)
{
    Ticket t;
    t.m_count = &at(key, thread);
    t.m_count->fetch_add(1, std::memory_order_relaxed);
    t.m_owner = m_counts;
    return t;
}

KeptLoads::Ticket &KeptLoads::Ticket::operator=(Ticket &&other) noexcept
{
    if (this != &other) {
        reset();
        m_count = std::exchange(other.m_count, nullptr);
        m_owner = std::move(other.m_owner);
    }
    return *this;
}

void KeptLoads::Ticket::reset()
{
    if (m_count)
        m_count->fetch_sub(1, std::memory_order_relaxed);
    m_count = nullptr;
    m_owner.reset();
}

// The caller's side; touched only in the caller's thread. Events from the owner find it
// through a weak pointer, so that none reaches it once the call has gone.
struct KeptCall::State
{
    enum class Kind { Begin, Data, Done };
    struct Event
    {
        Kind kind;
        QByteArray bytes;     // Data
        QByteArrayList head;  // Begin
        qint64 lengthHint = -1;
        Outcome outcome;      // Done
    };

    THttpCli &front;
    KeptOwner &owner;
    QByteArray key;
    int connections;
    PostFn toCaller;
    std::shared_ptr<Window> window = std::make_shared<Window>();
    quint64 id = 0;
    bool running = false;
    bool paused = false;    // OnDocData declined the first waiting piece
    bool inHandler = false;
    std::deque<Event> events;

    State(THttpCli &f, KeptOwner &o, QByteArray k, int c, PostFn p)
        : front(f), owner(o), key(std::move(k)), connections(c), toCaller(std::move(p))
    {
    }

    void arrive(quint64 call, Event e)
    {
        if (!running || call != id)
            return; // of a call that has ended
        events.push_back(std::move(e));
        pump();
    }
    void pump();
    void taken(qint64 bytes);
    void release();
};

void KeptCall::State::pump()
{
    while (running && !paused && !inHandler && !events.empty()) {
        Event &e = events.front();
        switch (e.kind) {
        case Kind::Begin: {
            front.RcvdHeader = std::move(e.head);
            front.ContentLengthHint = e.lengthHint;
            events.pop_front();
            if (front.OnDocBegin) {
                inHandler = true;
                front.OnDocBegin(&front);
                inHandler = false;
            }
            break;
        }
        case Kind::Data: {
            bool took = true;
            const qint64 size = e.bytes.size();
            if (front.OnDocData) {
                inHandler = true;
                took = front.OnDocData(&front, QByteArrayView(e.bytes));
                inHandler = false;
            } else if (front.RcvdStream) {
                front.RcvdStream->append(e.bytes);
            }
            if (!running)
                return; // the handler aborted the call
            if (!took) {
                paused = true;
                return;
            }
            events.pop_front();
            taken(size);
            break;
        }
        case Kind::Done: {
            Outcome o = std::move(e.outcome);
            events.clear();
            running = false;
            front.Failed = o.failed;
            front.StatusCode = o.statusCode;
            front.ReasonPhrase = std::move(o.reasonPhrase);
            front.RcvdHeader = std::move(o.rcvdHeader);
            front.BrokenOff = o.brokenOff;
            front.ConnectFailed = o.connectFailed;
            front.TunnelRefused = o.tunnelRefused;
            emit front.requestDone(); // the receiver may delete the call: nothing follows
            return;
        }
        }
    }
}

void KeptCall::State::taken(qint64 bytes)
{
    const qint64 left = window->inFlight.fetch_sub(bytes) - bytes;
    if (left <= WindowLow && window->wantsResume.exchange(false)) {
        owner.m_post([owner = &owner, id = id] {
            auto it = owner->m_calls.find(id);
            if (it == owner->m_calls.end() || !it->second->paused)
                return;
            it->second->paused = false;
            it->second->cli->Resume();
        });
    }
}

// The inner client goes (if it has not ended by itself).
void KeptCall::State::release()
{
    if (!running)
        return;
    running = false;
    events.clear();
    owner.m_post([owner = &owner, id = id] { owner->m_calls.erase(id); });
}

KeptCall::KeptCall(THttpCli &front, KeptOwner &owner, QByteArray key, int connections, PostFn toCaller)
    : m_state(std::make_shared<State>(front, owner, std::move(key), connections, std::move(toCaller)))
{
}

KeptCall::~KeptCall()
{
    m_state->release();
}

void KeptCall::start(bool post)
{
    State &s = *m_state;
    if (s.running)
        return; // one call at a time
    s.running = true;
    s.paused = false;
    s.id = nextCallId.fetch_add(1, std::memory_order_relaxed);
    THttpCli &f = s.front;
    f.Failed = f.BrokenOff = f.ConnectFailed = f.TunnelRefused = false;
    f.StatusCode = 0;
    f.ReasonPhrase.clear();
    f.RcvdHeader.clear();
    f.ContentLengthHint = -1;

    auto settings = std::make_shared<CallSettings>();
    CopySettings(f, *settings);
    s.owner.m_post([owner = &s.owner, id = s.id, key = s.key, connections = s.connections, settings, post,
                    window = s.window,
                    toCaller = s.toCaller, weak = std::weak_ptr<State>(m_state)] {
        auto send = [toCaller, weak, id](State::Event e) {
            toCaller([weak, id, e = std::move(e)]() mutable {
                if (auto state = weak.lock())
                    state->arrive(id, std::move(e));
            });
        };
        if (owner->m_stopped) {
            State::Event e{State::Kind::Done, {}, {}, -1, {}};
            e.outcome.failed = true;
            e.outcome.statusCode = 404;
            e.outcome.reasonPhrase = AbortedOnRequest;
            send(std::move(e));
            return;
        }
        auto hosted = std::make_unique<KeptOwner::Hosted>();
        KeptOwner::Hosted *h = hosted.get();
        h->multi = owner->m_multiFor(key, connections);
        h->cli = std::make_unique<THttpCli>(*h->multi, nullptr);
        THttpCli &cli = *h->cli;
        CopySettings(*settings, cli);
        cli.OnDocBegin = [send](THttpCli *c) {
            send(State::Event{State::Kind::Begin, {}, c->RcvdHeader, c->ContentLengthHint, {}});
        };
        cli.OnDocData = [send, window, h](THttpCli *, QByteArrayView piece) {
            if (window->inFlight.load() > WindowHigh) {
                window->wantsResume.store(true);
                // Unless the caller went below the low mark before it could see the wish
                // (then no resume would come), the transfer waits for one.
                if (window->inFlight.load() > WindowLow || !window->wantsResume.exchange(false)) {
                    h->paused = true;
                    return false;
                }
            }
            window->inFlight.fetch_add(piece.size());
            send(State::Event{State::Kind::Data, QByteArray(piece.data(), piece.size()), {}, -1, {}});
            return true;
        };
        QObject::connect(&cli, &THttpCli::requestDone, &cli, [owner, id, send, c = &cli] {
            State::Event e{State::Kind::Done, {}, {}, -1, OutcomeOf(*c)};
            send(std::move(e));
            owner->m_calls.erase(id); // the inner client goes inside its own signal, as it allows
        });
        owner->m_calls.emplace(id, std::move(hosted));
        if (post)
            cli.Post();
        else
            cli.Get();
        if (owner->m_started)
            owner->m_started();
    });
}

void KeptCall::abort()
{
    State &s = *m_state;
    if (!s.running)
        return;
    THttpCli &f = s.front;
    f.Failed = true;
    f.StatusCode = 404;
    f.ReasonPhrase = AbortedOnRequest;
    f.RcvdHeader.clear();
    s.release();
}

void KeptCall::resume()
{
    State &s = *m_state;
    if (!s.paused || s.inHandler)
        return;
    s.paused = false;
    s.pump();
}

} // namespace sorvel::proxy
