#include "relaycheckbox.h"

#include <QStringList>

namespace sorvel::shell {

namespace relayhealth {

using proxy::relayhealth::WithoutCredentials;

QString VerdictText(Verdict v)
{
    switch (v) {
    case Verdict::Ok: return QStringLiteral("正常");
    case Verdict::Foreign: return QStringLiteral("応答あり(他の中継)");
    case Verdict::Unresolved: return QStringLiteral("名前解決できません");
    case Verdict::Refused: return QStringLiteral("接続できません");
    case Verdict::Timeout: return QStringLiteral("応答がありません");
    case Verdict::Auth: return QStringLiteral("認証が必要です");
    case Verdict::ProxyAuth: return QStringLiteral("ﾌﾟﾛｷｼの認証が必要です");
    case Verdict::Proxy: return QStringLiteral("ﾌﾟﾛｷｼに接続できません");
    case Verdict::Key: return QStringLiteral("RandKeyが一致しません");
    case Verdict::NotRelay: return QStringLiteral("中継スクリプトではありません");
    case Verdict::Server: return QStringLiteral("中継サーバーのエラー");
    }
    return QString(); // not reached: every verdict is listed
}

QString FormatCheckBox(const std::vector<CheckResult> &results)
{
    QStringList lines;
    for (const CheckResult &r : results)
        lines << QString::number(r.number) + QLatin1Char(' ') + QString::fromUtf8(WithoutCredentials(r.url))
                     + QLatin1Char(' ') + VerdictText(r.verdict) + QLatin1Char(' ')
                     + (r.medianMs ? QString::number(*r.medianMs) + QStringLiteral("ms") : QStringLiteral("-"));
    return lines.join(QLatin1Char('\n'));
}

} // namespace relayhealth

} // namespace sorvel::shell
