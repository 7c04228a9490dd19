#include "relayconfig.h"

#include "bytetext.h"
#include "settingsstore.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

namespace sorvel::relay {

bool LoadRelayConfig(const QString &iniPath, RelayConfig &config, QByteArray &error)
{
    settings::TSettingsList settings;
    if (QFileInfo::exists(iniPath)) {
        try {
            settings::LoadSettings(settings, iniPath);
        } catch (const settings::ESettingsError &e) {
            error = QByteArray("cannot read ") + RelayIniName + ": " + e.what();
            return false;
        }
    }
    QByteArray keyText = settings.value(settings::SettingKey::RandKey);
    if (keyText.isEmpty())
        keyText = settings::DefaultRandKey;
    bool bad = false;
    cipher::SetKeyErrorReporter([&bad](const QByteArray &) { bad = true; });
    config.keyTable = {};
    cipher::ParseRandKey(keyText, config.keyTable);
    cipher::SetKeyErrorReporter({});
    if (bad) {
        error = QByteArray("RandKey in ") + RelayIniName
                + " is not 128 integers separated by commas; the relay does not start";
        return false;
    }
    config.allowPrivateTargets = settings.flag("AllowPrivateTargets");
    config.user = settings.value(settings::SettingKey::User);
    config.password = settings.value(settings::SettingKey::Password);
    config.caFile = settings.value(settings::SettingKey::CaFile);
    config.keepOriginConnections = settings.value("KeepOriginConnections") != "0";
    const QByteArray idle = settings.value("OriginIdleSeconds");
    config.originIdleSeconds = 30;
    if (!idle.isEmpty()) {
        bool ok = false;
        const int seconds = idle.toInt(&ok);
        if (!ok || seconds < 1 || seconds > 3600 || idle.front() == '+' || idle.front() == ' ') {
            error = QByteArray("OriginIdleSeconds in ") + RelayIniName
                    + " is not a whole number of seconds from 1 to 3600; the relay does not start";
            return false;
        }
        config.originIdleSeconds = seconds;
    }
    return true;
}

bool CheckBasicAuth(QByteArrayView authorizationValue, const RelayConfig &config)
{
    QByteArrayView v = authorizationValue.trimmed();
    if (!common::bytetext::startsWithNoCase(v, "basic ") || config.user.isEmpty() || config.password.isEmpty())
        return false;
    const auto decoded = QByteArray::fromBase64Encoding(v.sliced(6).trimmed().toByteArray(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return false;
    // Comparing digests keeps the time independent of where, and whether, the texts differ.
    const QByteArray given = QCryptographicHash::hash(*decoded, QCryptographicHash::Sha256);
    const QByteArray wanted = QCryptographicHash::hash(config.user + ':' + config.password, QCryptographicHash::Sha256);
    unsigned char diff = 0;
    for (qsizetype i = 0; i < wanted.size(); ++i)
        diff |= static_cast<unsigned char>(given[i] ^ wanted[i]);
    return diff == 0;
}

} // namespace sorvel::relay
