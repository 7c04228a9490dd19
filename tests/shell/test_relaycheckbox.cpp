// The relay check's message box: each verdict's Japanese text beside the command line's word,
// and the box's lines.

#include "relaycheckbox.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

namespace {

using namespace sorvel::proxy::relayhealth;
using namespace sorvel::shell::relayhealth;

TEST(RelayCheck, VerdictWordsAndTexts)
{
    const std::vector<std::tuple<Verdict, const char *, const char *, bool>> cases = {
        {Verdict::Ok, "ok", "正常", true},
        {Verdict::Foreign, "foreign", "応答あり(他の中継)", true},
        {Verdict::Unresolved, "unresolved", "名前解決できません", false},
        {Verdict::Refused, "refused", "接続できません", false},
        {Verdict::Timeout, "timeout", "応答がありません", false},
        {Verdict::Auth, "auth", "認証が必要です", false},
        {Verdict::ProxyAuth, "proxyauth", "ﾌﾟﾛｷｼの認証が必要です", false},
        {Verdict::Proxy, "proxy", "ﾌﾟﾛｷｼに接続できません", false},
        {Verdict::Key, "key", "RandKeyが一致しません", false},
        {Verdict::NotRelay, "notrelay", "中継スクリプトではありません", false},
        {Verdict::Server, "server", "中継サーバーのエラー", false},
    };
    for (const auto &[v, word, text, works] : cases) {
        SCOPED_TRACE(word);
        EXPECT_EQ(VerdictWord(v), QByteArray(word));
        EXPECT_EQ(VerdictText(v), QString::fromUtf8(text));
        EXPECT_EQ(VerdictWorks(v), works);
    }
}

TEST(RelayCheck, BoxText)
{
    const std::vector<CheckResult> results = {
        {1, "http://u:pw@127.0.0.1:8081/rel.cgi", Verdict::Ok, 3},
        {2, "http://127.0.0.1:1/rel.cgi", Verdict::Refused, std::nullopt},
        {3, "http://127.0.0.1:8082/", Verdict::Foreign, 15},
    };
    EXPECT_EQ(FormatCheckBox(results), QStringLiteral("1 http://127.0.0.1:8081/rel.cgi 正常 3ms\n"
                                                      "2 http://127.0.0.1:1/rel.cgi 接続できません -\n"
                                                      "3 http://127.0.0.1:8082/ 応答あり(他の中継) 15ms"));
}

} // namespace
