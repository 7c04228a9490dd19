#include "servertls.h"

#include "localca.h"
#include "tlsgroups.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace sorvel::tls {

namespace {

QSslKey parseKey(const QByteArray &pem)
{
    for (const QSsl::KeyAlgorithm algorithm : {QSsl::Ec, QSsl::Rsa, QSsl::Dsa}) {
        QSslKey key(pem, algorithm, QSsl::Pem, QSsl::PrivateKey);
        if (!key.isNull())
            return key;
    }
    return {};
}

// Whether the first certificate of the chain certifies the key.
bool keyMatches(const QByteArray &chainPem, const QByteArray &keyPem)
{
    BIO *certBio = BIO_new_mem_buf(chainPem.constData(), int(chainPem.size()));
    BIO *keyBio = BIO_new_mem_buf(keyPem.constData(), int(keyPem.size()));
    X509 *cert = certBio ? PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr) : nullptr;
    EVP_PKEY *key = keyBio ? PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr) : nullptr;
    const bool ok = cert && key && X509_check_private_key(cert, key) == 1;
    ERR_clear_error();
    EVP_PKEY_free(key);
    X509_free(cert);
    BIO_free(keyBio);
    BIO_free(certBio);
    return ok;
}

} // namespace

std::optional<QSslConfiguration> ServerTlsConfiguration(const QByteArray &chainPem, const QByteArray &keyPem,
                                                        QString &error)
{
    if (!QSslSocket::supportsSsl()) {
        error = QStringLiteral("this Qt has no TLS backend");
        return std::nullopt;
    }
    const QList<QSslCertificate> chain = QSslCertificate::fromData(chainPem, QSsl::Pem);
    if (chain.isEmpty()) {
        error = QStringLiteral("no PEM certificate");
        return std::nullopt;
    }
    const QSslKey key = parseKey(keyPem);
    if (key.isNull()) {
        error = QStringLiteral("no PEM private key");
        return std::nullopt;
    }
    if (!keyMatches(chainPem, keyPem)) {
        error = QStringLiteral("the certificate does not belong to the key");
        return std::nullopt;
    }
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificateChain(chain);
    config.setPrivateKey(key);
    config.setProtocol(QSsl::TlsV1_2OrLater);
    config.setPeerVerifyMode(QSslSocket::VerifyNone); // clients present no certificate
    config.setAllowedNextProtocols({QByteArrayLiteral("http/1.1")});
    sorvel::tls::UseOwnGroups(config);
    return config;
}

std::optional<QSslConfiguration> ServerTlsFromFiles(const QString &certPath, const QString &keyPath, QString &error)
{
    if (!CheckPrivateKeyFile(keyPath, error))
        return std::nullopt;
    QFile certFile(certPath);
    QFile keyFile(keyPath);
    if (!certFile.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read %1: %2").arg(certPath, certFile.errorString());
        return std::nullopt;
    }
    if (!keyFile.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read %1: %2").arg(keyPath, keyFile.errorString());
        return std::nullopt;
    }
    QByteArray keyPem = keyFile.read(1024 * 1024);
    QString why;
    auto config = ServerTlsConfiguration(certFile.read(1024 * 1024), keyPem, why);
    OPENSSL_cleanse(keyPem.data(), size_t(keyPem.size()));
    if (!config) {
        error = QStringLiteral("%1 or %2: %3").arg(certPath, keyPath, why);
        return std::nullopt;
    }
    return config;
}

} // namespace sorvel::tls
