#include "localca.h"
#include "serverengine.h"

#include "platform.h"
#include "sysnet.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHash>

#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace sorvel::tls {

namespace {

struct Free
{
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
    void operator()(X509 *p) const { X509_free(p); }
    void operator()(BIO *p) const { BIO_free(p); }
    void operator()(BIGNUM *p) const { BN_free(p); }
    void operator()(X509_EXTENSION *p) const { X509_EXTENSION_free(p); }
    void operator()(GENERAL_NAMES *p) const { GENERAL_NAMES_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using CertPtr = std::unique_ptr<X509, Free>;
using BioPtr = std::unique_ptr<BIO, Free>;

constexpr int CaValidityDays = 3652; // ten years
constexpr int SiteValidityDays = 397;
constexpr long SiteBackdateSeconds = 3600;

QString sslError(const char *what)
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    char buf[256] = {};
    if (code)
        ERR_error_string_n(code, buf, sizeof buf);
    return QString::fromUtf8(what) + (code ? QStringLiteral(": ") + QString::fromUtf8(buf) : QString());
}

QString errnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

bool readAll(int fd, QByteArray &out)
{
    char buf[4096];
    for (;;) {
        const auto n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        out.append(buf, n);
        if (out.size() > 1024 * 1024)
            return false;
    }
}

bool writeAll(int fd, const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const auto n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return sorvel::platform::FlushToDisk(fd);
}

// Wipes a buffer that held key material before it is released.
void wipe(QByteArray &bytes)
{
    if (!bytes.isEmpty())
        OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
    bytes.clear();
}

QByteArray keyToPem(EVP_PKEY *key)
{
    BioPtr bio(BIO_new(BIO_s_secmem()));
    if (!bio || !PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr))
        return {};
    char *data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, len);
}

QByteArray certToPem(X509 *cert)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || !PEM_write_bio_X509(bio.get(), cert))
        return {};
    char *data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, len);
}

KeyPtr newEcKey()
{
    return KeyPtr(EVP_EC_gen("P-256"));
}

bool setRandomSerial(X509 *cert)
{
    std::unique_ptr<BIGNUM, Free> bn(BN_new());
    do {
        if (!bn || !BN_rand(bn.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY))
            return false;
    } while (BN_is_zero(bn.get()));
    return BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

bool addExtension(X509 *cert, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    return ext && X509_add_ext(cert, ext.get(), -1);
}

bool addName(X509_NAME *name, const char *field, const QByteArray &value)
{
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char *>(value.constData()),
                                      int(value.size()), -1, 0);
}

bool addSubjectAltName(X509 *cert, const QByteArray &host)
{
    std::unique_ptr<GENERAL_NAMES, Free> names(sk_GENERAL_NAME_new_null());
    GENERAL_NAME *gen = GENERAL_NAME_new();
    if (!names || !gen)
        return false;
    if (IsIpLiteral(host)) {
        ASN1_OCTET_STRING *ip = a2i_IPADDRESS(host.constData());
        if (!ip) {
            GENERAL_NAME_free(gen);
            return false;
        }
        GENERAL_NAME_set0_value(gen, GEN_IPADD, ip);
    } else {
        ASN1_IA5STRING *dns = ASN1_IA5STRING_new();
        if (!dns || !ASN1_STRING_set(dns, host.constData(), int(host.size()))) {
            ASN1_IA5STRING_free(dns);
            GENERAL_NAME_free(gen);
            return false;
        }
        GENERAL_NAME_set0_value(gen, GEN_DNS, dns);
    }
    sk_GENERAL_NAME_push(names.get(), gen);
    // Without a subject the alternative name is the only name and must be critical.
    const int critical = X509_NAME_entry_count(X509_get_subject_name(cert)) == 0 ? 1 : 0;
    return X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), critical, X509V3_ADD_DEFAULT) == 1;
}

CertPtr makeCaCertificate(EVP_PKEY *key)
{
    CertPtr cert(X509_new());
    if (!cert || !X509_set_version(cert.get(), X509_VERSION_3) || !setRandomSerial(cert.get()))
        return nullptr;
    const QByteArray created = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss 'UTC'")).toLatin1();
    X509_NAME *name = X509_get_subject_name(cert.get());
    if (!addName(name, "O", "Sorvel") || !addName(name, "CN", QByteArray(CaName) + " " + created)
        || !X509_set_issuer_name(cert.get(), name))
        return nullptr;
    if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0)
        || !X509_time_adj_ex(X509_getm_notAfter(cert.get()), CaValidityDays, 0, nullptr)
        || !X509_set_pubkey(cert.get(), key))
        return nullptr;
    if (!addExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0")
        || !addExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign")
        || !addExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash")
        || !addExtension(cert.get(), cert.get(), NID_authority_key_identifier, "keyid:always"))
        return nullptr;
    if (!X509_sign(cert.get(), key, EVP_sha256()))
        return nullptr;
    return cert;
}

