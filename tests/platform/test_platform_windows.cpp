// The Windows side of the platform layer against Windows itself (under Wine in the build):
// the access lists of owner-only files read back through the system and judged by the
// refusal rules, the spool's sharing and deletion, the settings folder and the ANSI code
// page, the Run value and the Root store entry.

#include "catrust.h"
#include "localca.h"
#include "platform.h"
#include "settingslocation.h"
#include "settingsstore.h"
#include "termination.h"

#include <QCoreApplication>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTextStream>

#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <wincrypt.h>

#include <io.h>

#include <iostream>

using namespace sorvel::settings;
using namespace sorvel::tls;

using namespace sorvel::platform;

namespace {

std::wstring native(const QString &path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

std::vector<BYTE> sidOf(WELL_KNOWN_SID_TYPE type)
{
    DWORD size = SECURITY_MAX_SID_SIZE;
    std::vector<BYTE> sid(size);
    EXPECT_TRUE(CreateWellKnownSid(type, nullptr, sid.data(), &size));
    sid.resize(size);
    return sid;
}

struct ReadBack
{
    bool isProtected = false;
    std::vector<std::pair<std::vector<BYTE>, DWORD>> allowed; // SID and mask of each allow entry
};

// The access list as Windows reports it.
ReadBack readBack(const QString &path)
{
    ReadBack r;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    std::wstring p = native(path);
    EXPECT_EQ(GetNamedSecurityInfoW(p.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                    nullptr, &sd),
              DWORD(ERROR_SUCCESS));
    if (!sd)
        return r;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(sd, &control, &revision);
    r.isProtected = control & SE_DACL_PROTECTED;
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void *ace = nullptr;
        GetAce(dacl, i, &ace);
        auto *a = static_cast<ACCESS_ALLOWED_ACE *>(ace);
        if (a->Header.AceType != ACCESS_ALLOWED_ACE_TYPE)
            continue;
        PSID sid = PSID(&a->SidStart);
        auto *bytes = static_cast<BYTE *>(sid);
        r.allowed.push_back({std::vector<BYTE>(bytes, bytes + GetLengthSid(sid)), a->Mask});
    }
    LocalFree(sd);
    return r;
}

// Adds an allow entry for a well-known account to the file's list, as an explorer's
// "Security" tab or an unpacked zip under C:\ would.
void grant(const QString &path, WELL_KNOWN_SID_TYPE who, DWORD mask)
{
    std::vector<BYTE> sid = sidOf(who);
    PACL old = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    std::wstring p = native(path);
    ASSERT_EQ(GetNamedSecurityInfoW(p.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &old, nullptr,
                                    &sd),
              DWORD(ERROR_SUCCESS));
    EXPLICIT_ACCESS_W ea{};
    ea.grfAccessPermissions = mask;
    ea.grfAccessMode = GRANT_ACCESS;
    ea.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    ea.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sid.data());
    PACL updated = nullptr;
    ASSERT_EQ(SetEntriesInAclW(1, &ea, old, &updated), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(SetNamedSecurityInfoW(p.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, updated, nullptr),
              DWORD(ERROR_SUCCESS));
    LocalFree(updated);
    LocalFree(sd);
}

bool hasSid(const ReadBack &r, const std::vector<BYTE> &sid)
{
    for (const auto &[s, mask] : r.allowed)
        if (s == sid)
            return true;
    return false;
}

// A private folder of the test's own, as Sorvel makes %APPDATA%\Sorvel.
QString privateFolder(QTemporaryDir &dir)
{
    QString error;
    const QString folder = dir.filePath("private");
    EXPECT_TRUE(MakePrivateFolder(folder, error)) << error.toStdString();
    return folder;
}

// Whether the list as read back grants someone other than the user, SYSTEM and
// Administrators a right to the file's data.
bool grantsAnotherAccount(const ReadBack &r)
{
    const std::vector<BYTE> mine = [] {
        HANDLE token = nullptr;
        OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        std::vector<BYTE> buffer(size);
        GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
        CloseHandle(token);
        PSID sid = reinterpret_cast<TOKEN_USER *>(buffer.data())->User.Sid;
        auto *b = static_cast<BYTE *>(sid);
        return std::vector<BYTE>(b, b + GetLengthSid(sid));
    }();
    const DWORD data = FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE | WRITE_DAC | WRITE_OWNER
        | GENERIC_ALL | GENERIC_READ | GENERIC_WRITE;
    for (const auto &[sid, mask] : r.allowed)
        if (sid != mine && sid != sidOf(WinLocalSystemSid) && sid != sidOf(WinBuiltinAdministratorsSid) && (mask & data))
            return true;
    return false;
}

// Wine keeps an access list given when a file is made, as Unix mode bits, and reads lists
// back from those bits; a list set later is not kept. The checks below hold on Windows and
// under Wine; what Wine cannot hold is said where it is skipped.
TEST(WindowsAccess, AnOwnerOnlyFileGrantsNobodyElseAndPassesTheRules)
{
    QTemporaryDir dir;
    const QString folder = privateFolder(dir);
    const QString path = folder + "/sorvel-ca.key";
    const int fd = CreateNewFile(path, true);
    ASSERT_GE(fd, 0);
    _close(fd);

    const ReadBack r = readBack(path);
    EXPECT_FALSE(grantsAnotherAccount(r));
    EXPECT_TRUE(hasSid(r, sidOf(WinLocalSystemSid)));
    QString error;
    EXPECT_TRUE(CheckPrivateFile(path, error)) << error.toStdString();
    EXPECT_TRUE(CheckPrivateFolder(folder, error)) << error.toStdString();
}

// The rules judge the list the system reports: a file any other account may read is
// refused, naming the account. A file made without a list of its own (as an unpacked zip's
// or an editor's) takes the defaults, which under Wine let Everyone read; the entries
// granted afterwards count as soon as the system keeps them.
TEST(WindowsAccess, AFileThatAnotherAccountOrGroupMayReadIsRefused)
{
    const struct
    {
        const char *name;
        WELL_KNOWN_SID_TYPE who;
        DWORD mask;
        bool refused;
    } cases[] = {
        {"AuthenticatedUsersRead", WinAuthenticatedUserSid, FILE_GENERIC_READ, true},
        {"EveryoneRead", WinWorldSid, FILE_GENERIC_READ, true},
        {"UsersWrite", WinBuiltinUsersSid, FILE_GENERIC_WRITE, true},
        {"AuthenticatedUsersAttributesOnly", WinAuthenticatedUserSid, FILE_READ_ATTRIBUTES | SYNCHRONIZE, false},
        {"SystemAll", WinLocalSystemSid, FILE_ALL_ACCESS, false},
    };
    int keptGrants = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString path = privateFolder(dir) + "/sorvel-ca.key";
        const int fd = CreateNewFile(path, true);
        ASSERT_GE(fd, 0);
        _close(fd);
        grant(path, c.who, c.mask);
        const ReadBack r = readBack(path);
        QString error;
        const bool refused = !CheckPrivateFile(path, error);
        EXPECT_EQ(refused, grantsAnotherAccount(r)) << error.toStdString();
        if (hasSid(r, sidOf(c.who)) && c.who != WinLocalSystemSid) {
            ++keptGrants;
            EXPECT_EQ(refused, c.refused) << error.toStdString();
        }
        if (refused) {
            EXPECT_TRUE(error.contains("other users")) << error.toStdString();
        }
    }
    if (keptGrants == 0)
        std::cout << "note: this system kept none of the entries granted after the files were made (Wine)\n";

