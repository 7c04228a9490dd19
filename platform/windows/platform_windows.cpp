// The Windows side of platform.h.

#include "platform.h"

#include "accessrules.h"
#include "winutil.h"

#include <QAtomicInteger>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace sorvel::platform {

namespace win {

// Qt paths use forward slashes; the wide Windows calls here get backslashes, which matters most
// where a caller appends its own suffix or compares the last character.
std::wstring nativePath(const QString &path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

// Lets the descriptor-style functions below report failure as POSIX code does, through errno.
// Several Windows codes fold into one value, for example a sharing violation and a denied access
// both become EACCES; a code not listed becomes EIO.
void setErrnoFrom(DWORD code)
{
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
        errno = ENOENT;
        break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        errno = EEXIST;
        break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
        errno = EACCES;
        break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        errno = ENOSPC;
        break;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        errno = ENOMEM;
        break;
    case ERROR_TOO_MANY_OPEN_FILES:
        errno = EMFILE;
        break;
    case ERROR_FILENAME_EXCED_RANGE:
        errno = ENAMETOOLONG;
        break;
    default:
        errno = EIO;
    }
}

QString errorText(DWORD code)
{
    wchar_t *text = nullptr;
    // The system allocates the buffer, hence the pointer passed as if it were text and the
    // LocalFree below. Inserts are ignored because there are no arguments to fill placeholders
    // with. On failure n is 0, the number itself becomes the text, and freeing the null pointer
    // does nothing.
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    QString result = n ? QString::fromWCharArray(text, int(n)).trimmed() : QStringLiteral("error %1").arg(code);
    LocalFree(text);
    return result;
}

// Returns the SID as its own bytes, or an empty vector on failure, which callers must test before
// using it as a PSID.
std::vector<BYTE> currentUserSid()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return {};
    DWORD size = 0;
    // This first call is expected to fail; it only stores the needed size.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    std::vector<BYTE> sid;
    if (size && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        // The SID pointer leads into `buffer`, so its bytes are copied out before the buffer goes.
        PSID s = reinterpret_cast<TOKEN_USER *>(buffer.data())->User.Sid;
        sid.assign(static_cast<BYTE *>(s), static_cast<BYTE *>(s) + GetLengthSid(s));
    }
    CloseHandle(token);
    return sid;
}

namespace {

// Starts with the largest size a SID can have and shrinks to the size the call reports, so the
// vector's length can be used directly in the size sum of the access list.
std::vector<BYTE> wellKnownSid(WELL_KNOWN_SID_TYPE type)
{
    DWORD size = SECURITY_MAX_SID_SIZE;
    std::vector<BYTE> sid(size);
    if (!CreateWellKnownSid(type, nullptr, sid.data(), &size))
        return {};
    sid.resize(size);
    return sid;
}

} // namespace

// Builds an access list that gives full access to the current user, the system and the
// administrators, and nobody else. Each failing step returns early, before m_valid is set. The
// attributes point to the descriptor and the descriptor to the list, all inside this object, so it
// must outlive every call that is given them.
OwnerOnlySecurity::OwnerOnlySecurity(bool inheritable)
{
    const std::vector<BYTE> sids[] = {currentUserSid(), wellKnownSid(WinLocalSystemSid),
                                      wellKnownSid(WinBuiltinAdministratorsSid)};
    DWORD size = sizeof(ACL);
    for (const auto &sid : sids) {
        if (sid.empty())
            return;
        // The ACE structure already contains the first DWORD of the SID, so that is subtracted
        // before the whole SID is added. A 28-byte user SID takes 12 - 4 + 28 = 36 bytes, the
        // 12-byte system SID 20 and the 16-byte administrators SID 24; with the 8-byte header the
        // list needs 88.
        size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + DWORD(sid.size());
    }
    m_acl.resize(size);
    if (!InitializeAcl(acl(), size, ACL_REVISION))
        return;
    // For a folder, files and subfolders created in it later receive the same entries.
    const DWORD flags = inheritable ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0;
    for (const auto &sid : sids)
        if (!AddAccessAllowedAceEx(acl(), ACL_REVISION, flags, FILE_ALL_ACCESS, PSID(sid.data())))
            return;
    // The protected flag keeps inheritable entries of the parent folder from being added to this
    // list.
    if (!InitializeSecurityDescriptor(&m_descriptor, SECURITY_DESCRIPTOR_REVISION)
        || !SetSecurityDescriptorDacl(&m_descriptor, TRUE, acl(), FALSE)
        || !SetSecurityDescriptorControl(&m_descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
        return;
    m_attributes.nLength = sizeof m_attributes;
    m_attributes.lpSecurityDescriptor = &m_descriptor;
    m_attributes.bInheritHandle = FALSE;
    m_valid = true;
}

} // namespace win

using namespace win;

namespace {

HANDLE handleOf(int fd)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

// A handle the C runtime takes over as a descriptor; the handle is closed when that fails.
int toDescriptor(HANDLE h, int flags)
{
    if (h == INVALID_HANDLE_VALUE) {
        setErrnoFrom(GetLastError());
        return -1;
    }
    // On success the descriptor owns the handle: _close ends both, and CloseHandle must not be
    // called on it as well. Binary mode keeps the runtime from translating line ends.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        errno = EMFILE;
    }
    return fd;
}

// The path of an open file, for the calls that want one.
std::wstring pathOf(HANDLE h)
{
    // 32768 characters is about the longest path Windows handles. When the buffer is too small the
    // call returns the size it needs, so a result at or above the buffer's size is a failure too.
    std::wstring path(32768, L'\0');
    const DWORD n = GetFinalPathNameByHandleW(h, path.data(), DWORD(path.size()), FILE_NAME_NORMALIZED);
    if (n == 0 || n >= path.size())
        return {};
    path.resize(n);
    return path;
}

// Sets the access list of an open file: on the handle, or through its path when the handle
// was not opened with the right to change it.
bool setFileDacl(HANDLE h, PACL acl, bool isProtected)
{
    // The protection state is always written together with the list, so the file either shuts out
    // its folder's inheritable entries or accepts them, as the caller asks.
    const SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION
        | (isProtected ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION);
    if (SetSecurityInfo(h, SE_FILE_OBJECT, what, nullptr, nullptr, acl, nullptr) == ERROR_SUCCESS)
        return true;
    std::wstring path = pathOf(h);
    return !path.empty()
        && SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT, what, nullptr, nullptr, acl, nullptr) == ERROR_SUCCESS;
}