CertPtr readCertificate(const QString &path, QString &error)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read %1: %2").arg(path, f.errorString());
        return nullptr;
    }
    const QByteArray pem = f.read(1024 * 1024);
    BioPtr bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    CertPtr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cert)
        error = sslError(qPrintable(QStringLiteral("%1 holds no PEM certificate").arg(path)));
    return cert;
}

KeyPtr readPrivateKey(const QString &path, QString &error)
{
    const int fd = sorvel::platform::OpenPrivateFile(path, error);
    if (fd < 0)
        return nullptr;
    QByteArray pem;
    const bool ok = readAll(fd, pem);
    ::close(fd);
    if (!ok) {
        wipe(pem);
        error = QStringLiteral("cannot read the key file %1").arg(path);
        return nullptr;
    }
    BioPtr bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    KeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    bio.reset();
    wipe(pem);
    if (!key)
        error = sslError(qPrintable(QStringLiteral("the key file %1 holds no PEM private key").arg(path)));
    return key;
}

// Writes the certificate through a temporary file and a rename, readable by everyone.
bool writeCertificateFile(const QString &path, const QByteArray &pem, QString &error)
{
    const QString tmp = path + QStringLiteral(".tmp");
    QFile::remove(tmp);
    const int fd = sorvel::platform::CreateNewFile(tmp, false);
    if (fd < 0) {
        error = QStringLiteral("cannot write %1: %2").arg(path, errnoText());
        return false;
    }
    const bool ok = writeAll(fd, pem);
    ::close(fd);
    if (!ok || !sorvel::platform::RenameReplacing(tmp, path)) {
        error = QStringLiteral("cannot write %1: %2").arg(path, errnoText());
        QFile::remove(tmp);
        return false;
    }
    return true;
}

} // namespace

bool CheckPrivateKeyFile(const QString &path, QString &error)
{
    return sorvel::platform::CheckPrivateFile(path, error);
}

bool IsIpLiteral(QByteArrayView host)
{
    if (host.isEmpty() || host.size() > 45)
        return false;
    const QByteArray text = host.toByteArray();
    unsigned char buf[16];
    return inet_pton(AF_INET, text.constData(), buf) == 1 || inet_pton(AF_INET6, text.constData(), buf) == 1;
}

bool IsValidSiteHost(QByteArrayView host)
{
    if (IsIpLiteral(host))
        return true;
    if (host.isEmpty() || host.size() > 253)
        return false;
    qsizetype label = 0;
    for (char c : host) {
        if (c == '.') {
            if (label == 0)
                return false;
            label = 0;
            continue;
        }
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok || ++label > 63)
            return false;
    }
    return label > 0;
}

struct LocalCa::Impl
{
    QString folder;
    KeyPtr caKey;
    CertPtr caCert;
    QByteArray caPem;
    KeyPtr leafKey; // one per run, never the CA's
    QByteArray leafKeyPem;

    mutable std::mutex lock;
    using Entry = std::pair<QByteArray, std::shared_ptr<const SiteCertificate>>;
    std::list<Entry> recent; // most recently used first
    QHash<QByteArray, std::list<Entry>::iterator> byHost;

    ~Impl() { wipe(leafKeyPem); }

    std::shared_ptr<const SiteCertificate> issue(const QByteArray &host) const
    {
        CertPtr cert(X509_new());
        if (!cert || !X509_set_version(cert.get(), X509_VERSION_3) || !setRandomSerial(cert.get()))
            return nullptr;
        X509_NAME *name = X509_get_subject_name(cert.get());
        if (host.size() <= 64 && !addName(name, "CN", host))
            return nullptr;
        if (!X509_set_issuer_name(cert.get(), X509_get_subject_name(caCert.get())))
            return nullptr;
        if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -SiteBackdateSeconds)
            || !X509_time_adj_ex(X509_getm_notAfter(cert.get()), SiteValidityDays, -SiteBackdateSeconds, nullptr))
            return nullptr;
        // Never beyond the CA's own end.
        if (ASN1_TIME_compare(X509_get0_notAfter(cert.get()), X509_get0_notAfter(caCert.get())) > 0
            && !X509_set1_notAfter(cert.get(), X509_get0_notAfter(caCert.get())))
            return nullptr;
        if (!X509_set_pubkey(cert.get(), leafKey.get()))
            return nullptr;
        if (!addExtension(cert.get(), caCert.get(), NID_basic_constraints, "critical,CA:FALSE")
            || !addExtension(cert.get(), caCert.get(), NID_key_usage, "critical,digitalSignature")
            || !addExtension(cert.get(), caCert.get(), NID_ext_key_usage, "serverAuth")
            || !addExtension(cert.get(), caCert.get(), NID_subject_key_identifier, "hash")
            || !addExtension(cert.get(), caCert.get(), NID_authority_key_identifier, "keyid:always")
            || !addSubjectAltName(cert.get(), host))
            return nullptr;
        if (!X509_sign(cert.get(), caKey.get(), EVP_sha256()))
            return nullptr;
        auto site = std::make_shared<SiteCertificate>();
        site->certPem = certToPem(cert.get());
        site->chainPem = site->certPem + caPem;
        site->keyPem = leafKeyPem;
        // One browser's tunnels to one site: a few sessions suffice, and up to
        // SiteCertCacheSize sites keep a context each (about 14 KiB apiece).
        site->serverTls = ServerContext::fromPem(site->chainPem, site->keyPem, site->serverTlsError, SiteSessionCacheSize);
        return site;
    }
};