    // Made without a list of its own.
    QTemporaryDir dir;
    const QString plain = privateFolder(dir) + "/plain.key";
    writeFile(plain, "key");
    const ReadBack r = readBack(plain);
    QString error;
    EXPECT_EQ(!CheckPrivateFile(plain, error), grantsAnotherAccount(r)) << error.toStdString();
    if (grantsAnotherAccount(r)) {
        EXPECT_TRUE(error.contains("other users")) << error.toStdString();
    }
}

TEST(WindowsAccess, AFolderIsRefusedWhenOthersMayRemoveWhatItHolds)
{
    QTemporaryDir dir;
    const QString folder = privateFolder(dir);
    QString error;
    EXPECT_TRUE(CheckPrivateFolder(folder, error)) << error.toStdString();
    // A folder made with the defaults (readable by others under Wine) passes: reading and
    // adding files replaces nothing.
    const QString plain = dir.filePath("plain");
    ASSERT_TRUE(CreateDirectoryW(native(plain).c_str(), nullptr));
    EXPECT_TRUE(CheckPrivateFolder(plain, error)) << error.toStdString();
    grant(folder, WinAuthenticatedUserSid, FILE_DELETE_CHILD);
    if (!hasSid(readBack(folder), sidOf(WinAuthenticatedUserSid)))
        GTEST_SKIP() << "this system keeps no entry granted after the folder was made (Wine)";
    EXPECT_FALSE(CheckPrivateFolder(folder, error));
    EXPECT_TRUE(error.contains("can be written by other users")) << error.toStdString();
}

