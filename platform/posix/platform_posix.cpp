// The POSIX side of platform.h (Linux).

#include "platform.h"

#include "desktopentry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <pwd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <vector>

namespace sorvel::platform {

namespace {

QByteArray nativePath(const QString &path)
{
    return QFile::encodeName(path);
}

QString errnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

// ---------------------------------------------------------------------------------------
// Sockets

void StartSockets() {}

Accepted AcceptConnection(qintptr listener)
{
    const int fd = ::accept4(int(listener), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0)
        return {Accepted::Kind::Connection, fd};
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        return {Accepted::Kind::OutOfDescriptors, -1};
    return {}; // another acceptor took it, or the queue is empty
}

bool ListenerTakesSeveralWatchers()
{
    return true;
}

int RegisterTaker(qintptr, QObject *, std::function<void(qintptr)>)
{
    return -1; // not needed here: every acceptor watches the listener itself
}

void UnregisterTaker(int) {}

void CloseSocket(qintptr descriptor)
{
    ::close(int(descriptor));
}

void ShutdownWrite(qintptr descriptor)
{
    ::shutdown(int(descriptor), SHUT_WR);
}

#if defined(__GLIBC__)
namespace {

// glibc keeps the last few small blocks each thread freed, per size, in that thread's own
// cache, outside the arena's free lists, so no trim can give their pages back. After a burst
// they lie scattered over the whole arena, each holding a page of its own (measured: about
// 2 MiB per worker thread after 1,000 tunnels). This swaps them for blocks taken from one
// place: take every cached block out, fill the cache again with fresh blocks of the same
// sizes, and free the old ones into the arena, where the trim after it finds them. Only
// malloc and free are used, so with another cache size the worst case is no gain.
void RefillThreadCache()
{
    constexpr int PerSize = 7;      // glibc's default count per size
    constexpr int Sizes = 64;       // its default sizes: requests of 24 to 1032 bytes
    constexpr std::size_t Step = 16;
    static_assert(Sizes * Step + 8 == 1032);
    std::array<void *, PerSize * Sizes> old{};
    std::array<void *, PerSize * Sizes> fresh{};
    for (int i = 0; i < Sizes; ++i) // the cache's own blocks come out first
        for (int k = 0; k < PerSize; ++k)
            old[size_t(i * PerSize + k)] = std::malloc(size_t(i + 1) * Step + 8);
    ::malloc_trim(0); // the arena's free blocks merged, so the fresh ones come from few places
    for (int i = 0; i < Sizes; ++i)
        for (int k = 0; k < PerSize; ++k)
            fresh[size_t(i * PerSize + k)] = std::malloc(size_t(i + 1) * Step + 8);
    for (void *p : fresh) // into the emptied cache
        std::free(p);
    for (void *p : old) // the cache is full: into the arena
        std::free(p);
}

// malloc_trim gives back the free pages inside an arena's free blocks, but not those of a
// thread arena's top (the free space at its end): the arena keeps that until it passes the
// trim threshold, which glibc raises to twice the largest block it has handed out by mmap
// (4 MiB here once a 2 MiB buffer went). After a burst that top is pages that were written
// (measured: half a MiB in each worker's arena after 1,000 tunnels). Taken in pieces, with
// one more piece after them so that, freed, they form a free block of their own rather than
// top again, the trim reaches those pages; freeing the last piece then makes it all top
// again. The pieces are never written: taking them costs only their headers, which the trim
// gives back too.
void TrimWithTopTaken()
{
    // Below the smallest mmap threshold, so each comes from the arena: from its free blocks
    // of that size or more first (after a burst, most of the arena), then from the top.
    constexpr std::size_t Piece = 64 * 1024;
    constexpr int Pieces = 512; // 32 MiB
    std::vector<void *> pieces(Pieces);
    for (void *&p : pieces)
        p = std::malloc(Piece);
    void *last = std::malloc(Piece); // no free block of this size is left: from the top
    for (void *p : pieces)
        std::free(p);
    ::malloc_trim(0);
    std::free(last);
}

} // namespace
#endif

void ReturnFreeMemory()
{
#if defined(__GLIBC__)
    RefillThreadCache();
    TrimWithTopTaken();
#endif
}

void AdviseLargeBuffer(char *data, std::size_t size)
{
#if defined(MADV_HUGEPAGE)
    static const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
    if (end > begin)
        ::madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

int ListenBacklog()
{
    QFile f(QStringLiteral("/proc/sys/net/core/somaxconn"));
    if (f.open(QIODevice::ReadOnly)) {
        bool ok = false;
        const int n = f.readAll().trimmed().toInt(&ok);
        if (ok && n > 0)
            return n;
    }
    return SOMAXCONN;
}

qintptr OpenSocket(int family, int type, int protocol)
{
    return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

qint64 SendPieces(qintptr descriptor, std::span<const QByteArrayView> pieces)
{
    constexpr size_t MaxPieces = 16;
    iovec iov[MaxPieces];
    size_t count = 0;
    for (const QByteArrayView &p : pieces) {
        if (count == MaxPieces)
            break;
        if (!p.isEmpty())
            iov[count++] = iovec{const_cast<char *>(p.data()), size_t(p.size())};
    }
    if (count == 0)
        return 0;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    ssize_t n;
    do
        n = ::sendmsg(int(descriptor), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    // Full (EAGAIN) or failed: the socket's own write finds out which.
    return n > 0 ? qint64(n) : 0;
}

QByteArray SystemErrorText(int error)
{
    return QByteArray(std::strerror(error));
}

// ---------------------------------------------------------------------------------------
// Files

bool FlushToDisk(int fd)
{
    return ::fsync(fd) == 0;
}

bool TakeAccessOf(const QString &existing, int fd)
{
    const QFileInfo info(existing);
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return false;
    if (st.st_uid == info.ownerId() && st.st_gid == info.groupId())
        return true;
    return ::fchown(fd, info.ownerId(), info.groupId()) == 0;
}

bool MakeOwnerOnly(int fd)
{
    return ::fchmod(fd, 0600) == 0;
}

Replaced WriteOwnerOnlyReplacing(const QString &, QByteArrayView, QString &)
{
    return Replaced::NotHere; // QSaveFile with fchown and fchmod does it
}

int CreateNewFile(const QString &path, bool ownerOnly)
{
    const mode_t mode = ownerOnly ? 0600 : 0644;
    const int fd = ::open(nativePath(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0 && ::fchmod(fd, mode) != 0) {
        const int saved = errno;
        ::close(fd);
        ::unlink(nativePath(path).constData());
        errno = saved;
        return -1;
    }
    return fd;
}

int EntryExists(const QString &path)
{
    struct stat st {};
    if (::lstat(nativePath(path).constData(), &st) == 0)
        return 1;
    return errno == ENOENT ? 0 : -1;
}

bool RenameReplacing(const QString &from, const QString &to)
{
    return ::rename(nativePath(from).constData(), nativePath(to).constData()) == 0;
}

bool IsWritable(const QString &path)
{
    // access() asks the kernel: it knows about read-only mounts, which root's mode bits hide.
    return ::access(nativePath(path).constData(), W_OK) == 0;
}

bool MakePrivateFolder(const QString &path, QString &error)
{
    if (::mkdir(nativePath(path).constData(), 0700) != 0 && errno != EEXIST) {
        error = QStringLiteral("cannot make the folder %1: %2").arg(path, errnoText());
        return false;
    }
    return true;
}

bool CheckPrivateFolder(const QString &folder, QString &error)
{
    struct stat st{};
    if (::stat(nativePath(folder).constData(), &st) != 0) {
        error = QStringLiteral("cannot examine the folder %1: %2").arg(folder, errnoText());
        return false;
    }
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        error = QStringLiteral("the folder %1 belongs to another user").arg(folder);
        return false;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        error = QStringLiteral("the folder %1 can be written by other users").arg(folder);
        return false;
    }
    return true;
}

int OpenPrivateFile(const QString &path, QString &error)
{
    if (!CheckPrivateFolder(QFileInfo(path).absolutePath(), error))
        return -1;
    const int fd = ::open(nativePath(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        error = QStringLiteral("cannot open the key file %1: %2").arg(path, errnoText());
        return -1;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        error = QStringLiteral("the key file %1 is not a regular file").arg(path);
    else if (st.st_uid != ::geteuid())
        error = QStringLiteral("the key file %1 belongs to another user").arg(path);
    else if (st.st_mode & (S_IRWXG | S_IRWXO))
        error = QStringLiteral("the key file %1 can be read or written by other users (mode %2); it must be "
                               "0600")
                    .arg(path)
                    .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'));
    if (!error.isEmpty()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool CheckPrivateFile(const QString &path, QString &error)
{
    error.clear();
    const int fd = OpenPrivateFile(path, error);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

bool CheckUserFile(const QString &path, QString &error)
{
    struct stat st{};
    if (::stat(nativePath(path).constData(), &st) != 0)
        error = QStringLiteral("cannot examine the file %1: %2").arg(path, errnoText());
    else if (!S_ISREG(st.st_mode))
        error = QStringLiteral("%1 is not a regular file").arg(path);
    else if (st.st_uid != ::geteuid())
        error = QStringLiteral("the file %1 belongs to another user").arg(path);
    else if (st.st_mode & (S_IWGRP | S_IWOTH))
        error = QStringLiteral("the file %1 can be written by other users (mode %2)")
                    .arg(path)
                    .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'));
    else
        return true;
    return false;
}

qint64 ReadAt(int fd, char *out, qint64 n, qint64 offset)
{
    for (;;) {
        const ssize_t r = ::pread(fd, out, size_t(n), off_t(offset));
        if (r >= 0 || errno != EINTR)
            return r;
    }
}

namespace {

QByteArray spoolFolder(const QByteArray &directory)
{
    if (!directory.isEmpty())
        return directory;
    const char *env = std::getenv("TMPDIR");
    return env && *env ? QByteArray(env) : QByteArray("/tmp");
}

} // namespace

std::optional<SpaceOfFileSystem> SpoolSpace(const QByteArray &directory)
{
    struct statvfs st{};
    if (::statvfs(spoolFolder(directory).constData(), &st) != 0)
        return std::nullopt;
    const qint64 unit = qint64(st.f_frsize ? st.f_frsize : st.f_bsize);
    return SpaceOfFileSystem{qint64(st.f_blocks) * unit, qint64(st.f_bavail) * unit};
}

int OpenSpoolFile(const QByteArray &directory, bool anonymous)
{
    const QByteArray dir = spoolFolder(directory);
    int fd = -1;
#ifdef O_TMPFILE
    if (anonymous)
        fd = ::open(dir.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
#endif
    if (fd < 0) {
        // No unnamed files there (or not asked for): a named one, unlinked at once.
        QByteArray name = dir + "/sorvel-upload-XXXXXX";
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0) {
            ::unlink(name.constData());
            ::fchmod(fd, 0600);
        }
    }
    return fd;
}

// ---------------------------------------------------------------------------------------
// Places

QString ExecutableDir()
{
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath();
}

QString HomeFolder()
{
    const QString home = qEnvironmentVariable("HOME");
    if (!home.isEmpty())
        return home;
    const passwd *pw = ::getpwuid(::getuid());
    return pw ? QFile::decodeName(pw->pw_dir) : QString();
}

QString UserSettingsFolder()
{
    return QString();
}

// ---------------------------------------------------------------------------------------
// Encoding: the bytes of a settings file stay as they are.

std::optional<QByteArray> LegacyToUtf8(QByteArrayView)
{
    return std::nullopt;
}

std::optional<QByteArray> Utf8ToLegacy(QByteArrayView)
{
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Start at login: a desktop entry in $XDG_CONFIG_HOME/autostart that runs this program,
// which then sits in the notification area with its window hidden.

QString LoginStartLocation()
{
    return AutostartEntryPath(qEnvironmentVariable("XDG_CONFIG_HOME"), QDir::homePath());
}

bool LoginStartIsOn(const QString &location)
{
    return QFileInfo::exists(location);
}

bool SetLoginStart(bool on, const QString &location, const QString &program, QString &error)
{
    if (!on) {
        QFile file(location);
        if (file.exists() && !file.remove()) {
            error = QStringLiteral("%1: %2").arg(location, file.errorString());
            return false;
        }
        return true;
    }
    if (DesktopExecLine(program).isEmpty()) {
        error = QStringLiteral("%1: the program's path cannot be written as the Exec line of a desktop entry (it holds a "
                               "control character or bytes that are not text); no entry was written")
                    .arg(program);
        return false;
    }
    const QString dir = QFileInfo(location).path();
    if (!QDir().mkpath(dir)) {
        error = QStringLiteral("%1: cannot make the folder").arg(dir);
        return false;
    }
    QSaveFile file(location);
    if (!file.open(QIODevice::WriteOnly) || file.write(AutostartEntry(program)) < 0 || !file.commit()) {
        error = QStringLiteral("%1: %2").arg(location, file.errorString());
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// Logging and the console: Qt writes to standard error itself, and the handles are there.

void MirrorLogToStandardError() {}

bool DisplayMissing()
{
    return qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

void PrepareRuntimeFolder()
{
    if (!qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"))
        return;
    const passwd *pw = ::getpwuid(::getuid());
    if (!pw || !pw->pw_name)
        return;
    const QByteArray dir = QFile::encodeName(QDir::tempPath()) + "/runtime-" + pw->pw_name;
    if (::mkdir(dir.constData(), 0700) != 0 && errno != EEXIST)
        return;
    struct stat st = {};
    if (::lstat(dir.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()
        || (st.st_mode & 0777) != 0700)
        return;
    qputenv("XDG_RUNTIME_DIR", dir);
}

void PrepareConsoleOutput() {}

void SetBinaryStdio() {}

bool StdioIsWatchable()
{
    return true;
}

void SetStdioBlocking(int fd, bool blocking)
{
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

void IgnoreBrokenPipeSignal()
{
    std::signal(SIGPIPE, SIG_IGN);
}

void IgnoreFileSizeSignal()
{
    std::signal(SIGXFSZ, SIG_IGN);
}

} // namespace sorvel::platform
