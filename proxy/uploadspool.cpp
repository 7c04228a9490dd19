#include "uploadspool.h"

#include "bytetext.h"
#include "platform.h"
#include "spoolcap.h"

#include <QByteArray>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <unistd.h>

namespace sorvel::proxy {

namespace {

std::atomic<int> g_live{0};
std::atomic<qint64> g_opened{0};
std::mutex g_directoryLock;
QByteArray g_directory;
// The spools' claim and the part of it on disk, for the whole process: uploads run on
// several threads, and together they must stay within the cap. A claim is decided and made
// under the lock, so that two uploads cannot both take the last room.
std::mutex g_claimLock;
std::atomic<qint64> g_claimed{0};
std::atomic<qint64> g_written{0};

// Empty: the system's own place for temporary files.
QByteArray spoolDirectory(const QByteArray &given)
{
    if (!given.isEmpty())
        return given;
    std::lock_guard<std::mutex> guard(g_directoryLock);
    return g_directory;
}

} // namespace

std::unique_ptr<UploadSpool> UploadSpool::open(QByteArray &error, const QByteArray &directory, bool anonymous)
{
    // A file past the size limit of the process must give an error here, not end the program.
    static std::once_flag noFileSizeSignal;
    std::call_once(noFileSizeSignal, [] { sorvel::platform::IgnoreFileSizeSignal(); });

    const int fd = sorvel::platform::OpenSpoolFile(spoolDirectory(directory), anonymous);
    if (fd < 0) {
        error = common::bytetext::systemErrorText(errno);
        return nullptr;
    }
    auto spool = std::unique_ptr<UploadSpool>(new UploadSpool(fd));
    spool->m_directory = spoolDirectory(directory);
    return spool;
}

bool UploadSpool::reserve(qint64 total)
{
    if (m_failed)
        return false;
    if (claimUpTo(total))
        return true;
    m_failed = true;
    return fail(ENOSPC);
}

qint64 UploadSpool::claimedInProcess()
{
    return g_claimed.load();
}

bool UploadSpool::claimUpTo(qint64 total)
{
    const qint64 more = total - m_claimed;
    if (more <= 0)
        return true;
    std::lock_guard<std::mutex> guard(g_claimLock);
    // A file system that cannot say how large it is is not capped here; a write that does
    // not fit still fails on its own.
    const auto space = sorvel::platform::SpoolSpace(m_directory);
    if (space && !spoolcap::mayTake(more, g_claimed.load(), g_written.load(), space->free, space->total))
        return false;
    g_claimed.fetch_add(more);
    m_claimed += more;
    return true;
}

UploadSpool::UploadSpool(int fd) : m_fd(fd), m_buffer(new char[BufferSize])
{
    g_live.fetch_add(1);
    g_opened.fetch_add(1);
}

UploadSpool::~UploadSpool()
{
    ::close(m_fd);
    g_written.fetch_sub(m_written);
    g_claimed.fetch_sub(m_claimed);
    g_live.fetch_sub(1);
}

int UploadSpool::live()
{
    return g_live.load();
}

qint64 UploadSpool::opened()
{
    return g_opened.load();
}

void UploadSpool::setDirectory(const QByteArray &directory)
{
    std::lock_guard<std::mutex> guard(g_directoryLock);
    g_directory = directory;
}

bool UploadSpool::fail(int error) const
{
    m_error = common::bytetext::systemErrorText(error);
    return false;
}

bool UploadSpool::append(QByteArrayView bytes)
{
    while (!bytes.isEmpty()) {
        if (m_failed)
            return false;
        const qint64 n = std::min<qint64>(room(), bytes.size());
        std::memcpy(space(), bytes.data(), size_t(n));
        if (!commit(n))
            return false;
        bytes = bytes.sliced(n);
    }
    return !m_failed;
}

bool UploadSpool::commit(qint64 n)
{
    if (m_failed)
        return false;
    const qint64 k = std::clamp<qint64>(n, 0, BufferSize - m_fill);
    m_fill += k;
    m_size += k;
    // Half full goes out, so that room() stays at least half the buffer.
    return m_fill < BufferSize / 2 || flush();
}

bool UploadSpool::flush()
{
    qint64 done = 0;
    if (!m_failed && m_fill > 0 && !claimUpTo(m_size)) {
        m_failed = true;
        fail(ENOSPC);
    }
    while (!m_failed && done < m_fill) {
        const auto w = ::write(m_fd, m_buffer.get() + done, size_t(m_fill - done));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            m_failed = true;
            fail(w < 0 ? errno : ENOSPC);
        } else {
            done += w;
            m_written += w;
            g_written.fetch_add(w);
        }
    }
    m_fill = 0;
    return !m_failed;
}

qint64 UploadSpool::readAt(qint64 offset, char *out, qint64 n) const
{
    const qint64 r = sorvel::platform::ReadAt(m_fd, out, n, offset);
    if (r < 0)
        fail(errno);
    return r;
}

} // namespace sorvel::proxy