// The settings file is made owner-only from its creation (a list set afterwards would not
// survive everywhere), at each save: a later start accepts it.
TEST(WindowsAccess, EverySaveLeavesTheSettingsFileOwnerOnly)
{
    QTemporaryDir dir;
    const QString folder = privateFolder(dir);
    const QString path = folder + "/sorvel.ini";
    TSettingsList settings;
    SetFirstRunDefaults(settings);
    for (const char *port : {"8080", "8081"}) {
        SCOPED_TRACE(port);
        settings.setValue("Port", port);
        SaveSettings(settings, path);
        EXPECT_TRUE(readFile(path).startsWith(QByteArray("Port=") + port + "\r\n"));
        EXPECT_FALSE(grantsAnotherAccount(readBack(path)));
        QString error;
        EXPECT_TRUE(CheckPrivateFile(path, error)) << error.toStdString();
        EXPECT_EQ(QDir(folder).entryList(QDir::Files).size(), 1); // no temporary file left
    }
    // A file that others were given is theirs no more after the save.
    grant(path, WinBuiltinUsersSid, FILE_GENERIC_READ);
    if (!hasSid(readBack(path), sidOf(WinBuiltinUsersSid))) {
        std::cout << "note: this system keeps no entry granted after the file was made (Wine)\n";
        return;
    }
    SaveSettings(settings, path);
    EXPECT_FALSE(hasSid(readBack(path), sidOf(WinBuiltinUsersSid)));
}

TEST(WindowsSpool, NoOtherHandleOpensItAndItIsGoneAfterClose)
{
    QTemporaryDir dir;
    const int fd = OpenSpoolFile(QFile::encodeName(dir.path()), true);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(_write(fd, "body", 4), 4);
    const QStringList files = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System);
    ASSERT_EQ(files.size(), 1);
    const QString path = dir.filePath(files.front());
    for (DWORD access : {DWORD(GENERIC_READ), DWORD(GENERIC_WRITE), DWORD(DELETE)}) {
        const HANDLE h = CreateFileW(native(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE) << access;
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }
    EXPECT_FALSE(grantsAnotherAccount(readBack(path)));
    _close(fd);
    EXPECT_FALSE(QFileInfo::exists(path));

    // Without a folder given: %TEMP%.
    const int inTemp = OpenSpoolFile({}, true);
    EXPECT_GE(inTemp, 0);
    _close(inTemp);
}

TEST(WindowsSettings, TheUsersFolderIsAppDataAndTheInstalledCopyUsesIt)
{
    const QString appData = QDir::fromNativeSeparators(qEnvironmentVariable("APPDATA"));
    ASSERT_FALSE(appData.isEmpty());
    EXPECT_EQ(UserSettingsFolder().toLower(), (appData + "/Sorvel").toLower());

    QTemporaryDir dir;
    TSettingsPlace place = ProbeSettingsPlace(dir.path());
    EXPECT_TRUE(place.dirWritable);
    EXPECT_TRUE(ChooseSettingsLocation(place).besideProgram);
    writeFile(dir.filePath("installed"), {});
    place = ProbeSettingsPlace(dir.path());
    EXPECT_TRUE(place.installed);
    const TSettingsLocation where = ChooseSettingsLocation(place);
    EXPECT_FALSE(where.besideProgram);
    EXPECT_EQ(where.iniPath.toLower(), (appData + "/Sorvel/sorvel.ini").toLower());
}

