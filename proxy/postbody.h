#pragma once
// The body of one browser POST as the intake read it: held in memory up to
// RequestReader::MaxHeldBody, spooled to a file beyond. The intake fills it; once the request
// is complete the connection hands it to the request's transaction, which owns it until the
// request ends and releases it there (memory or spool) by letting it go.

#include <QByteArray>
#include <memory>

namespace sorvel::proxy {

class RequestReader;
class UploadSpool;

class PostBody
{
public:
    PostBody() = default;
    PostBody(PostBody &&) = default;
    PostBody &operator=(PostBody &&) = default;
    PostBody(const PostBody &) = delete;
    PostBody &operator=(const PostBody &) = delete;

    // The held bytes (QByteArray keeps a NUL byte after them); empty when spooled.
    const QByteArray &held() const { return m_held; }
    // Bytes of the body, held or spooled (so far, while it arrives).
    qint32 size() const { return m_size; }
    // The spool of a body too large to hold; null when held.
    const std::shared_ptr<UploadSpool> &spool() const { return m_spool; }

private:
    friend class RequestReader;
    QByteArray m_held;
    qint32 m_size = 0;
    std::shared_ptr<UploadSpool> m_spool;
};

} // namespace sorvel::proxy
