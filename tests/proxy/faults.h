#pragma once
// The fixture of the fault tests: an engine with every GET going straight to its origin,
// figures of descriptors and memory before and after a load, and the tests' own reading of
// an answer's framing.

#include "crowd.h"
#include "engineharness.h"
#include "procstats.h"
#include "stuborigin.h"

#include <gtest/gtest.h>

#include <malloc.h>

namespace faults {

// What the allocator has handed out and not had back may stay this much above where it
// was: Qt's and libcurl's caches. A leak of what these loads move (a transaction, a socket,
// a buffer each, a thousand times) is far larger.
constexpr long long kHeapMarginKiB = 2 * 1024;
// Resident memory may stay further above: besides the caches, the worker threads' arenas
// keep partly used pages that malloc_trim cannot give back (fragmentation, not a leak).
constexpr long long kRssMarginKiB = 8 * 1024;

struct Figures
{
    int fds = 0;
    long long rssKiB = 0;
    long long heapKiB = 0;
};

// Memory the allocator merely keeps for later is handed back first: what is left is what
// the process really holds.
inline Figures now()
{
    malloc_trim(0);
    const struct mallinfo2 m = mallinfo2(); // summed over every arena
    return {openFdCount(), residentKiB(), (long long)((m.uordblks + m.hblkhd) / 1024)};
}

// A literal with its zero bytes.
template <size_t N>
QByteArray bytes(const char (&s)[N])
{
    return QByteArray(s, N - 1);
}

// The tests' own reading of an answer's framing, written apart from the engine's rule so
// that the rule is not judged by itself.
struct Framing
{
    bool headComplete = false;
    qsizetype bodyStart = 0;
    int status = 0;
    bool lengthSeen = false;
    long long length = -1; // -1: absent or not a plain decimal number
    bool chunked = false;
};

inline Framing framingOf(const QByteArray &answer)
{
    Framing f;
    const qsizetype end = answer.indexOf("\r\n\r\n");
    if (end < 0)
        return f;
    f.headComplete = true;
    f.bodyStart = end + 4;
    const QList<QByteArray> lines = answer.left(end).split('\n');
    const QList<QByteArray> status = lines[0].trimmed().split(' ');
    if (status.size() >= 2 && status[0].startsWith("HTTP/") && status[1].size() == 3)
        f.status = status[1].toInt();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed().toLower();
        if (line.startsWith("content-length:")) {
            const QByteArray v = line.mid(15).trimmed();
            f.lengthSeen = true;
            bool ok = !v.isEmpty() && v.size() <= 18;
            for (const char c : v)
                ok = ok && c >= '0' && c <= '9';
            f.length = ok ? v.toLongLong() : -1;
        } else if (line.startsWith("transfer-encoding:") && line.contains("chunked")) {
            f.chunked = true;
        }
    }
    return f;
}

// Whether a browser that keeps the connection open may take `answer` as complete.
inline bool completeByItsHeader(const QByteArray &answer)
{
    const Framing f = framingOf(answer);
    if (!f.headComplete)
        return false;
    const qint64 body = answer.size() - f.bodyStart;
    if ((f.status >= 100 && f.status < 200) || f.status == 204 || f.status == 304)
        return body == 0 || f.lengthSeen;
    if (f.chunked)
        return answer.endsWith("\r\n0\r\n\r\n") || (body == 5 && answer.endsWith("0\r\n\r\n"));
    return f.length >= 0 && body == f.length;
}

// A browser is done when its connection has ended or it holds an answer complete by its
// header (a kept-alive connection then stays open for the next request).
inline bool settled(const RawHttpClient &b)
{
    return b.ended() || completeByItsHeader(b.received());
}

inline bool allSettled(const BrowserCrowd &crowd)
{
    for (int i = 0; i < crowd.size(); ++i)
        if (!settled(crowd[i]))
            return false;
    return true;
}

class Faults : public ::testing::Test
{
protected:
    // Fixed allocator thresholds: glibc's dynamic ones keep freed answer buffers of the
    // worker threads' arenas in the heap, which would read as growth.
    static void SetUpTestSuite()
    {
        mallopt(M_MMAP_THRESHOLD, 256 * 1024);
        mallopt(M_TRIM_THRESHOLD, 256 * 1024);
    }

    void SetUp() override
    {
        ASSERT_NE(h.port, 0);
        h.form.bypass = true; // every GET goes straight to its origin
        // The first fetch sets up what every later one shares (the transfer driver's own
        // descriptors among them): figures are taken after it.
        expectServing();
        h.form.log.clear();
    }

    // Every fetch has ended and every browser connection is gone.
    bool idle()
    {
        return spinUntil([&] { return h.engine->pendingFetches() == 0 && h.engine->openConnections() == 0; },
                         20000);
    }

    // Descriptors are back to `before` (they close as the event loop runs) and memory is
    // within the margin; the log's own lines are the one growth allowed, so they go first.
    void expectBackTo(const Figures &before)
    {
        ASSERT_TRUE(idle());
        h.form.log.clear();
        h.form.log.squeeze();
        spinUntil([&] { return openFdCount() <= before.fds; }, 10000);
        const Figures after = now();
        RecordProperty("fds_before", before.fds);
        RecordProperty("fds_after", after.fds);
        RecordProperty("rss_kib_before", int(before.rssKiB));
        RecordProperty("rss_kib_after", int(after.rssKiB));
        RecordProperty("heap_kib_before", int(before.heapKiB));
        RecordProperty("heap_kib_after", int(after.heapKiB));
        EXPECT_LE(after.fds, before.fds);
        if (!underAddressSanitizer()) {
            EXPECT_LE(after.heapKiB, before.heapKiB + kHeapMarginKiB) << "heap in use before " << before.heapKiB << " KiB";
            EXPECT_LE(after.rssKiB, before.rssKiB + kRssMarginKiB) << "resident before " << before.rssKiB << " KiB";
        }
    }

    // An ordinary request right after is served.
    void expectServing()
    {
        StubOrigin ok([](const QByteArray &) { return StubReply{StubOrigin::okReply("fine", "text/plain")}; });
        const BrowserResult r = h.request("GET", ok.url("/after"));
        EXPECT_TRUE(r.received.startsWith("HTTP/1.1 200 OK\r\n")) << r.received.left(200).toStdString();
        EXPECT_TRUE(r.received.endsWith("\r\n\r\nfine"));
    }

    EngineHarness h;
};
} // namespace faults