// Who a SID is, for the refusal rules.
Trustee classify(PSID sid, const std::vector<BYTE> &user)
{
    // An empty `user`, from a failed lookup, must not reach EqualSid; the user's own entries then
    // fall through to Other, the stricter judgement.
    if (!user.empty() && EqualSid(sid, PSID(user.data())))
        return Trustee::User;
    if (IsWellKnownSid(sid, WinCreatorOwnerRightsSid)) // "OWNER RIGHTS": the owner, who must be the user
        return Trustee::User;
    if (IsWellKnownSid(sid, WinLocalSystemSid))
        return Trustee::System;
    if (IsWellKnownSid(sid, WinBuiltinAdministratorsSid))
        return Trustee::Administrators;
    return Trustee::Other;
}

// Gives "DOMAIN\name" when the account can be looked up, the bare name when it has no domain,
// otherwise the SID in its S-1-... form. The result is for messages only; decisions go by
// classify.
QString sidName(PSID sid)
{
    wchar_t name[256];
    wchar_t domain[256];
    DWORD nameSize = 256;
    DWORD domainSize = 256;
    SID_NAME_USE use;
    if (LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use)) {
        const QString n = QString::fromWCharArray(name, int(nameSize));
        return domainSize ? QString::fromWCharArray(domain, int(domainSize)) + QLatin1Char('\\') + n : n;
    }
    wchar_t *text = nullptr;
    QString result = QStringLiteral("an unknown account");
    if (ConvertSidToStringSidW(sid, &text)) {
        result = QString::fromWCharArray(text);
        LocalFree(text);
    }
    return result;
}

// The owner and access list of an open file or folder (opened with READ_CONTROL).
bool readAccess(HANDLE h, AccessList &list, QString &error, const QString &path)
{
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD rc = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                     nullptr, &dacl, nullptr, &sd);
    if (rc != ERROR_SUCCESS) {
        error = QStringLiteral("cannot read the access list of %1: %2").arg(path, errorText(rc));
        return false;
    }
    const std::vector<BYTE> user = currentUserSid();
    list.owner = owner ? classify(owner, user) : Trustee::Other;
    list.ownerName = owner ? sidName(owner) : QStringLiteral("nobody");
    // A null list is not an empty one: Windows grants everyone full access without a list, and
    // nobody any with an empty one. The flag keeps the two apart, since both leave `entries`
    // empty.
    list.hasList = dacl != nullptr;
    list.entries.clear();
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void *ace = nullptr;
        if (!GetAce(dacl, i, &ace))
            continue;
        const auto *header = static_cast<ACE_HEADER *>(ace);
        AccessEntry e;
        // An inherit-only entry does not apply to the object itself, only to what is created
        // inside it, so the rules need to know.
        e.inheritOnly = header->AceFlags & INHERIT_ONLY_ACE;
        if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE) {
            // Both have the same layout: the mask, then the SID.
            const auto *allowed = static_cast<ACCESS_ALLOWED_ACE *>(ace);
            PSID sid = PSID(&allowed->SidStart);
            e.allows = header->AceType == ACCESS_ALLOWED_ACE_TYPE;
            e.mask = allowed->Mask;
            e.who = classify(sid, user);
            e.name = sidName(sid);
        } else {
            // Object and callback entries: judged as if they granted everything to another.
            e.allows = true;
            e.mask = rights::GenericAll;
            e.who = Trustee::Other;
            e.name = QStringLiteral("an entry of type %1").arg(header->AceType);
        }
        list.entries.push_back(std::move(e));
    }
    // The owner and the list both point into this one block, so it is freed only after the loop
    // has copied all it needs.
    LocalFree(sd);
    return true;
}

} // namespace

