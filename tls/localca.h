#pragma once
// The local certificate authority of one installation: its key and certificate beside
// sorvel.ini, and the site certificates it issues for intercepted HTTPS connections.
// OpenSSL 3 does the cryptography; nothing here touches a socket or a widget.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <memory>
#include <optional>

namespace sorvel::tls {

class ServerContext;

inline constexpr char CaCertFileName[] = "sorvel-ca.crt";
inline constexpr char CaKeyFileName[] = "sorvel-ca.key";
// The certificate's common name starts with this; the trust stores use it as nickname.
inline constexpr char CaName[] = "Sorvel local CA";
// How many hosts' site certificates stay in memory.
inline constexpr int SiteCertCacheSize = 1000;
// Sessions each site's server context remembers for clients that resume by session id.
inline constexpr long SiteSessionCacheSize = 64;

// Whether a private key file may be used: it must be a regular file owned by the user, with
// no permission for group or others, in a folder that only its owner (the user or root) can
// write. Returns false with the reason.
bool CheckPrivateKeyFile(const QString &path, QString &error);

// A host named in an intercepted CONNECT: a DNS name (letters, digits, hyphens, dots; at most
// 253 characters, labels of 1 to 63) or an IP literal, IPv6 without brackets.
bool IsValidSiteHost(QByteArrayView host);
bool IsIpLiteral(QByteArrayView host);

// A site certificate and the leaf key it certifies, both PEM. `chainPem` is the leaf
// certificate followed by the CA's.
struct SiteCertificate
{
    QByteArray certPem;
    QByteArray chainPem;
    QByteArray keyPem;
    // The server side of TLS for the site (serverengine.h), built once when the certificate
    // is issued and kept with it: every tunnel to a cached host shares it, parses no PEM,
    // and can resume the sessions of the tunnels before. Null with the reason when it could
    // not be built.
    std::shared_ptr<const ServerContext> serverTls;
    QString serverTlsError;
};

class LocalCa
{
public:
    ~LocalCa();
    LocalCa(const LocalCa &) = delete;
    LocalCa &operator=(const LocalCa &) = delete;

    // Opens the CA in `folder`, or makes one when the folder holds no key file yet (the key
    // written with O_EXCL and mode 0600, the certificate with 0644; an existing key is never
    // overwritten). nullptr with the reason when the key fails CheckPrivateKeyFile, a file
    // cannot be read or written, or the two files do not belong together.
    static std::unique_ptr<LocalCa> openOrCreate(const QString &folder, QString &error);
    // The same without making one: nullptr with the reason when there is none.
    static std::unique_ptr<LocalCa> open(const QString &folder, QString &error);

    // The certificate for `host` (IsValidSiteHost), issued at the first call and kept among
    // the most recently used hosts; null when the host is not valid. Thread-safe.
    std::shared_ptr<const SiteCertificate> siteCertificate(QByteArrayView host);

    QByteArray certificatePem() const;
    QString certificatePath() const;
    // How many hosts the cache holds now.
    int cachedHosts() const;

private:
    struct Impl;
    explicit LocalCa(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> d;
};

} // namespace sorvel::tls
