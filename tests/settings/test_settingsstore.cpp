#include "platform.h"
#include "settingsfile.h"
#include "settingsstore.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace sorvel::settings;

namespace {

TEST(SettingsList, FirstRunDefaultsComeInOrder)
{
    TSettingsList s;
    SetFirstRunDefaults(s);
    EXPECT_EQ(s.lines(), QByteArrayList({"Port=8080", QByteArray("RelayUrl=") + DefaultRelayUrl,
                                         QByteArray("RandKey=") + DefaultRandKey}));
    EXPECT_STREQ(DefaultRelayUrl, "http://127.0.0.1:8081/rel.cgi");
    EXPECT_EQ(qstrlen(DefaultRandKey), 376u);
    EXPECT_EQ(QByteArray(DefaultRandKey).split(',').size(), 128);

    // Later keys follow in the order they are first written.
    s.setValue("UseProxy", "0");
    s.setValue("KillUnsupport", "1");
    s.setValue("UseProxy", "1");
    EXPECT_EQ(s.lines().mid(3), QByteArrayList({"UseProxy=1", "KillUnsupport=1"}));
}

TEST(SettingsList, LookupAndWriteRules)
{
    TSettingsList s;
    s.setLines({"# a comment without equals", "", "pORT=1", "Port=2", "Name =x", "Odd=a=b", "=empty name",
                "Port"});

    // First match wins, letter case ignored; the name keeps its blanks.
    EXPECT_EQ(s.value("Port"), "1");
    EXPECT_EQ(s.value("port"), "1");
    EXPECT_EQ(s.value("Name"), "");
    EXPECT_EQ(s.value("Name "), "x");
    EXPECT_EQ(s.value("Odd"), "a=b");
    EXPECT_EQ(s.value("Missing"), "");
    EXPECT_TRUE(s.flag("PORT"));
    EXPECT_FALSE(s.flag("Odd"));

    // Writing replaces the first match in place, with the key as the writer spells it.
    s.setValue("Port", "8080");
    EXPECT_EQ(s.lines(), QByteArrayList({"# a comment without equals", "", "Port=8080", "Port=2", "Name =x",
                                         "Odd=a=b", "=empty name", "Port"}));

    // The empty text removes the first match only; the duplicate then becomes visible.
    s.setValue("PORT", "");
    EXPECT_EQ(s.value("Port"), "2");
    EXPECT_EQ(s.lines(), QByteArrayList({"# a comment without equals", "", "Port=2", "Name =x", "Odd=a=b",
                                         "=empty name", "Port"}));

    // Removing an absent key changes nothing; a new key is appended.
    s.setValue("User", "");
    s.setValue("User", "bob");
    EXPECT_EQ(s.lines().size(), 8);
    EXPECT_EQ(s.lines().last(), "User=bob");
    s.setValue("BasicAuth", "1");
    EXPECT_TRUE(s.flag("basicauth"));
}

// A value pasted with line breaks or a NUL cannot forge lines: the proxy host is written
// before the user name, so a forged "User=" inside it would win over the real one.
TEST_F(SettingsFile, WrittenValuesCannotAddLines)
{
    struct Case
    {
        const char *name;
        QByteArray value;
        QByteArray stored; // empty: the line is removed
    };
    const std::vector<Case> cases = {
        {"CR LF and a forged line", "proxy.invalid\r\nUser=attacker", "proxy.invalidUser=attacker"},
        {"lone CR, lone LF", "a\rb\nc", "abc"},
        {"NUL", QByteArray("ab\0RelayUrl=x", 14), "abRelayUrl=x"},
        {"TAB, ESC and other bytes below 0x20", "a\tb\x1b\x01" "c", "abc"},
        {"nothing but controls removes the line", "\r\n\0", ""},
        {"DEL and high bytes stay (the stored password uses them)", "a\x7f\xe6\x97\xa5", "a\x7f\xe6\x97\xa5"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TSettingsList s;
        s.setValue(SettingKey::ProxyServer, "old");
        s.setValue(SettingKey::ProxyServer, c.value);
        s.setValue(SettingKey::User, "real");
        SaveSettings(s, path());
        TSettingsList again;
        LoadSettings(again, path());
        EXPECT_EQ(again.value(SettingKey::User), "real");
        EXPECT_EQ(again.value(SettingKey::ProxyServer), c.stored);
        EXPECT_EQ(again.lines().size(), c.stored.isEmpty() ? 1 : 2);
        EXPECT_EQ(again.lines(), s.lines());
    }
}

TEST_F(SettingsFile, LoadSplitsLinesAndSaveWritesCrLf)
{
    const QByteArray mixed = "User=\xe5\xa4\xaa\xe9\x83\x8e\r\n\x81\x7c=x";
    // POSIX: the bytes as they stand; Windows: decoded from the ANSI code page.
    const QByteArray mixedAsRead = sorvel::platform::LegacyToUtf8(mixed).value_or(mixed);
    const auto linesOf = [](const QByteArray &crlfText) {
        QByteArrayList lines = crlfText.split('\n');
        for (QByteArray &l : lines)
            l.chop(l.endsWith('\r') ? 1 : 0);
        return lines;
    };
    struct Case
    {
        const char *name;
        QByteArray file;
        QByteArrayList lines;
        QByteArray saved;
    };
    const std::vector<Case> cases = {
        {"empty file", "", {}, ""},
        {"crlf", "A=1\r\nB=2\r\n", {"A=1", "B=2"}, "A=1\r\nB=2\r\n"},
        {"last line without break", "A=1\r\nB=2", {"A=1", "B=2"}, "A=1\r\nB=2\r\n"},
        {"lone lf", "A=1\nB=2\n", {"A=1", "B=2"}, "A=1\r\nB=2\r\n"},
        {"lone cr", "A=1\rB=2\r", {"A=1", "B=2"}, "A=1\r\nB=2\r\n"},
        {"mixed, blank lines kept", "A=1\n\r\n\rB\r\n\n", {"A=1", "", "", "B", ""}, "A=1\r\n\r\n\r\nB\r\n\r\n"},
        {"lf cr is two breaks", "A=1\n\rB=2", {"A=1", "", "B=2"}, "A=1\r\n\r\nB=2\r\n"},
        {"zero byte dropped, its line and the rest kept", QByteArray("A=1\r\nB=2\0C=3\r\n\0D=4", 18),
         {"A=1", "B=2C=3", "D=4"}, "A=1\r\nB=2C=3\r\nD=4\r\n"},
        {"hand-edited control bytes written back as read", "A=\t1\x1b[0m\x7f\r\n\x01" "B=2",
         {"A=\t1\x1b[0m\x7f", "\x01" "B=2"}, "A=\t1\x1b[0m\x7f\r\n\x01" "B=2\r\n"},
        // A file that is not UTF-8 is read as the system reads such text and written back
        // byte for byte.
        {"utf-8 and other bytes pass", mixed, linesOf(mixedAsRead),
         "User=\xe5\xa4\xaa\xe9\x83\x8e\r\n\x81\x7c=x\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(c.file);
        TSettingsList s;
        s.setLines({"stale=line"});
        LoadSettings(s, path());
        EXPECT_EQ(s.lines(), c.lines);
        SaveSettings(s, path());
        EXPECT_EQ(readFile(), c.saved);
    }
}

TEST_F(SettingsFile, UnknownLinesSurviveAnEditInPlace)
{
    writeFile("; notes\r\n\r\nport=9000\r\nFoo=bar\nPort=1\r\nRandKey=1,2\r\n");
    TSettingsList s;
    LoadSettings(s, path());
    s.setValue("Port", "8080");
    s.setValue("RandKey", "");
    s.setValue("User", "me");
    SaveSettings(s, path());
    EXPECT_EQ(readFile(), "; notes\r\n\r\nPort=8080\r\nFoo=bar\r\nPort=1\r\nUser=me\r\n");
}

TEST_F(SettingsFile, UnreadableFileRaisesWithPath)
{
    // A folder where the file should be: it exists but cannot be read, also for root.
    ASSERT_TRUE(QDir(m_dir.path()).mkdir("sorvel.ini"));
    TSettingsList s;
    s.setLines({"kept"});
    try {
        LoadSettings(s, path());
        FAIL() << "no error raised";
    } catch (const ESettingsError &e) {
        EXPECT_NE(std::string(e.what()).find(path().toStdString()), std::string::npos) << e.what();
    }
    EXPECT_EQ(s.lines(), QByteArrayList({"kept"}));
    EXPECT_THROW(LoadSettings(s, path("absent.ini")), ESettingsError);
}

TEST_F(SettingsFile, SaveToAPlaceThatCannotHoldAFileRaises)
{
    writeFile("not a folder", "plain");
    TSettingsList s;
    s.setValue("Port", "8080");
    struct Case
    {
        const char *name;
        QString target;
    };
    ASSERT_TRUE(QDir(m_dir.path()).mkdir("folder"));
    const std::vector<Case> cases = {
        {"parent is a regular file", path("plain/sorvel.ini")},
        {"parent does not exist", path("missing/sorvel.ini")},
        {"target is a folder", path("folder")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(SaveSettings(s, c.target), ESettingsError);
    }
    EXPECT_EQ(readFile("plain"), "not a folder");
    EXPECT_TRUE(QFileInfo(path("folder")).isDir());
}

TEST(SplitRelayUrls, Pieces)
{
    struct Case
    {
        QByteArray joined;
        QByteArrayList entries;
    };
    const std::vector<Case> cases = {
        {"", {""}},
        {"http://a/rel.cgi", {"http://a/rel.cgi"}},
        {"a|b", {"a", "b"}},
        {"a||b|", {"a", "", "b", ""}},
        {"|", {"", ""}},
        {" a | b ", {" a ", " b "}},
        {"\xe5\xa4\xaa|x", {"\xe5\xa4\xaa", "x"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.joined.toStdString());
        QByteArrayList list{"old"};
        SplitRelayUrls(list, c.joined);
        EXPECT_EQ(list, c.entries);
    }
}

} // namespace