// ---------------------------------------------------------------------------------------
// Sockets

void StartSockets()
{
    // Winsock needs one start before any socket call; the once flag makes repeated and
    // simultaneous calls harmless.
    static std::once_flag started;
    std::call_once(started, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
}

// Tells three outcomes apart: a connection, a shortage of descriptors or buffers, which is worth a
// pause, and everything else, including no connection waiting.
Accepted AcceptConnection(qintptr listener)
{
    const SOCKET s = ::accept(SOCKET(listener), nullptr, nullptr);
    if (s == INVALID_SOCKET) {
        const int e = WSAGetLastError();
        if (e == WSAEMFILE || e == WSAENOBUFS)
            return {Accepted::Kind::OutOfDescriptors, -1};
        return {};
    }
    u_long nonBlocking = 1;
    // The caller gets a non-blocking socket that child processes do not inherit; an inherited copy
    // would keep the connection open after this process closed its own.
    ioctlsocket(s, FIONBIO, &nonBlocking);
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    return {Accepted::Kind::Connection, qintptr(s)};
}

// Connections are shared out by one dispatchLoop thread per listener instead, which passes each to
// a registered taker.
bool ListenerTakesSeveralWatchers()
{
    return false;
}

namespace {

// A connection on its way to a taker: closed if the queued call never runs (its taker
// went away meanwhile).
struct PendingSocket
{
    qintptr fd;
    explicit PendingSocket(qintptr d) : fd(d) {}
    ~PendingSocket()
    {
        if (fd >= 0)
            closesocket(SOCKET(fd));
    }
    // Gives the socket away: fd becomes -1, so the destructor no longer closes it.
    qintptr release() { return std::exchange(fd, -1); }
};

struct Taker
{
    int id;
    QObject *context;
    std::function<void(qintptr)> take;
};

// One listener's takers and the thread that accepts for them. `takers` and `next` are guarded by
// g_dispatchLock; `stop` is atomic because the loop reads it without the lock.
struct Dispatch
{
    std::vector<Taker> takers;
    size_t next = 0;
    std::atomic<bool> stop{false};
    std::thread thread;
};

std::mutex g_dispatchLock;
std::map<qintptr, std::unique_ptr<Dispatch>> g_dispatch;
int g_nextTaker = 0;

// Hands one connection to the next taker in turn; closes it when none is left.
void handOut(qintptr listener, qintptr fd)
{
    // Declared before the guard, so if this function still holds the last reference, the socket is
    // closed after the lock is released. It is shared because std::function needs a copyable
    // callable and a unique owner would not be one.
    auto pending = std::make_shared<PendingSocket>(fd);
    std::lock_guard<std::mutex> guard(g_dispatchLock);
    const auto it = g_dispatch.find(listener);
    if (it == g_dispatch.end() || it->second->takers.empty())
        return;
    Dispatch &d = *it->second;
    // Takes turns: with three takers and `next` at 5, index 2 is chosen and the following
    // connection goes to index 0. The modulo is taken afresh each time, so takers may come and go
    // without `next` being corrected.
    const Taker &t = d.takers[d.next++ % d.takers.size()];
    // Under the lock: a taker unregisters (under it) before its context goes away.
    QMetaObject::invokeMethod(
        t.context, [take = t.take, pending] { take(pending->release()); }, Qt::QueuedConnection);
}

// Runs in the listener's own thread. The raw pointer stays good because UnregisterTaker joins this
// thread before it destroys the Dispatch.
void dispatchLoop(qintptr listener, Dispatch *d)
{
    while (!d->stop.load()) {
        fd_set ready;
        FD_ZERO(&ready);
        FD_SET(SOCKET(listener), &ready);
        timeval wait{0, 100 * 1000}; // how soon a stop is seen
        if (::select(0, &ready, nullptr, nullptr, &wait) <= 0)
            continue;
        // Empties the queue of waiting connections before going back to select. This relies on a
        // non-blocking listener: a blocking accept would hold the thread here, where `stop` is not
        // looked at.
        for (;;) {
            const Accepted a = AcceptConnection(listener);
            if (a.kind == Accepted::Kind::OutOfDescriptors)
                Sleep(100); // the connection stays queued until a descriptor is free again
            if (a.kind != Accepted::Kind::Connection)
                break;
            handOut(listener, a.descriptor);
        }
    }
}

} // namespace

// The first taker of a listener creates its Dispatch and starts the thread; later ones only join
// the list. The thread may accept at once, but handOut waits for the lock held here, so it finds
// the taker already entered. Ids start at 1.
int RegisterTaker(qintptr listener, QObject *context, std::function<void(qintptr)> take)
{
    std::lock_guard<std::mutex> guard(g_dispatchLock);
    std::unique_ptr<Dispatch> &d = g_dispatch[listener];
    const bool start = !d;
    if (start)
        d = std::make_unique<Dispatch>();
    const int id = ++g_nextTaker;
    d->takers.push_back({id, context, std::move(take)});
    if (start)
        d->thread = std::thread(dispatchLoop, listener, d.get());
    return id;
}

// A negative id means nothing was registered, and an unknown one changes nothing. Removing the
// last taker of a listener also ends its thread, and the call then waits for that.
void UnregisterTaker(int id)
{
    if (id < 0)
        return;
    std::unique_ptr<Dispatch> done;
    {
        std::lock_guard<std::mutex> guard(g_dispatchLock);
        for (auto it = g_dispatch.begin(); it != g_dispatch.end(); ++it) {
            auto &takers = it->second->takers;
            const auto t = std::find_if(takers.begin(), takers.end(), [id](const Taker &k) { return k.id == id; });
            if (t == takers.end())
                continue;
            takers.erase(t);
            if (takers.empty()) {
                done = std::move(it->second);
                g_dispatch.erase(it);
            }
            break;
        }
    }
    if (done) {
        // Joined outside the lock, because the thread may be waiting for that same lock in handOut
        // and the two would block each other for good. A connection accepted in this gap finds no
        // entry for the listener and is closed. The loop normally notices the stop within its 100
        // ms wait.
        done->stop.store(true);
        done->thread.join();
    }
}

void CloseSocket(qintptr descriptor)
{
    closesocket(SOCKET(descriptor));
}

// Ends only the sending direction: the peer sees the end of the data, while what it still sends
// can be read. The descriptor stays open and still needs CloseSocket.
void ShutdownWrite(qintptr descriptor)
{
    ::shutdown(SOCKET(descriptor), SD_SEND);
}

void ReturnFreeMemory()
{
    // The process heap gives back free pages by itself; a compaction merges what is left.
    HeapCompact(GetProcessHeap(), 0);
}

void AdviseLargeBuffer(char *, std::size_t)
{
    // Large pages on Windows need a privilege ordinary users lack; nothing to advise.
}

int ListenBacklog()
{
    return SOMAXCONN;
}

qintptr OpenSocket(int family, int type, int protocol)
{
    StartSockets();
    // Overlapped is what plain socket() would set too; the second flag makes the socket
    // non-inheritable from its creation, with no moment in between for a child process to catch
    // it.
    const SOCKET s = WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    return s == INVALID_SOCKET ? qintptr(-1) : qintptr(s);
}

// Sends up to 16 non-empty pieces in one call and returns the bytes taken, which may end in the
// middle of a piece. The caller must continue from that count, also when there were more pieces
// than fit. The result is 0 when nothing was sent, whatever the reason.
qint64 SendPieces(qintptr descriptor, std::span<const QByteArrayView> pieces)
{
    constexpr size_t MaxPieces = 16;
    WSABUF bufs[MaxPieces];
    DWORD count = 0;
    for (const QByteArrayView &p : pieces) {
        if (count == MaxPieces)
            break;
        if (!p.isEmpty())
            bufs[count++] = WSABUF{ULONG(p.size()), const_cast<char *>(p.data())};
    }
    if (count == 0)
        return 0;
    DWORD sent = 0;
    // The socket is non-blocking (Qt made it so): a full buffer gives WSAEWOULDBLOCK.
    if (WSASend(SOCKET(descriptor), bufs, count, &sent, 0, nullptr, nullptr) != 0)
        return 0;
    return qint64(sent);
}

QByteArray SystemErrorText(int error)
{
    // Winsock codes begin at WSABASEERR, 10000, and are unknown to strerror: 10061 is looked up as
    // a system message, while a small errno value such as 2 goes to the C library.
    if (error >= WSABASEERR) {
        // Without the system's closing full stop, as the C library words its texts.
        QString text = errorText(DWORD(error));
        if (text.endsWith(QLatin1Char('.')))
            text.chop(1);
        return text.toUtf8();
    }
    return QByteArray(std::strerror(error));
}

// ---------------------------------------------------------------------------------------
// Files

bool FlushToDisk(int fd)
{
    return FlushFileBuffers(handleOf(fd)) != 0;
}

// Copies only the access list, not the owner, from `existing` to the open file, along with whether
// that list was protected from inheritance. Without the second part a private file's replacement
// could pick up its folder's entries.
bool TakeAccessOf(const QString &existing, int fd)
{
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    std::wstring path = nativePath(existing);
    if (GetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &sd)
        != ERROR_SUCCESS)
        return false;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(sd, &control, &revision);
    const bool ok = setFileDacl(handleOf(fd), dacl, control & SE_DACL_PROTECTED);
    LocalFree(sd);
    return ok;
}

