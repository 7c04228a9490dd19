#include "catrust.h"

#include "localca.h"
#include "platform.h"

#include <QFile>
#include <QTextStream>

namespace sorvel::tls {

bool SwitchToSudoInvoker(QString &error)
{
    return sorvel::platform::SwitchToSudoInvoker(error);
}

int InstallCa(const QString &folder, QTextStream &out, QTextStream &err)
{
    if (!sorvel::platform::TrustStoresReady(err))
        return 1;
    QString error;
    const std::unique_ptr<LocalCa> ca = LocalCa::openOrCreate(folder, error);
    if (!ca) {
        err << "sorvel: no local CA: " << error << '\n';
        return 1;
    }
    return sorvel::platform::InstallTrust(ca->certificatePath(), ca->certificatePem(), QString::fromLatin1(CaName),
                                          out, err);
}

int RemoveCa(const QString &folder, QTextStream &out, QTextStream &err)
{
    // Only the certificate is read: removing must work whatever became of the key.
    QFile cert(folder + QLatin1Char('/') + QLatin1String(CaCertFileName));
    const QByteArray pem = cert.open(QIODevice::ReadOnly) ? cert.read(1024 * 1024) : QByteArray();
    return sorvel::platform::RemoveTrust(pem, QString::fromLatin1(CaName), out, err);
}

} // namespace sorvel::tls