LocalCa::LocalCa(std::unique_ptr<Impl> impl) : d(std::move(impl)) {}

LocalCa::~LocalCa() = default;

std::unique_ptr<LocalCa> LocalCa::open(const QString &folder, QString &error)
{
    error.clear();
    auto impl = std::make_unique<Impl>();
    impl->folder = QDir(folder).absolutePath();
    const QString keyPath = impl->folder + '/' + CaKeyFileName;
    const QString certPath = impl->folder + '/' + CaCertFileName;
    impl->caKey = readPrivateKey(keyPath, error);
    if (!impl->caKey)
        return nullptr;
    impl->caCert = readCertificate(certPath, error);
    if (!impl->caCert)
        return nullptr;
    if (X509_check_private_key(impl->caCert.get(), impl->caKey.get()) != 1) {
        ERR_clear_error();
        error = QStringLiteral("%1 does not belong to the key %2").arg(certPath, keyPath);
        return nullptr;
    }
    impl->caPem = certToPem(impl->caCert.get());
    impl->leafKey = newEcKey();
    impl->leafKeyPem = impl->leafKey ? keyToPem(impl->leafKey.get()) : QByteArray();
    if (impl->leafKeyPem.isEmpty()) {
        error = sslError("cannot make a site key");
        return nullptr;
    }
    return std::unique_ptr<LocalCa>(new LocalCa(std::move(impl)));
}

std::unique_ptr<LocalCa> LocalCa::openOrCreate(const QString &folder, QString &error)
{
    error.clear();
    const QString dir = QDir(folder).absolutePath();
    const QString keyPath = dir + '/' + CaKeyFileName;
    if (sorvel::platform::EntryExists(keyPath) != 0)
        return open(dir, error);
    if (!sorvel::platform::CheckPrivateFolder(dir, error))
        return nullptr;

    KeyPtr key = newEcKey();
    CertPtr cert = key ? makeCaCertificate(key.get()) : nullptr;
    if (!cert) {
        error = sslError("cannot make the local CA");
        return nullptr;
    }
    QByteArray keyPem = keyToPem(key.get());
    const int fd = sorvel::platform::CreateNewFile(keyPath, true);
    if (fd < 0) {
        wipe(keyPem);
        if (errno == EEXIST) // made meanwhile by another run: use that one
            return open(dir, error);
        error = QStringLiteral("cannot create %1: %2").arg(keyPath, errnoText());
        return nullptr;
    }
    const bool written = writeAll(fd, keyPem);
    ::close(fd);
    wipe(keyPem);
    if (!written) {
        error = QStringLiteral("cannot write %1: %2").arg(keyPath, errnoText());
        QFile::remove(keyPath);
        return nullptr;
    }
    // The key was made by this call, so a failed certificate may take it back.
    if (!writeCertificateFile(dir + '/' + CaCertFileName, certToPem(cert.get()), error)) {
        QFile::remove(keyPath);
        return nullptr;
    }
    return open(dir, error);
}

std::shared_ptr<const SiteCertificate> LocalCa::siteCertificate(QByteArrayView host)
{
    if (!IsValidSiteHost(host))
        return nullptr;
    const QByteArray key = host.toByteArray().toLower();
    std::lock_guard<std::mutex> guard(d->lock);
    const auto found = d->byHost.constFind(key);
    if (found != d->byHost.constEnd()) {
        d->recent.splice(d->recent.begin(), d->recent, found.value());
        return d->recent.front().second;
    }
    std::shared_ptr<const SiteCertificate> site = d->issue(key);
    if (!site) {
        ERR_clear_error();
        return nullptr;
    }
    d->recent.emplace_front(key, site);
    d->byHost.insert(key, d->recent.begin());
    if (d->recent.size() > size_t(SiteCertCacheSize)) {
        d->byHost.remove(d->recent.back().first);
        d->recent.pop_back();
    }
    return site;
}

QByteArray LocalCa::certificatePem() const
{
    return d->caPem;
}

QString LocalCa::certificatePath() const
{
    return d->folder + '/' + CaCertFileName;
}

int LocalCa::cachedHosts() const
{
    std::lock_guard<std::mutex> guard(d->lock);
    return int(d->recent.size());
}

} // namespace sorvel::tls