bool MakeOwnerOnly(int fd)
{
    OwnerOnlySecurity security;
    return security.valid() && setFileDacl(handleOf(fd), security.acl(), true);
}

// Writes a new file beside the target and renames it over the old one, so readers see either the
// old content or the complete new one. NotHere means no temporary file could be made: nothing has
// changed and `error` is not set. Once it exists, the result is Done or Failed, and Failed comes
// with a text.
Replaced WriteOwnerOnlyReplacing(const QString &path, QByteArrayView bytes, QString &error)
{
    OwnerOnlySecurity security;
    if (!security.valid())
        return Replaced::NotHere;
    static std::atomic<unsigned> counter{0};
    const std::wstring target = nativePath(path);
    // The process id separates programs and the counter separates calls, giving for example
    // "key.pem.sorvel-4120-0.tmp". Being in the target's folder keeps the rename on one volume.
    const std::wstring temp = target + L".sorvel-" + std::to_wstring(GetCurrentProcessId()) + L"-"
        + std::to_wstring(counter.fetch_add(1)) + L".tmp";
    const HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, security.attributes(), CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return Replaced::NotHere;
    qint64 done = 0;
    bool ok = true;
    while (ok && done < bytes.size()) {
        DWORD written = 0;
        // Writes at most 1 MiB at a time, so the length fits a DWORD: 2.5 MiB takes three
        // full-length writes. A write of no bytes counts as failure, or the loop would never end.
        ok = WriteFile(h, bytes.data() + done, DWORD(std::min<qint64>(bytes.size() - done, 1 << 20)), &written, nullptr)
            && written > 0;
        done += written;
    }
    // Flushed before the rename, so that the new name does not come to stand for data that never
    // reached the disk.
    ok = ok && FlushFileBuffers(h);
    // Kept now because CloseHandle and DeleteFileW may overwrite the last error. The handle must
    // be closed before the rename, since it was opened without sharing.
    DWORD failure = ok ? 0 : GetLastError();
    CloseHandle(h);
    if (ok && !MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        ok = false;
        failure = GetLastError();
    }
    if (!ok) {
        DeleteFileW(temp.c_str());
        error = errorText(failure);
        return Replaced::Failed;
    }
    return Replaced::Done;
}

