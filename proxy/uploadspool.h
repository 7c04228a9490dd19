#pragma once
// A POST body too large to hold in memory, kept in a private temporary file while it
// arrives and until its fetch has sent it: mode 0600 in $TMPDIR (or /tmp), without a name
// from the start (O_TMPFILE) or unlinked right after it is made, so nothing stays on disk
// whatever happens to the program (on Windows: a file in %TEMP% opened with delete-on-close
// and no sharing; see platform.h). Writes go through a small buffer; memory per upload
// stays the buffer's, whatever the body's size.

#include <QByteArray>
#include <QByteArrayView>
#include <memory>

namespace sorvel::proxy {

class UploadSpool
{
public:
    // Bytes gathered before they go to the file.
    static constexpr qint64 BufferSize = 128 * 1024;

    // A new, empty spool in `directory` (empty: $TMPDIR, else /tmp); null with `error` set
    // when no file can be made there. `anonymous` false skips O_TMPFILE (for tests of the
    // other way).
    static std::unique_ptr<UploadSpool> open(QByteArray &error, const QByteArray &directory = {},
                                             bool anonymous = true);
    ~UploadSpool();
    UploadSpool(const UploadSpool &) = delete;
    UploadSpool &operator=(const UploadSpool &) = delete;

    // Spools open now in the process, and spools ever opened: tests see by them that a body
    // went through one and that none is left behind.
    static int live();
    static qint64 opened();
    // Where spools are made when open() is given no directory (tests; empty: $TMPDIR or /tmp).
    static void setDirectory(const QByteArray &directory);

    // Claims room for a body of `total` bytes before any of it is written (a declared
    // length), so that later writes up to that size need nothing more; false, with error()
    // set and nothing more taken, when the spools of the process together would leave less
    // than the reserve free on their file system (see spoolcap.h). Bytes past what was
    // claimed are claimed as they go to the file.
    bool reserve(qint64 total);
    // Bytes all spools of the process hold or have claimed now (tests).
    static qint64 claimedInProcess();

    // Writing. Each returns false once a write to the file has failed; error() says why and
    // nothing more is taken.
    bool append(QByteArrayView bytes);
    // Room for up to room() bytes at the end, filled by the caller, who then says how many
    // it wrote with commit().
    qint64 room() const { return m_failed ? 0 : BufferSize - m_fill; }
    char *space() { return m_buffer.get() + m_fill; }
    bool commit(qint64 n);
    // Everything written reaches the file.
    bool flush();

    // Reading, once flushed: up to `n` bytes from `offset` to `out`; the bytes read, 0 at the
    // end, -1 on a read error (error() says why).
    qint64 readAt(qint64 offset, char *out, qint64 n) const;

    // Bytes written (buffered ones included).
    qint64 size() const { return m_size; }
    bool failed() const { return m_failed; }
    // Why the last write or read failed: the system's text and number.
    QByteArray error() const { return m_error; }
    int descriptor() const { return m_fd; }

private:
    explicit UploadSpool(int fd);
    bool fail(int error) const;
    bool claimUpTo(qint64 total);

    int m_fd = -1;
    std::unique_ptr<char[]> m_buffer;
    qint64 m_fill = 0;
    qint64 m_size = 0;
    bool m_failed = false;
    QByteArray m_directory;
    qint64 m_claimed = 0; // counted in the process's claim
    qint64 m_written = 0; // counted in the process's bytes on disk
    mutable QByteArray m_error;
};

} // namespace sorvel::proxy
