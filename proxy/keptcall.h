#pragma once
// Kept connections belong to the process, not to a worker thread: every call of one key
// (relay URL or origin, with its proxy, CA file and credentials) runs in one of the few
// threads that own that key's connections, each a fixed share of them, so that the limit per
// host holds for the whole process. libcurl's connection cache cannot be shared by threads
// that run at once, so the call goes to the connections, not the other way round. Spreading
// a key over several owners keeps one thread from bounding the rate to one relay or origin,
// and lets most calls run where their browser is, with no hand-off.
//
// A call made in another thread runs in the owner as an inner client with the same settings;
// the answer's head, body pieces and outcome come back in order through the caller's task
// queue, at most a window ahead of what the caller has taken, so that a browser that reads
// slowly still pauses the transfer upstream.

#include <QByteArray>
#include <atomic>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sorvel::net { class CurlMulti; }

namespace sorvel::proxy {

class THttpCli;

// Runs a function in one given thread, from any thread, in the order posted.
using PostFn = std::function<void(std::function<void()>)>;

// The owner thread's side: the calls it runs for others. Lives in its thread; only post()
// is called from other threads.
class KeptOwner
{
public:
    using MultiFor = std::function<std::shared_ptr<net::CurlMulti>(const QByteArray &key, int connections)>;
    // `post` reaches the owner's thread; `multiFor` (in that thread) gives a key's driver,
    // limited to the owner's share of the key's connections;
    // `started` (in that thread, may be empty) is told of every call it starts.
    KeptOwner(PostFn post, MultiFor multiFor, std::function<void()> started = {});
    // Ends every call silently, as stopAll(); from its thread, or from any thread once the
    // owner's thread and every thread that posts to it have stopped.
    ~KeptOwner();
    KeptOwner(const KeptOwner &) = delete;
    KeptOwner &operator=(const KeptOwner &) = delete;

    // Ends every call it runs, silently (their callers are stopping too); later calls are
    // answered as aborted.
    void stopAll();
    int running() const { return int(m_calls.size()); }

private:
    friend class KeptCall;
    struct Hosted;
    PostFn m_post;
    MultiFor m_multiFor;
    std::function<void()> m_started;
    std::unordered_map<quint64, std::unique_ptr<Hosted>> m_calls;
    bool m_stopped = false;
};

// One thread that owns a part of a key's kept connections.
struct KeptShard
{
    int thread = 0;
    int connections = 0; // its share of the key's limit
    bool operator==(const KeptShard &) const = default;
};

// The owners of `key` among `threads` threads, the same for every call in the process: up to
// `perKey` threads, sharing the `perKey` connections (the first ones one more where they do
// not divide evenly). Thread 0 is the first owner of every key, since it takes the browser
// connections while the load is light (the acceptors' lead): a few requests at a time then
// run with no hand-off. The others follow in a row (wrapping round, skipping thread 0) from a
// place chosen by the key's hash, so that keys spread over the threads. With `oneOwner`,
// thread 0 holds them all: a multiplexed connection serves every call of its key only if
// they all run where it is.
std::vector<KeptShard> KeptShards(const QByteArray &key, int threads, int perKey, bool oneOwner);

// Which of `shards` (an index) runs a call made in thread `self`, given the calls each runs
// now for the key (`running`, one per shard): `self` while it is an owner with a free
// connection, so that the call needs no hand-off; else the owner whose connections the call
// crowds least (calls after it per connection), `self` first on a tie, then the earliest.
int ChooseKeptShard(int self, const std::vector<KeptShard> &shards, const std::vector<int> &running);

// The calls that run now per key and owner thread, from any thread, for ChooseKeptShard.
// The counters are a fixed table found by the key's hash, so it never grows with the keys
// met; keys that share a row only make the counts rough, never wrong in effect.
class KeptLoads
{
public:
    explicit KeptLoads(int threads);
    int running(const QByteArray &key, int thread) const;

    // One call counted until the ticket goes (or is reset).
    class Ticket
    {
    public:
        Ticket() = default;
        Ticket(Ticket &&other) noexcept : m_count(std::exchange(other.m_count, nullptr)), m_owner(std::move(other.m_owner)) {}
        Ticket &operator=(Ticket &&other) noexcept;
        ~Ticket() { reset(); }
        void reset();

    private:
        friend class KeptLoads;
        std::atomic<int> *m_count = nullptr;
        std::shared_ptr<void> m_owner; // keeps the counters while a ticket holds one
    };
    Ticket count(const QByteArray &key, int thread);

private:
    static constexpr size_t Rows = 512;
    std::atomic<int> &at(const QByteArray &key, int thread) const;
    int m_threads;
    std::shared_ptr<std::atomic<int>[]> m_counts;
};

// The caller's side of one call. `front` is the caller's configured client: its settings
// and handlers are used, its outcome fields are filled, its requestDone is emitted, and it
// is never started itself. OnDocBegin and OnDocData run in the caller's thread with `front`
// as sender, as a local call runs them; OnBeforeHeaderSend runs in the owner's thread with
// the inner client as sender, so it may touch only its arguments.
class KeptCall
{
public:
    // `connections`: the owner's share of the key's connections.
    KeptCall(THttpCli &front, KeptOwner &owner, QByteArray key, int connections, PostFn toCaller);
    ~KeptCall(); // cancels a pending call; nothing is emitted
    KeptCall(const KeptCall &) = delete;
    KeptCall &operator=(const KeptCall &) = delete;

    // As front's Get (false) or Post (true).
    void start(bool post);
    // As front's Abort: ends the call now as failed with 404, emits nothing.
    void abort();
    // As front's Resume: hands over what waits once OnDocData has declined a piece.
    void resume();

private:
    struct State;
    std::shared_ptr<State> m_state;
};

} // namespace sorvel::proxy
