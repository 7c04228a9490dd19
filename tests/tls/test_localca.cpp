// The local CA: its files, its certificate's extensions, the site certificates it issues
// (checked by the openssl command as a TLS client would), the key-file checks, the cache.

#include "localca.h"

#include <QDateTime>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace sorvel::tls;

namespace {

// An X509 is reference-counted by OpenSSL and must be given back with X509_free(); the plain
// `delete` of unique_ptr would be wrong for it.
struct CertFree
{
    void operator()(X509 *p) const { X509_free(p); }
};
using Cert = std::unique_ptr<X509, CertFree>;

// Reads the first certificate in `pem`; null when there is none. The BIO reads the caller's bytes
// in place, and the parsed certificate no longer needs them once it is returned.
Cert parsePem(const QByteArray &pem)
{
    BIO *bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    Cert cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return cert;
}

// A file that cannot be read gives an empty array, just as an empty file does.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100600
// gives 0600. A missing file leaves `st` zeroed and gives 0.
mode_t modeOf(const QString &path)
{
    struct stat st{};
    ::stat(QFile::encodeName(path).constData(), &st);
    return st.st_mode & 07777;
}

// The -1 starts the search before the first extension. A missing extension gives false, so true
// proves both that it is there and that it is critical.
bool isCritical(X509 *cert, int nid)
{
    const int at = X509_get_ext_by_NID(cert, nid, -1);
    return at >= 0 && X509_EXTENSION_get_critical(X509_get_ext(cert, at)) == 1;
}

int serialBits(X509 *cert)
{
    // The serial number belongs to the certificate and is not freed; the BIGNUM made from it is a
    // new object and is. Leading zero bits do not count towards the length.
    BIGNUM *bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
    const int bits = BN_num_bits(bn);
    BN_free(bn);
    return bits;
}

// Seconds from now to an ASN.1 time (negative in the past).
qint64 secondsFromNow(const ASN1_TIME *t)
{
    int days = 0;
    int secs = 0;
    // A null start time stands for now. The difference is split into days and seconds of the same
    // sign: 90000 seconds come as 1 day and 3600 seconds and are put together again below.
    ASN1_TIME_diff(&days, &secs, nullptr, t);
    return qint64(days) * 86400 + secs;
}

QString runOpenssl(const QStringList &args, int *exitCode = nullptr)
{
    QProcess p;
    // Joins both output streams, so that a failed check can print openssl's own reason.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("openssl"), args);
    p.waitForFinished(20000);
    if (exitCode)
        *exitCode = p.exitCode();
    return QString::fromUtf8(p.readAll());
}

// GoogleTest makes a new fixture for each test, so each one starts with an empty folder of its
// own, which is removed with the fixture.
class LocalCaTest : public ::testing::Test
{
protected:
    // A fatal failure here keeps the test body from running without a folder.
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QString path(const char *name) const { return dir.path() + '/' + name; }
    QTemporaryDir dir;
};

TEST_F(LocalCaTest, MakesTheCaWithItsFilesAndExtensions)
{
    QString error;
    auto ca = LocalCa::openOrCreate(dir.path(), error);
    ASSERT_TRUE(ca) << error.toStdString();
    // Exact modes: the key is for its owner alone, the certificate is readable by everyone.
    EXPECT_EQ(modeOf(path(CaKeyFileName)), 0600u);
    EXPECT_EQ(modeOf(path(CaCertFileName)), 0644u);
    // Ties the file to the object, so what is checked on the parsed certificate below holds for
    // the file too.
    EXPECT_EQ(readFile(path(CaCertFileName)), ca->certificatePem());
    EXPECT_EQ(ca->certificatePath(), path(CaCertFileName));

    Cert cert = parsePem(ca->certificatePem());
    ASSERT_TRUE(cert);
    EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
    EXPECT_TRUE(isCritical(cert.get(), NID_basic_constraints));
    // The function returns 0 for a certificate that is no CA and different positive numbers for
    // the kinds of CA, hence the comparison with 1.
    EXPECT_TRUE(X509_check_ca(cert.get()) >= 1);
    // A path length of 0 lets the CA sign end certificates but no further CA below it.
    EXPECT_EQ(X509_get_pathlen(cert.get()), 0);
    EXPECT_TRUE(isCritical(cert.get(), NID_key_usage));
    // Compares the whole value and not single bits, so an additional usage fails the test as well.
    EXPECT_EQ(X509_get_key_usage(cert.get()), uint32_t(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
    EXPECT_NE(X509_get0_subject_key_id(cert.get()), nullptr);
    EXPECT_NE(X509_get0_authority_key_id(cert.get()), nullptr);
    EXPECT_GT(serialBits(cert.get()), 96); // random 128 bits: fewer than 97 has odds of 2^-32

    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, cn, sizeof cn);
    const QString name = QString::fromUtf8(cn);
    // The blank after CaName is part of the check: more text, the year among it, has to follow the
    // fixed name.
    EXPECT_TRUE(name.startsWith(QString::fromLatin1(CaName) + ' ')) << cn;
    EXPECT_TRUE(name.contains(QString::number(QDateTime::currentDateTimeUtc().date().year()))) << cn;

    EVP_PKEY *pub = X509_get0_pubkey(cert.get());
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_EC);
    char group[64] = {};
    EVP_PKEY_get_group_name(pub, group, sizeof group, nullptr);
    // OpenSSL's name for the curve P-256, also called secp256r1.
    EXPECT_STREQ(group, "prime256v1");
    // Valid from now, with two minutes of tolerance in either direction.
    EXPECT_LE(std::abs(secondsFromNow(X509_get0_notBefore(cert.get()))), 120);
    const qint64 life = secondsFromNow(X509_get0_notAfter(cert.get()));
    // Ten years of 365 days are 3650 days; up to three leap days bring them to 3653.
    EXPECT_GE(life, 3650LL * 86400);
    EXPECT_LE(life, 3653LL * 86400);

    // Self-signed, usable as a trust anchor.
    int rc = -1;
    // The same file is both the trust anchor and the certificate to verify, which succeeds when it
    // is signed by its own key.
    const QString out = runOpenssl({"verify", "-CAfile", path(CaCertFileName), path(CaCertFileName)}, &rc);
    EXPECT_EQ(rc, 0) << out.toStdString();
}

TEST_F(LocalCaTest, OpeningAgainKeepsTheSameCaAndNeverRewritesTheKey)
{
    QString error;
    ASSERT_TRUE(LocalCa::openOrCreate(dir.path(), error)) << error.toStdString();
    // The bytes as first written; each later step is compared with them, the refused ones
    // included.
    const QByteArray key = readFile(path(CaKeyFileName));
    const QByteArray cert = readFile(path(CaCertFileName));
    auto again = LocalCa::openOrCreate(dir.path(), error);
    ASSERT_TRUE(again) << error.toStdString();
    EXPECT_EQ(readFile(path(CaKeyFileName)), key);
    EXPECT_EQ(again->certificatePem(), cert);

    // A key without its certificate, or with a foreign one, is an error; the key stays.
    QFile::remove(path(CaCertFileName));
    // The certificate could be made anew from the key, but the CA must report an error and leave
    // the key as it is.
    EXPECT_FALSE(LocalCa::openOrCreate(dir.path(), error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(readFile(path(CaKeyFileName)), key);
    QTemporaryDir other;
    ASSERT_TRUE(LocalCa::openOrCreate(other.path(), error));
    // QFile::copy() does not overwrite, so this depends on the removal above. The copied
    // certificate is well formed and differs in belonging to another CA's key.
    ASSERT_TRUE(QFile::copy(other.path() + '/' + CaCertFileName, path(CaCertFileName)));
    EXPECT_FALSE(LocalCa::openOrCreate(dir.path(), error));
    EXPECT_TRUE(error.contains("does not belong")) << error.toStdString();
    EXPECT_EQ(readFile(path(CaKeyFileName)), key);
    // Nothing but the key's own name may appear in a message about it.
    EXPECT_FALSE(error.toUtf8().contains(key.mid(30, 20)));
}

TEST_F(LocalCaTest, OpenWithoutACaSaysSoAndMakesNothing)
{
    QString error;
    // Unlike openOrCreate(), open() must fail in an empty folder.
    EXPECT_FALSE(LocalCa::open(dir.path(), error));
    EXPECT_FALSE(error.isEmpty());
    // A key left behind alone would make a later openOrCreate() fail, as the test above shows.
    EXPECT_FALSE(QFile::exists(path(CaKeyFileName)));
    EXPECT_FALSE(QFile::exists(path(CaCertFileName)));
}

TEST_F(LocalCaTest, KeyFileOpenToOthersOrInAnOpenFolderIsRefused)
{
    QString error;
    ASSERT_TRUE(LocalCa::openOrCreate(dir.path(), error));
    const QString key = path(CaKeyFileName);
    // A case opens either the key or its folder to others and keeps the other one strict, so the
    // refusal can have one cause. `reason` is the text expected in the error and also labels the
    // case in the output.
    struct Row
    {
        mode_t keyMode;
        mode_t folderMode;
        const char *reason;
    };
    // The first three give the group or others access to the key; the last three let them write to
    // the folder. The sticky bit of 01777 keeps others from removing files they do not own, yet
    // that folder is refused too.
    const Row rows[] = {
        {0644, 0700, "0644"}, {0640, 0700, "0640"}, {0604, 0700, "0604"},
        {0600, 0770, "other users"}, {0600, 0777, "other users"}, {0600, 01777, "other users"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.reason);
        ::chmod(QFile::encodeName(key).constData(), row.keyMode);
        ::chmod(QFile::encodeName(dir.path()).constData(), row.folderMode);
        // The check is called by itself first for its message; both ways of opening the CA must
        // then refuse as well.
        EXPECT_FALSE(CheckPrivateKeyFile(key, error));
        EXPECT_TRUE(error.contains(row.reason)) << error.toStdString();
        EXPECT_FALSE(LocalCa::openOrCreate(dir.path(), error));
        EXPECT_FALSE(LocalCa::open(dir.path(), error));
        EXPECT_EQ(modeOf(key), row.keyMode); // refused, never repaired behind the user's back
    }
    ::chmod(QFile::encodeName(dir.path()).constData(), 0700);
    ::chmod(QFile::encodeName(key).constData(), 0600);
    // The same key passes once the modes are strict again, so it was the modes that were refused.
    EXPECT_TRUE(CheckPrivateKeyFile(key, error)) << error.toStdString();

    // A key owned by another user (root can hand it over).
    if (::geteuid() == 0) {
        const passwd *nobody = ::getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        // The mode is still 0600 here, so the owner is the one thing left to refuse. Changing the
        // owner needs root, hence the condition around this part.
        ASSERT_EQ(::chown(QFile::encodeName(key).constData(), nobody->pw_uid, nobody->pw_gid), 0);
        EXPECT_FALSE(CheckPrivateKeyFile(key, error));
        EXPECT_TRUE(error.contains("another user")) << error.toStdString();
    }
    // A link in place of the key is not followed.
    QFile::remove(key);
    // The old key had to go first, as link() does not replace a file. The target exists, so the
    // refusal is not that of a dangling link.
    QFile::link(path(CaCertFileName), key);
    EXPECT_FALSE(CheckPrivateKeyFile(key, error));
}

TEST_F(LocalCaTest, NoCaIsMadeInAFolderOthersCanWrite)
{
    ::chmod(QFile::encodeName(dir.path()).constData(), 0777);
    QString error;
    EXPECT_FALSE(LocalCa::openOrCreate(dir.path(), error));
    EXPECT_TRUE(error.contains("other users")) << error.toStdString();
    // Shows that the folder is refused before a key is written into it.
    EXPECT_FALSE(QFile::exists(path(CaKeyFileName)));
    ::chmod(QFile::encodeName(dir.path()).constData(), 0700);
}

// Makes a new CA in a new folder for each host name, so no certificate is left in a cache from
// another case.
class SiteCertificates : public ::testing::TestWithParam<const char *>
{
protected:
    void SetUp() override
    {
        QString error;
        ca = LocalCa::openOrCreate(dir.path(), error);
        ASSERT_TRUE(ca) << error.toStdString();
    }
    QTemporaryDir dir;
    std::unique_ptr<LocalCa> ca;
};

TEST_P(SiteCertificates, ChainToTheCaAsServerCertificatesForTheirHost)
{
    const QByteArray host = GetParam();
    auto site = ca->siteCertificate(host);
    ASSERT_TRUE(site);
    // The order a TLS server sends: the site certificate first, the CA's after it.
    EXPECT_TRUE(site->chainPem.startsWith(site->certPem));
    EXPECT_TRUE(site->chainPem.endsWith(ca->certificatePem()));
    const QString leafPath = dir.path() + "/leaf.pem";
    ASSERT_TRUE(writeFile(leafPath, site->certPem));

    // Addresses and DNS names are different kinds of alternative name and are matched by different
    // options: "::1" goes to -verify_ip, "localhost" to -verify_hostname.
    const bool ip = IsIpLiteral(host);
    int rc = -1;
    // Only the leaf is given as the certificate to verify; its issuer has to be found in the CA
    // file. -x509_strict turns off OpenSSL's tolerance for malformed certificates.
    const QString out = runOpenssl({"verify", "-purpose", "sslserver", "-x509_strict", "-CAfile",
                                    ca->certificatePath(), ip ? "-verify_ip" : "-verify_hostname",
                                    QString::fromLatin1(host), leafPath},
                                   &rc);
    EXPECT_EQ(rc, 0) << out.toStdString();
    EXPECT_TRUE(out.contains(": OK")) << out.toStdString();

    Cert cert = parsePem(site->certPem);
    ASSERT_TRUE(cert);
    // Equality again: server authentication and no other purpose, then signing and no other use of
    // the key.
    EXPECT_EQ(X509_get_extended_key_usage(cert.get()), uint32_t(XKU_SSL_SERVER));
    EXPECT_EQ(X509_get_key_usage(cert.get()), uint32_t(KU_DIGITAL_SIGNATURE));
    EXPECT_EQ(X509_check_ca(cert.get()), 0);
    EXPECT_GT(serialBits(cert.get()), 96);
    // Looked up by itself because X509_check_host() can fall back to the common name when there is
    // no DNS alternative name, and would then hide that it is missing.
    const int at = X509_get_ext_by_NID(cert.get(), NID_subject_alt_name, -1);
    ASSERT_GE(at, 0);
    // Both functions return 1 for a match, 0 for none and a negative number on error, so the
    // result is compared with 1 and not tested for truth.
    EXPECT_EQ(ip ? X509_check_ip_asc(cert.get(), host.constData(), 0)
                 : X509_check_host(cert.get(), host.constData(), size_t(host.size()), 0, nullptr),
              1);
    // The start lies an hour in the past, give or take two minutes, so a client whose clock is
    // somewhat slow does not find the certificate not yet valid.
    const qint64 start = secondsFromNow(X509_get0_notBefore(cert.get()));
    EXPECT_GE(start, -3600 - 120);
    EXPECT_LE(start, -3600 + 120);
    int days = 0;
    int secs = 0;
    // Measured from start to end and not from now, so the hour before issue counts: at least 396
    // and at most 397 days.
    ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get()));
    EXPECT_LE(qint64(days) * 86400 + secs, 397LL * 86400);
    EXPECT_GE(days, 396);

    // The leaf key is not the CA's, and one key serves the whole run.
    Cert caCert = parsePem(ca->certificatePem());
    // EVP_PKEY_eq() returns 1 for equal keys and 0 or a negative number otherwise, so anything but
    // 1 passes.
    EXPECT_NE(EVP_PKEY_eq(X509_get0_pubkey(cert.get()), X509_get0_pubkey(caCert.get())), 1);
    auto other = ca->siteCertificate("other.example");
    ASSERT_TRUE(other);
    // The same key under two certificates: a second host costs a new signature but no new key.
    EXPECT_EQ(other->keyPem, site->keyPem);
    EXPECT_NE(other->certPem, site->certPem);
    EXPECT_FALSE(site->keyPem.isEmpty());
}

// The mixed-case name passes because host names are compared without regard to case. The last one
// has 40 + 1 + 25 + 1 + 7 = 74 characters, above the 64 a common name may have, while each label
// stays within the 63 of DNS.
INSTANTIATE_TEST_SUITE_P(Hosts, SiteCertificates,
                         ::testing::Values("example.test", "WWW.Example.Test", "a-b.c9.example", "localhost",
                                           "127.0.0.1", "::1", "2001:db8::7",
                                           // a name too long for a common name: the alternative name alone
                                           "a234567890123456789012345678901234567890.b234567890123456789012345.example"));

TEST(SiteHosts, OnlyDnsNamesAndIpLiteralsAreAccepted)
{
    // Brackets and ports are refused, so a caller has to take them off an address from a URL:
    // "[::1]" fails where "::1" passes. Wildcards, empty labels, a final dot, underscores and
    // bytes outside ASCII fail as well.
    const struct
    {
        const char *host;
        bool valid;
    } rows[] = {
        {"example.test", true}, {"a.b-c.d", true}, {"x", true}, {"127.0.0.1", true}, {"::1", true},
        {"fe80::1", true}, {"", false}, {"*.example.test", false}, {"exa mple.test", false},
        {"example..test", false}, {".example", false}, {"example.", false}, {"ex_ample.test", false},
        {"[::1]", false}, {"host:443", false}, {"ex\xc3\xa4mple.test", false}, {"a/b", false},
        {"0123456789012345678901234567890123456789012345678901234567890123.test", false}, // 64-byte label
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.host);
        EXPECT_EQ(IsValidSiteHost(row.host), row.valid);
    }
    // 254 bytes are one more than a DNS name may have; as a single label this is also far above
    // 63.
    EXPECT_FALSE(IsValidSiteHost(QByteArray(254, 'a')));
}

