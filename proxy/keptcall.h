#pragma once
// Kept connections belong to the process, not to a worker thread: every call of one key
// (relay URL or origin, with its proxy, CA file and credentials) runs in the one thread that
// owns that key's connections, so that the limit per host holds for the whole process and
// any request may use any kept connection. libcurl's connection cache cannot be shared by
// threads that run at once, so the call goes to the connections, not the other way round.
//
// A call made in another thread runs in the owner as an inner client with the same settings;
// the answer's head, body pieces and outcome come back in order through the caller's task
// queue, at most a window ahead of what the caller has taken, so that a browser that reads
// slowly still pauses the transfer upstream.

#include <QByteArray>
#include <functional>
#include <memory>
#include <unordered_map>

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
    using MultiFor = std::function<std::shared_ptr<net::CurlMulti>(const QByteArray &key)>;
    // `post` reaches the owner's thread; `multiFor` (in that thread) gives a key's driver;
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

// The owner of `key` among `threads` threads: the same for every call in the process.
int KeptOwnerIndex(const QByteArray &key, int threads);

// The caller's side of one call. `front` is the caller's configured client: its settings
// and handlers are used, its outcome fields are filled, its requestDone is emitted, and it
// is never started itself. OnDocBegin and OnDocData run in the caller's thread with `front`
// as sender, as a local call runs them; OnBeforeHeaderSend runs in the owner's thread with
// the inner client as sender, so it may touch only its arguments.
class KeptCall
{
public:
    KeptCall(THttpCli &front, KeptOwner &owner, QByteArray key, PostFn toCaller);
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
