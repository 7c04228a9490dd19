#pragma once
// What differs between the systems Sorvel runs on, behind one interface: sockets, file
// durability and access, the upload spool's file, the program's folders, the settings file's
// legacy encoding, start at login, the CA trust stores, the log mirror and the console.
// Each function has a POSIX side (posix/) and a Windows side (windows/); CMake builds one of
// them. Descriptors are C runtime file descriptors for files and the system's socket
// descriptors for sockets, as Qt hands them out. Error numbers are errno values on both
// sides (the Windows side maps its own codes to them).

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstddef>
#include <functional>
#include <optional>
#include <span>

class QObject;
class QTextStream;

namespace sorvel::platform {

// ---------------------------------------------------------------------------------------
// Sockets

// Starts the socket library (Winsock); nothing to do elsewhere. Safe to call more than once.
void StartSockets();

// What taking one connection from a listening socket gave.
struct Accepted
{
    enum class Kind { Connection, Nothing, OutOfDescriptors };
    Kind kind = Kind::Nothing;
    qintptr descriptor = -1; // Connection: the new socket, non-blocking
};
// Takes one queued connection without blocking. Nothing: none queued (or another taker was
// first); OutOfDescriptors: the process or the system has none left for it.
Accepted AcceptConnection(qintptr listener);

// Whether several acceptors may watch one listening descriptor with socket notifiers, each
// in its own thread. Not on Windows: Qt's notifier there (WSAAsyncSelect) keeps only the
// newest registration of a descriptor, so one thread takes the connections and hands them out.
bool ListenerTakesSeveralWatchers();

// Where ListenerTakesSeveralWatchers() is false: one thread takes every connection from a
// listening descriptor and hands each to the next of the registered takers in turn. Registers `take` (called in the thread of `context` with each new descriptor, which it
// owns from then on) for `listener`; the returned id unregisters it. The last one to go
// stops the thread before Unregister returns, so the listener may be closed right after.
int RegisterTaker(qintptr listener, QObject *context, std::function<void(qintptr)> take);
void UnregisterTaker(int id);

// Closes a socket descriptor that no Qt object owns.
void CloseSocket(qintptr descriptor);
// Ends the sending direction (the peer reads the end of the stream); reading goes on.
void ShutdownWrite(qintptr descriptor);
// A new socket for libcurl's connection, not inherited by child processes; -1 on failure.
qintptr OpenSocket(int family, int type, int protocol);
// Sends the pieces in order as one write, without blocking and without SIGPIPE; the bytes
// the system took, 0 when it takes none now or the send failed.
qint64 SendPieces(qintptr descriptor, std::span<const QByteArrayView> pieces);

// ---------------------------------------------------------------------------------------
// Memory

// Gives the memory the allocator holds free back to the system (glibc: malloc_trim), so that
// a burst of requests does not leave the process larger for good; nothing where the
// allocator does that itself.
void ReturnFreeMemory();

// Advice that a large buffer about to be filled may be backed by huge pages (Linux's
// transparent huge pages), which cuts its first-touch page faults; nothing where the system
// offers no such advice. Only the whole pages inside [data, data + size) are advised.
void AdviseLargeBuffer(char *data, std::size_t size);

// The length of a listening socket's queue of connections not yet accepted: the system's own
// limit where it can be read (Linux: net.core.somaxconn), else SOMAXCONN.
int ListenBacklog();

// The system's text for an error number: strerror's; on Windows Winsock's numbers (10000 and
// up, as libcurl reports a failed connection) in the system's own words, the C runtime's
// through strerror.
QByteArray SystemErrorText(int error);

// ---------------------------------------------------------------------------------------
// Files

// Pushes what was written to `fd` down to the disk (fsync, FlushFileBuffers).
bool FlushToDisk(int fd);
// Gives the open file `fd`, about to replace `existing`, what guards the old one: POSIX its
// user and group (only root may give a file away); Windows its access list (the owner stays
// the user, who made both). False when that cannot be done.
bool TakeAccessOf(const QString &existing, int fd);
// Makes the open file `fd` its owner's only: mode 0600; on Windows a protected access list
// (not inherited) that grants the user, SYSTEM and Administrators and nobody else.
bool MakeOwnerOnly(int fd);
// Writes `bytes` as the whole new content of `path`, atomically and owner-only from the
// start, where the system needs that done its own way: on Windows through a file beside it
// made with the owner-only access list (an access list set after creation is not kept
// everywhere: Wine drops it) and a rename over the old one. NotHere: not this way here
// (POSIX), or no file can be made beside it; the caller saves as elsewhere. Failed: with
// the reason; the old file is whole.
enum class Replaced { NotHere, Done, Failed };
Replaced WriteOwnerOnlyReplacing(const QString &path, QByteArrayView bytes, QString &error);
// Creates `path`, which must not exist yet, for writing: owner-only (as MakeOwnerOnly) or
// readable by everyone (0644; Windows: the folder's inherited access). A link at `path` is
// not followed. -1 with errno set (EEXIST: something is there).
int CreateNewFile(const QString &path, bool ownerOnly);
// Whether anything, a dangling link included, is at `path`: 1 yes, 0 no, -1 cannot tell
// (errno set).
int EntryExists(const QString &path);
// Renames `from` over `to`, replacing it in one step.
bool RenameReplacing(const QString &from, const QString &to);
// Whether the user may write `path` (a file or a folder), as the system decides (read-only
// mounts, access lists).
bool IsWritable(const QString &path);
// Makes `path` (its parent exists) as a folder for its owner only: mode 0700, or the
// owner-only access list. An existing folder is left as it is. False with the reason.
bool MakePrivateFolder(const QString &path, QString &error);

// The refusal rules of private files (the CA key, sorvel.ini). A private folder: owned by
// the user or the system (root; SYSTEM or Administrators), and nobody else may replace the
// files in it (POSIX: no write for group or others; Windows: nobody else holds full control,
// delete-child, or the right to change its access list or owner).
bool CheckPrivateFolder(const QString &folder, QString &error);
// Opens `path` for reading once the file itself, as opened, is a regular file owned by the
// user that nobody else may read or write (POSIX: no bits for group or others; Windows:
// the access list grants data access to nobody but the user, SYSTEM and Administrators,
// "Authenticated Users" and "Everyone" counting as others), in a private folder. -1 with
// the reason otherwise.
int OpenPrivateFile(const QString &path, QString &error);
// The same checks without keeping the file open.
bool CheckPrivateFile(const QString &path, QString &error);
// Whether `path` is a regular file owned by the user that nobody else may change (sorvel.ini,
// which others may read until its next save makes it owner-only). POSIX: no write bit for
// group or others. Windows: for now the rules of CheckPrivateFile, reading included. False
// with the reason, which names the file.
bool CheckUserFile(const QString &path, QString &error);

// Reads up to `n` bytes at `offset` without moving a file position shared with writes; -1
// with errno on failure.
qint64 ReadAt(int fd, char *out, qint64 n, qint64 offset);

// A new file for an upload body: never visible under a name that stays, for its owner only,
// not shared with any other opening, gone when the descriptor closes whatever happens to the
// program. POSIX: O_TMPFILE (unless `anonymous` is false) or a name unlinked at once, mode
// 0600, in `directory` (empty: $TMPDIR, else /tmp). Windows: a file in `directory` (empty:
// %TEMP%) opened with delete-on-close and no sharing, under the owner-only access list.
// -1 with errno set.
int OpenSpoolFile(const QByteArray &directory, bool anonymous);

// The size and the free space (for this user) of the file system that holds the spool's
// folder (`directory`; empty: as OpenSpoolFile chooses it). POSIX: statvfs; Windows:
// GetDiskFreeSpaceExW. Nothing when the system cannot say.
struct SpaceOfFileSystem
{
    qint64 total = 0;
    qint64 free = 0;
};
std::optional<SpaceOfFileSystem> SpoolSpace(const QByteArray &directory);

// ---------------------------------------------------------------------------------------
// Places

// The executable's folder, found without an application object.
QString ExecutableDir();
// The user's home folder.
QString HomeFolder();
// The user's own settings folder where the system names one: %APPDATA%\Sorvel on Windows.
// Empty on POSIX, where the XDG rule of the settings location applies.
QString UserSettingsFolder();

// ---------------------------------------------------------------------------------------
// The settings file's encoding

// A settings file that is not UTF-8 in the system's legacy code page (Windows: the ANSI
// code page, CP932 on Japanese Windows), as UTF-8. Nothing where the system has no such
// code page (POSIX: the bytes stay as they are) or the bytes are not valid in it.
std::optional<QByteArray> LegacyToUtf8(QByteArrayView bytes);
// UTF-8 text back into the legacy code page; nothing when a character has no exact form
// there (the caller then keeps UTF-8 rather than lose it).
std::optional<QByteArray> Utf8ToLegacy(QByteArrayView utf8);

// ---------------------------------------------------------------------------------------
// Start at login

// Where the entry lives: the desktop entry $XDG_CONFIG_HOME/autostart/sorvel.desktop on
// POSIX; on Windows the registry key
// HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run, whose value "Sorvel"
// holds the quoted program path.
QString LoginStartLocation();
bool LoginStartIsOn(const QString &location);
// Writes (on) or removes (off) the entry for `program`. False with a message when the system
// refuses; the entry is then as it was.
bool SetLoginStart(bool on, const QString &location, const QString &program, QString &error);

// ---------------------------------------------------------------------------------------
// Trust stores

// Run as root by sudo, becomes the invoking user (POSIX; see catrust.h). True elsewhere.
bool SwitchToSudoInvoker(QString &error);
// Whether the tools the trust stores need are there (POSIX: certutil); false with a message on
// `err`.
bool TrustStoresReady(QTextStream &err);
// Puts the CA certificate (PEM, the file at `certPath`, named CaName) into the user's trust
// stores; 0, or 1 with a message on `err`. POSIX: the NSS databases of Chromium and Firefox, through
// certutil. Windows: the user's Root store (Windows asks the user to confirm), found again by
// its SHA-1 thumbprint, and security.enterprise_roots.enabled in every Firefox profile's
// user.js.
int InstallTrust(const QString &certPath, const QByteArray &certPem, const QString &name, QTextStream &out,
                 QTextStream &err);
// Takes it out again. `certPem` may be empty when the CA's files are gone (Windows then has
// no thumbprint to look for). Firefox profiles lose only the setting that Sorvel added.
int RemoveTrust(const QByteArray &certPem, const QString &name, QTextStream &out, QTextStream &err);

// ---------------------------------------------------------------------------------------
// Logging and the console

// Makes every Qt log message also reach standard error as a line, when the system would not
// send it there (Windows sends it to the debugger). Nothing to do on POSIX.
void MirrorLogToStandardError();
// Whether no display is there for windows (POSIX: neither DISPLAY nor WAYLAND_DISPLAY is
// set); the program then serves headless. Never on Windows, whose desktop is always there.
bool DisplayMissing();
// Before the GUI starts: the per-user runtime folder Qt looks for ($XDG_RUNTIME_DIR) when
// the session did not set one: the folder Qt would fall back to (runtime-USER in the
// temporary folder, 0700, ours), so that a normal start prints no warning about it. A
// folder that is not ours or open to others is left alone (Qt then says so). Nothing to do
// on Windows.
void PrepareRuntimeFolder();
// Before a command prints its answer: makes stdout and stderr reach the user. A GUI program
// on Windows writes to inherited handles when they are valid, else to the console of the
// process that started it.
void PrepareConsoleOutput();
// Standard input and output carry bytes as they are (no CR LF translation).
void SetBinaryStdio();
// Whether standard input and output can be watched by socket notifiers (POSIX: yes, made
// non-blocking; Windows: no, they are read and written blocking).
bool StdioIsWatchable();
// Makes descriptor 0 or 1 blocking or not, where StdioIsWatchable().
void SetStdioBlocking(int fd, bool blocking);
// A peer that went away must not end the program (SIGPIPE). Nothing to do on Windows.
void IgnoreBrokenPipeSignal();
// A file past the size limit of the process must give an error, not end the program
// (SIGXFSZ). Nothing to do on Windows.
void IgnoreFileSizeSignal();

} // namespace sorvel::platform