TEST_F(LocalCaTest, TheCacheKeepsTheLastThousandHosts)
{
    QString error;
    auto ca = LocalCa::openOrCreate(dir.path(), error);
    ASSERT_TRUE(ca);
    EXPECT_FALSE(ca->siteCertificate("*.bad"));
    const auto first = ca->siteCertificate("host0.example");
    const auto kept = ca->siteCertificate("host1.example");
    // This lookup makes host0 more recent than host1 for a while; the first renewal of host1 in
    // the loop, at i = 100, turns that round.
    EXPECT_EQ(ca->siteCertificate("HOST0.example"), first); // names are case-insensitive
    // The bound is included, so hosts 0 to SiteCertCacheSize are one more than the cache holds.
    // With 1000 places, host1000 is the 1001st name and pushes one out.
    for (int i = 2; i <= SiteCertCacheSize; ++i) {
        ca->siteCertificate("host" + QByteArray::number(i) + ".example");
        if (i % 100 == 0) {
            // Compares pointers, so equality means the very same cached object and not a new
            // certificate for the same name.
            EXPECT_EQ(ca->siteCertificate("host1.example"), kept); // recently used: stays
        }
    }
    EXPECT_EQ(ca->cachedHosts(), SiteCertCacheSize);
    // host0 was the least recently used one when host1000 came in.
    const auto again = ca->siteCertificate("host0.example");
    // A different object shows that host0 was dropped and issued anew.
    EXPECT_NE(again, first);
    // Bringing host0 back pushed out another entry. host1 was last renewed at i = 1000, so host2
    // was the oldest then and host1 stays.
    EXPECT_EQ(ca->siteCertificate("host1.example"), kept);
    EXPECT_EQ(ca->cachedHosts(), SiteCertCacheSize);
}

} // namespace
