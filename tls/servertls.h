#pragma once
// The server side of TLS as Qt sockets speak it: a configuration for QSslSocket's server mode
// from a certificate chain and its key.

#include <QByteArray>
#include <QSslConfiguration>
#include <QString>

#include <optional>

namespace sorvel::tls {

// TLS 1.2 or later, offering only http/1.1 by ALPN, presenting `chainPem` (the server's
// certificate first) with `keyPem`. Nothing when either does not parse or Qt has no TLS.
std::optional<QSslConfiguration> ServerTlsConfiguration(const QByteArray &chainPem, const QByteArray &keyPem,
                                                        QString &error);

// The same from PEM files; the key file must pass CheckPrivateKeyFile (owner only).
std::optional<QSslConfiguration> ServerTlsFromFiles(const QString &certPath, const QString &keyPath, QString &error);

} // namespace sorvel::tls
