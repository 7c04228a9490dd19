// The refusal rules of private files judged on Windows access lists, as a table: who besides
// the user may reach a file, or replace the files of a folder.

#include "accessrules.h"

#include <gtest/gtest.h>

using namespace sorvel::platform;

namespace {

AccessEntry allow(Trustee who, quint32 mask, const char *name = "someone")
{
    return {who, QString::fromLatin1(name), true, false, mask};
}

AccessList ownedByUser(std::vector<AccessEntry> entries)
{
    AccessList list;
    list.owner = Trustee::User;
    list.ownerName = QStringLiteral("PC\\me");
    list.entries = std::move(entries);
    return list;
}

// What Sorvel itself makes: the user, SYSTEM and Administrators with full access.
std::vector<AccessEntry> ownerOnly()
{
    return {allow(Trustee::User, rights::FileAll), allow(Trustee::System, rights::FileAll),
            allow(Trustee::Administrators, rights::FileAll)};
}

struct Case
{
    const char *name;
    AccessList list;
    const char *fileRefusal;   // a piece of the reason, or nullptr when the file passes
    const char *folderRefusal; // the same for a folder with this list
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

std::vector<Case> cases()
{
    std::vector<Case> t;
    t.push_back({"OwnerOnlyListPasses", ownedByUser(ownerOnly()), nullptr, nullptr});
    {
        auto e = ownerOnly();
        e.push_back(allow(Trustee::Other, rights::ReadData | rights::Synchronize, "NT AUTHORITY\\Authenticated Users"));
        t.push_back({"AuthenticatedUsersReadingIsAnotherUser", ownedByUser(e), "Authenticated Users", nullptr});
    }
    {
        auto e = ownerOnly();
        e.push_back(allow(Trustee::Other, rights::GenericRead, "Everyone"));
        t.push_back({"EveryoneWithGenericReadIsAnotherUser", ownedByUser(e), "Everyone", nullptr});
    }
    {
        // The defaults of a folder made under C:\ : Authenticated Users may modify (no
        // delete-child), Users may read and run.
        auto e = ownerOnly();
        e.push_back(allow(Trustee::Other, 0x001301BF, "NT AUTHORITY\\Authenticated Users"));
        e.push_back(allow(Trustee::Other, 0x001200A9, "BUILTIN\\Users"));
        t.push_back({"CDriveDefaultsRefuseAFileButNotItsFolder", ownedByUser(e), "Authenticated Users", nullptr});
    }
    {
        auto e = ownerOnly();
        e.push_back(allow(Trustee::Other, rights::ReadAttributes | rights::ReadControl | rights::Synchronize, "Everyone"));
        t.push_back({"AttributesAloneDoNotCount", ownedByUser(e), nullptr, nullptr});
    }
    {
        auto e = ownerOnly();
        e.push_back(allow(Trustee::Other, rights::WriteDac, "BUILTIN\\Users"));
        t.push_back({"ChangingTheListCountsForBoth", ownedByUser(e), "Users", "Users"});
    }
    {
        auto e = ownerOnly();
        e.push_back(allow(Trustee::Other, rights::DeleteChild, "BUILTIN\\Users"));
        t.push_back({"DeleteChildMakesTheFolderUnsafe", ownedByUser(e), nullptr, "Users"});
    }
    {
        auto e = ownerOnly();
        e.push_back(allow(Trustee::Other, rights::FileAll, "Everyone"));
        e.back().allows = false;
        t.push_back({"DenyEntriesOnlyTakeAway", ownedByUser(e), nullptr, nullptr});
    }
    {
        auto e = ownerOnly();
        e.push_back(allow(Trustee::Other, rights::GenericAll, "CREATOR OWNER"));
        e.back().inheritOnly = true;
        t.push_back({"InheritOnlyEntriesDoNotApplyToTheObject", ownedByUser(e), nullptr, nullptr});
    }
    {
        AccessList l = ownedByUser(ownerOnly());
        l.owner = Trustee::Other;
        l.ownerName = QStringLiteral("PC\\someoneelse");
        t.push_back({"AnotherOwnerIsRefused", l, "belongs to another user", "belongs to another user"});
    }
    {
        AccessList l = ownedByUser(ownerOnly());
        l.owner = Trustee::Administrators;
        t.push_back({"AdministratorsMayOwnTheFolderOnly", l, "belongs to another user", nullptr});
    }
    {
        AccessList l = ownedByUser({});
        l.hasList = false;
        t.push_back({"NoListGrantsEveryone", l, "every user", "every user"});
    }
    return t;
}

class AccessRules : public ::testing::TestWithParam<Case>
{
};

TEST_P(AccessRules, JudgeFileAndFolder)
{
    const Case &c = GetParam();
    const QString file = JudgePrivateFile(c.list, QStringLiteral("C:/x/sorvel-ca.key"));
    const QString folder = JudgePrivateFolder(c.list, QStringLiteral("C:/x"));
    if (c.fileRefusal) {
        EXPECT_TRUE(file.contains(QString::fromLatin1(c.fileRefusal))) << file.toStdString();
        EXPECT_TRUE(file.contains(QStringLiteral("C:/x/sorvel-ca.key"))) << file.toStdString();
    } else {
        EXPECT_TRUE(file.isEmpty()) << file.toStdString();
    }
    if (c.folderRefusal)
        EXPECT_TRUE(folder.contains(QString::fromLatin1(c.folderRefusal))) << folder.toStdString();
    else
        EXPECT_TRUE(folder.isEmpty()) << folder.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Lists, AccessRules, ::testing::ValuesIn(cases()),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