// Returns a write-only descriptor, or -1 with errno set. Others may read the file while it is open
// but not write it. Without `ownerOnly` the file gets the default access list, normally inherited
// from its folder.
int CreateNewFile(const QString &path, bool ownerOnly)
{
    OwnerOnlySecurity security;
    if (ownerOnly && !security.valid()) {
        errno = EACCES;
        return -1;
    }
    // CREATE_NEW fails on anything there, a link included: nothing is followed.
    const HANDLE h = CreateFileW(nativePath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                 ownerOnly ? security.attributes() : nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    return toDescriptor(h, _O_WRONLY);
}

// 1 when something is there, 0 when it or a folder on the way is missing, and -1 with errno set
// when that cannot be told, for example on a denied access.
int EntryExists(const QString &path)
{
    if (GetFileAttributesW(nativePath(path).c_str()) != INVALID_FILE_ATTRIBUTES)
        return 1;
    const DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND)
        return 0;
    setErrnoFrom(e);
    return -1;
}

bool RenameReplacing(const QString &from, const QString &to)
{
    if (MoveFileExW(nativePath(from).c_str(), nativePath(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    setErrnoFrom(GetLastError());
    return false;
}

// Tests by really opening: the read-only attribute alone would not show what the access list
// refuses. An existing file is opened for writing but not changed.
bool IsWritable(const QString &path)
{
    const std::wstring native = nativePath(path);
    const DWORD attributes = GetFileAttributesW(native.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return false;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        const HANDLE h = CreateFileW(native.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            return GetLastError() == ERROR_SHARING_VIOLATION; // open elsewhere, but writable
        CloseHandle(h);
        return true;
    }
    // A folder's access list decides, which its attributes do not show: a file that goes
    // when it is closed tells.
    static std::atomic<int> counter{0};
    // The process id and counter keep simultaneous probes from meeting; with CREATE_NEW a clash
    // would look like a folder that cannot be written.
    const std::wstring probe = native + L"\\.sorvel-probe-" + std::to_wstring(GetCurrentProcessId()) + L"-"
        + std::to_wstring(counter.fetch_add(1));
    const HANDLE h = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(h);
    return true;
}

// An entry that already exists counts as success and keeps its own access list, which is for
// CheckPrivateFolder to judge.
bool MakePrivateFolder(const QString &path, QString &error)
{
    OwnerOnlySecurity security(true);
    if (CreateDirectoryW(nativePath(path).c_str(), security.attributes()) || GetLastError() == ERROR_ALREADY_EXISTS)
        return true;
    error = QStringLiteral("cannot make the folder %1: %2").arg(path, errorText(GetLastError()));
    return false;
}

bool CheckPrivateFolder(const QString &folder, QString &error)
{
    // READ_CONTROL is enough to read the owner and list. Windows opens a folder through
    // CreateFileW only with the backup flag.
    const HANDLE h = CreateFileW(nativePath(folder).c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = QStringLiteral("cannot examine the folder %1: %2").arg(folder, errorText(GetLastError()));
        return false;
    }
    AccessList list;
    const bool read = readAccess(h, list, error, folder);
    CloseHandle(h);
    if (!read)
        return false;
    // An empty text from the rules means the folder is accepted; anything else is the reason for
    // the refusal.
    error = JudgePrivateFolder(list, folder);
    return error.isEmpty();
}

// Checks the folder first, then opens the file and judges it through that same handle, so the file
// examined is the one later read even if the path is changed meanwhile. The caller owns the
// returned descriptor; -1 comes with `error` set, except when only the conversion to a descriptor
// fails, which sets errno.
int OpenPrivateFile(const QString &path, QString &error)
{
    if (!CheckPrivateFolder(QFileInfo(path).absolutePath(), error))
        return -1;
    // A link is opened as itself, and then refused as not a regular file.
    const HANDLE h = CreateFileW(nativePath(path).c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = QStringLiteral("cannot open the key file %1: %2").arg(path, errorText(GetLastError()));
        return -1;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    AccessList list;
    if (!GetFileInformationByHandle(h, &info)
        || (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)))
        error = QStringLiteral("the key file %1 is not a regular file").arg(path);
    else if (readAccess(h, list, error, path))
        error = JudgePrivateFile(list, path);
    // A successful CheckPrivateFolder leaves `error` empty, so a text here can only come from the
    // checks just made.
    if (!error.isEmpty()) {
        CloseHandle(h);
        return -1;
    }
    return toDescriptor(h, _O_RDONLY);
}

bool CheckPrivateFile(const QString &path, QString &error)
{
    error.clear();
    const int fd = OpenPrivateFile(path, error);
    if (fd < 0)
        return false;
    _close(fd);
    return true;
}

// Until the access-list rules tell reading from changing for this file, the stricter rules
// of the private files apply.
bool CheckUserFile(const QString &path, QString &error)
{
    return CheckPrivateFile(path, error);
}

// Returns the bytes read, 0 at the end of the file, or -1 with errno set. One call reads at most 1
// GiB, so a short result does not by itself mean the end.
qint64 ReadAt(int fd, char *out, qint64 n, qint64 offset)
{
    const HANDLE h = handleOf(fd);
    // A read at an offset moves the position of a synchronous handle: the writes at the end
    // must not notice.
    LARGE_INTEGER here{};
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(h, zero, &here, FILE_CURRENT)) {
        setErrnoFrom(GetLastError());
        return -1;
    }
    OVERLAPPED at{};
    // The offset travels in two halves: 5 GiB is 0x140000000, which gives 0x40000000 in Offset and
    // 1 in OffsetHigh.
    at.Offset = DWORD(quint64(offset) & 0xffffffffu);
    at.OffsetHigh = DWORD(quint64(offset) >> 32);
    DWORD got = 0;
    const BOOL ok = ReadFile(h, out, DWORD(std::min<qint64>(n, 1 << 30)), &got, &at);
    // Saved before the position is restored, because that call may replace the last error.
    const DWORD e = GetLastError();
    SetFilePointerEx(h, here, nullptr, FILE_BEGIN);
    if (!ok && e != ERROR_HANDLE_EOF) {
        setErrnoFrom(e);
        return -1;
    }
    return ok ? qint64(got) : 0;
}

namespace {

// The spool's folder (empty: %TEMP%), or nothing with errno set.
std::optional<std::wstring> spoolFolder(const QByteArray &directory)
{
    if (!directory.isEmpty())
        return nativePath(QFile::decodeName(directory));
    wchar_t temp[MAX_PATH + 2];
    // On success n leaves out the final null; when the buffer is too small it is the needed size
    // instead, which the upper limit catches.
    const DWORD n = GetTempPathW(MAX_PATH + 2, temp);
    if (n == 0 || n > MAX_PATH + 1) {
        setErrnoFrom(GetLastError());
        return std::nullopt;
    }
    return std::wstring(temp, n);
}

} // namespace

std::optional<SpaceOfFileSystem> SpoolSpace(const QByteArray &directory)
{
    const std::optional<std::wstring> dir = spoolFolder(directory);
    ULARGE_INTEGER available{}, total{}, totalFree{};
    if (!dir || !GetDiskFreeSpaceExW(dir->c_str(), &available, &total, &totalFree))
        return std::nullopt;
    // The second number is what this user may still use, which a quota can make smaller than the
    // free space of the whole volume.
    return SpaceOfFileSystem{qint64(total.QuadPart), qint64(available.QuadPart)};
}

int OpenSpoolFile(const QByteArray &directory, bool)
{
    const std::optional<std::wstring> folder = spoolFolder(directory);
    if (!folder)
        return -1;
    std::wstring dir = *folder;
    // A configured "D:\spool" needs the separator, while the system's temporary path already ends
    // in one.
    if (!dir.empty() && dir.back() != L'\\')
        dir += L'\\';
    OwnerOnlySecurity security;
    static std::atomic<unsigned> counter{0};
    // Only a name already taken leads to another try, with a new counter value. Other failures go
    // through toDescriptor, which turns the last error into errno and returns -1.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::wstring name = dir + L"sorvel-upload-" + std::to_wstring(GetCurrentProcessId()) + L"-"
            + std::to_wstring(counter.fetch_add(1)) + L"-" + std::to_wstring(GetTickCount64()) + L".tmp";
        // No sharing: nothing else opens it while it lives; it goes with its last handle.
        const HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, security.attributes(), CREATE_NEW,
                                     FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS)
            continue;
        return toDescriptor(h, _O_RDWR);
    }
    errno = EEXIST;
    return -1;
}

// ---------------------------------------------------------------------------------------
// Places

QString ExecutableDir()
{
    std::wstring path(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
    path.resize(n);
    return QFileInfo(QDir::fromNativeSeparators(QString::fromStdWString(path))).absolutePath();
}

// USERPROFILE comes first, so setting that variable moves the folder; Qt's own answer is used only
// when it is empty.
QString HomeFolder()
{
    const QString profile = qEnvironmentVariable("USERPROFILE");
    return profile.isEmpty() ? QDir::homePath() : QDir::fromNativeSeparators(profile);
}

QString UserSettingsFolder()
{
    QString appData;
    wchar_t *path = nullptr;
    if (SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &path) == S_OK)
        appData = QString::fromWCharArray(path);
    // The path must be freed whether or not the call succeeded; freeing null does nothing. An
    // empty appData then falls back to APPDATA and last to the usual place under the home folder.
    CoTaskMemFree(path);
    if (appData.isEmpty())
        appData = qEnvironmentVariable("APPDATA");
    if (appData.isEmpty())
        appData = HomeFolder() + QStringLiteral("/AppData/Roaming");
    return QDir::fromNativeSeparators(appData) + QStringLiteral("/Sorvel");
}

// ---------------------------------------------------------------------------------------
// Encoding: the ANSI code page

std::optional<QByteArray> LegacyToUtf8(QByteArrayView bytes)
{
    // Nothing is returned for empty input, for a code page that is already UTF-8, and below for
    // bytes invalid in the code page, so a result always means a real conversion.
    if (bytes.isEmpty() || GetACP() == CP_UTF8)
        return std::nullopt;
    // The first call only counts the wide characters and, through the flag, rejects invalid bytes;
    // the second one fills a buffer of that size.
    const int n = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes.data(), int(bytes.size()), nullptr, 0);
    if (n <= 0)
        return std::nullopt;
    std::wstring wide(size_t(n), L'\0');
    MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes.data(), int(bytes.size()), wide.data(), n);
    return QString::fromStdWString(wide).toUtf8();
}

