#include "tlsgroups.h"

#include <QSslEllipticCurve>

namespace sorvel::tls {

void UseOwnGroups(QSslConfiguration &config)
{
    QList<QSslEllipticCurve> groups;
    for (const char *name : {"X25519", "prime256v1"}) {
        const QSslEllipticCurve g = QSslEllipticCurve::fromShortName(QString::fromLatin1(name));
        if (g.isValid())
            groups.append(g);
    }
    if (!groups.isEmpty())
        config.setEllipticCurves(groups);
}

} // namespace sorvel::tls