// Run with the ANSI code page 932 (Wine: LANG=ja_JP.UTF-8): a file from a Japanese
// editor reads as the characters it holds and is written back as it was.
TEST(WindowsSettings, ACp932FileIsDecodedAndWrittenBackInCp932)
{
    if (GetACP() != 932)
        GTEST_SKIP() << "the ANSI code page is " << GetACP() << ", not 932";
    const QByteArray cp932 = "Port=8080\r\nUser=\x93\xfa\x96\x7b\x8c\xea\r\nMemo=\xdb\xb8\xde\xb2\xdd\r\n";
    QTemporaryDir dir;
    const QString path = dir.filePath("sorvel.ini");
    writeFile(path, cp932);
    TSettingsList settings;
    LoadSettings(settings, path);
    EXPECT_EQ(settings.encoding(), TSettingsList::Encoding::Legacy);
    EXPECT_EQ(QString::fromUtf8(settings.value("User")), QString::fromUtf8("日本語"));
    EXPECT_EQ(QString::fromUtf8(settings.value("Memo")), QString::fromUtf8("ﾛｸﾞｲﾝ"));
    SaveSettings(settings, path);
    EXPECT_EQ(readFile(path), cp932);

    // A value CP932 has no form for: the file becomes UTF-8 rather than lose it.
    settings.setValue("User", "日本語 €");
    SaveSettings(settings, path);
    TSettingsList again;
    LoadSettings(again, path);
    EXPECT_EQ(again.encoding(), TSettingsList::Encoding::Utf8);
    EXPECT_EQ(QString::fromUtf8(again.value("User")), QString::fromUtf8("日本語 €"));
}

TEST(WindowsLoginStart, TheRunValueHoldsTheQuotedPathAndTheMarkFollowsIt)
{
    const QString key = QStringLiteral("HKEY_CURRENT_USER\\Software\\SorvelTest\\Run");
    QString error;
    ASSERT_TRUE(SetLoginStart(false, key, {}, error)) << error.toStdString(); // nothing there yet
    EXPECT_FALSE(LoginStartIsOn(key));
    ASSERT_TRUE(SetLoginStart(true, key, QStringLiteral("C:/Program Files/Sorvel/sorvel.exe"), error))
        << error.toStdString();
    EXPECT_TRUE(LoginStartIsOn(key));
    wchar_t value[512];
    DWORD size = sizeof value;
    ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, L"Software\\SorvelTest\\Run", L"Sorvel", RRF_RT_REG_SZ, nullptr, value,
                           &size),
              LSTATUS(ERROR_SUCCESS));
    EXPECT_EQ(QString::fromWCharArray(value), QStringLiteral("\"C:\\Program Files\\Sorvel\\sorvel.exe\""));
    ASSERT_TRUE(SetLoginStart(false, key, {}, error)) << error.toStdString();
    EXPECT_FALSE(LoginStartIsOn(key));
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\SorvelTest");
    EXPECT_EQ(LoginStartLocation(), QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"));
}

bool inRootStore(const QByteArray &sha1)
{
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
    if (!store)
        return false;
    QByteArray hash = sha1;
    CRYPT_HASH_BLOB blob{DWORD(hash.size()), reinterpret_cast<BYTE *>(hash.data())};
    PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &blob, nullptr);
    if (found)
        CertFreeCertificateContext(found);
    CertCloseStore(store, 0);
    return found != nullptr;
}