std::optional<QByteArray> Utf8ToLegacy(QByteArrayView utf8)
{
    if (GetACP() == CP_UTF8)
        return std::nullopt;
    // Answered here because LegacyToUtf8 gives nothing for empty bytes, so the check by reading
    // back would refuse an empty text.
    if (utf8.isEmpty())
        return QByteArray();
    const std::wstring wide = QString::fromUtf8(utf8).toStdWString();
    BOOL lost = FALSE;
    // Best-fit is off, so a character the code page lacks sets `lost` instead of turning into a
    // similar one. In code page 1252 "é" (C3 A9) becomes E9 and reads back as C3 A9, while a
    // Chinese character is refused.
    const int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), int(wide.size()), nullptr, 0, nullptr, &lost);
    if (n <= 0 || lost)
        return std::nullopt;
    QByteArray out(n, Qt::Uninitialized);
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), int(wide.size()), out.data(), n, nullptr, &lost);
    // Only an exact form counts: read back, it must give the same text.
    const std::optional<QByteArray> back = LegacyToUtf8(out);
    if (lost || !back || *back != utf8)
        return std::nullopt;
    return out;
}

// ---------------------------------------------------------------------------------------
// Start at login: HKCU\Software\Microsoft\Windows\CurrentVersion\Run, value "Sorvel"

namespace {

const wchar_t RunValueName[] = L"Sorvel";
const QString CurrentUserPrefix = QStringLiteral("HKEY_CURRENT_USER\\");

// The key under HKEY_CURRENT_USER that `location` names.
std::wstring runSubkey(const QString &location)
{
    QString key = QDir::toNativeSeparators(location);
    // The registry calls take HKEY_CURRENT_USER as a separate argument, so the prefix must go:
    // "HKEY_CURRENT_USER\Software\X" becomes "Software\X". A location without the prefix is used
    // as it is.
    if (key.startsWith(CurrentUserPrefix, Qt::CaseInsensitive))
        key = key.mid(CurrentUserPrefix.size());
    return key.toStdWString();
}

} // namespace

QString LoginStartLocation()
{
    return CurrentUserPrefix + QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Run");
}

bool LoginStartIsOn(const QString &location)
{
    // Asks only whether a text value is there; its content is not fetched, so an entry naming
    // another program also counts as on.
    return RegGetValueW(HKEY_CURRENT_USER, runSubkey(location).c_str(), RunValueName, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND,
                        nullptr, nullptr, nullptr)
        == ERROR_SUCCESS;
}

bool SetLoginStart(bool on, const QString &location, const QString &program, QString &error)
{
    const std::wstring subkey = runSubkey(location);
    HKEY key = nullptr;
    LSTATUS rc = on ? RegCreateKeyExW(HKEY_CURRENT_USER, subkey.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr)
                    : RegOpenKeyExW(HKEY_CURRENT_USER, subkey.c_str(), 0, KEY_SET_VALUE, &key);
    // Switching off what was never on is success, for a missing key here and for a missing value
    // below. Only switching on creates the key.
    if (!on && rc == ERROR_FILE_NOT_FOUND)
        return true;
    if (rc == ERROR_SUCCESS) {
        if (on) {
            // Quoted so that a path with spaces, as under "Program Files", is read as one program
            // name.
            const std::wstring value = L"\"" + nativePath(program) + L"\"";
            // The size is in bytes and includes the final null: "C:\a.exe" with its quotes is 10
            // characters, so 11 times 2 gives 22.
            rc = RegSetValueExW(key, RunValueName, 0, REG_SZ, reinterpret_cast<const BYTE *>(value.c_str()),
                                DWORD((value.size() + 1) * sizeof(wchar_t)));
        } else {
            rc = RegDeleteValueW(key, RunValueName);
            if (rc == ERROR_FILE_NOT_FOUND)
                rc = ERROR_SUCCESS;
        }
        RegCloseKey(key);
    }
    if (rc != ERROR_SUCCESS) {
        error = QStringLiteral("%1\\Sorvel: %2").arg(location, errorText(DWORD(rc)));
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// Logging and the console

namespace {

// A program without a console may have a null or stale standard handle; the file type check finds
// the stale ones.
bool validHandle(DWORD which)
{
    const HANDLE h = GetStdHandle(which);
    return h && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN;
}

QtMessageHandler g_previousHandler = nullptr;

// Qt sends messages to the debugger unless standard error is a console: each also goes to
// standard error here, as it does on Linux, whatever that is (a pipe, a file, Wine's).
void mirrorMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const QByteArray line = qFormatLogMessage(type, context, message).toUtf8() + '\n';
    const HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
    if (h && h != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        WriteFile(h, line.constData(), DWORD(line.size()), &written, nullptr);
    }
    // Installing this handler replaces Qt's own output, so the debugger has to be served here as
    // well.
    OutputDebugStringW(reinterpret_cast<const wchar_t *>(QString::fromUtf8(line).utf16()));
}

} // namespace

void MirrorLogToStandardError()
{
    g_previousHandler = qInstallMessageHandler(mirrorMessage);
}

bool DisplayMissing()
{
    return false;
}

void PrepareRuntimeFolder() {}

void PrepareConsoleOutput()
{
    const bool out = validHandle(STD_OUTPUT_HANDLE);
    const bool err = validHandle(STD_ERROR_HANDLE);
    if (out && err)
        return;
    // Started from a console without redirection: write into that console.
    if (!AttachConsole(ATTACH_PARENT_PROCESS))
        return;
    // Only the missing stream is reopened on the console, so one that was redirected to a file or
    // pipe keeps its target.
    if (!out)
        std::freopen("CONOUT$", "w", stdout);
    if (!err)
        std::freopen("CONOUT$", "w", stderr);
}

// In text mode the C runtime changes line ends and takes Ctrl+Z in the input as its end, which
// would damage binary data.
void SetBinaryStdio()
{
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
}

bool StdioIsWatchable()
{
    return false;
}

void SetStdioBlocking(int, bool) {}

// Windows has no SIGPIPE: writing to a broken pipe just fails with an error, so there is nothing
// to ignore.
void IgnoreBrokenPipeSignal() {}

void IgnoreFileSizeSignal() {}

} // namespace sorvel::platform