TEST(WindowsTrust, TheCaGoesIntoTheRootStoreAndFirefoxProfilesAndOutAgain)
{
    QTemporaryDir dir;
    const QString folder = privateFolder(dir);
    // Firefox profiles of a stand-in %APPDATA%: one with a user.js of the user's own, one
    // without, one where the user set the setting already.
    const QString appData = dir.filePath("appdata");
    const QString profiles = appData + "/Mozilla/Firefox/Profiles";
    ASSERT_TRUE(QDir().mkpath(profiles + "/a.default"));
    ASSERT_TRUE(QDir().mkpath(profiles + "/b.other"));
    ASSERT_TRUE(QDir().mkpath(profiles + "/c.own"));
    const QByteArray own = "user_pref(\"browser.startup.page\", 3);\r\n";
    const QByteArray set = "user_pref(\"security.enterprise_roots.enabled\", false);\r\n";
    writeFile(profiles + "/a.default/user.js", own);
    writeFile(profiles + "/c.own/user.js", set);
    const QByteArray savedAppData = qgetenv("APPDATA");
    qputenv("APPDATA", QDir::toNativeSeparators(appData).toLocal8Bit());

    QString out;
    QString err;
    QTextStream o(&out);
    QTextStream e(&err);
    ASSERT_EQ(InstallCa(folder, o, e), 0) << err.toStdString();
    o.flush();
    const QByteArray pem = readFile(folder + "/" + CaCertFileName);
    const QByteArray body = pem.mid(pem.indexOf('\n') + 1);
    const QByteArray der = QByteArray::fromBase64(body.left(body.indexOf("-----END")).simplified().replace(' ', ""));
    const QByteArray sha1 = QCryptographicHash::hash(der, QCryptographicHash::Sha1);
    EXPECT_TRUE(inRootStore(sha1));
    EXPECT_TRUE(out.contains(QString::fromLatin1(sha1.toHex().toUpper()))) << out.toStdString();
    EXPECT_TRUE(readFile(profiles + "/a.default/user.js").startsWith(own));
    EXPECT_TRUE(readFile(profiles + "/a.default/user.js").contains("\"security.enterprise_roots.enabled\", true"));
    EXPECT_TRUE(readFile(profiles + "/b.other/user.js").contains("\"security.enterprise_roots.enabled\", true"));
    EXPECT_EQ(readFile(profiles + "/c.own/user.js"), set);

    ASSERT_EQ(RemoveCa(folder, o, e), 0) << err.toStdString();
    o.flush();
    std::cout << out.toStdString();
    EXPECT_FALSE(inRootStore(sha1));
    EXPECT_EQ(readFile(profiles + "/a.default/user.js"), own);
    EXPECT_FALSE(QFileInfo::exists(profiles + "/b.other/user.js"));
    EXPECT_EQ(readFile(profiles + "/c.own/user.js"), set);
    qputenv("APPDATA", savedAppData);
}

} // namespace

namespace {

// Runs the event loop until `done` or about five seconds passed.
template <typename F>
bool waitFor(F done)
{
    const qint64 until = GetTickCount64() + 5000;
    while (!done() && qint64(GetTickCount64()) < until) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        Sleep(10);
    }
    return done();
}

// The close message that taskkill posts to every top-level window of the process, and the
// end of the session, ask for the quit; a click on a close button (SC_CLOSE first) does not.
TEST(WindowsTermination, CloseMessagesAndTheSessionsEndAskForTheQuit)
{
    TTerminationWatcher watcher;
    if (!watcher.isActive())
        GTEST_SKIP() << "no window can be made here (Wine needs a display: run under xvfb-run)";
    int quits = 0;
    QObject::connect(&watcher, &TTerminationWatcher::quitRequested, [&quits] { ++quits; });
    const HWND own = FindWindowW(L"SorvelTerminationWatcher", nullptr);
    ASSERT_TRUE(own);
    DWORD pid = 0;
    GetWindowThreadProcessId(own, &pid);
    EXPECT_EQ(pid, GetCurrentProcessId());

    ASSERT_TRUE(PostMessageW(own, WM_CLOSE, 0, 0));
    EXPECT_TRUE(waitFor([&] { return quits == 1; }));
    EXPECT_TRUE(IsWindow(own)); // it stays until the program ends

    // The session: asked first (yes), then ended; the quit runs before the answer returns.
    EXPECT_EQ(SendMessageW(own, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), LRESULT(TRUE));
    EXPECT_EQ(quits, 1);
    SendMessageW(own, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
    EXPECT_EQ(quits, 2);
    SendMessageW(own, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF); // once only
    EXPECT_EQ(quits, 2);

    // taskkill itself, as a user or a script runs it.
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::wstring line = L"taskkill.exe /PID " + std::to_wstring(GetCurrentProcessId());
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi));
    EXPECT_TRUE(waitFor([&] { return quits == 3; })) << quits;
    WaitForSingleObject(pi.hProcess, 5000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}

} // namespace
