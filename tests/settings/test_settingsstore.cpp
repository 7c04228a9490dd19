#include "settingsstore.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

using namespace sorvel::settings;

namespace {

class SettingsFile : public ::testing::Test
{
protected:
    QString path(const QString &name = QStringLiteral("sorvel.ini")) const { return m_dir.filePath(name); }

    void writeFile(const QByteArray &bytes, const QString &name = QStringLiteral("sorvel.ini")) const
    {
        QFile f(path(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(f.write(bytes), bytes.size());
    }

    QByteArray readFile(const QString &name = QStringLiteral("sorvel.ini")) const
    {
        QFile f(path(name));
        if (!f.open(QIODevice::ReadOnly))
            return "<unreadable>";
        return f.readAll();
    }

    // Load the bytes, save them back and return the file's new contents.
    QByteArray roundTrip(const QByteArray &bytes)
    {
        writeFile(bytes);
        TSettingsList s;
        LoadSettings(s, path());
        SaveSettings(s, path());
        return readFile();
    }

    static mode_t modeOf(const QString &p)
    {
        struct stat st {};
        if (::stat(QFile::encodeName(p).constData(), &st) != 0)
            return mode_t(-1);
        return st.st_mode & 07777;
    }

    QTemporaryDir m_dir;
};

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
        {"utf-8 and other bytes pass", "User=\xe5\xa4\xaa\xe9\x83\x8e\r\n\x81\x7c=x", {"User=\xe5\xa4\xaa\xe9\x83\x8e", "\x81\x7c=x"},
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

TEST_F(SettingsFile, FailedSaveRaisesAndKeepsTheOldFile)
{
    const QByteArray old("Port=1234\r\nRelayUrl=http://127.0.0.1:1/rel.cgi\r\n");
    struct Case
    {
        const char *name;
        qsizetype valueSize;
        rlim_t limit;
    };
    // A file size limit makes the write fail part-way, as a full disk would; it binds root
    // too. A small file fails only when its buffered bytes are written at the end.
    const std::vector<Case> cases = {
        {"fails while writing", 64 * 1024, 4096},
        {"fails when the last bytes go out", 200, 100},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(old);
        TSettingsList s;
        s.setValue("Port", "8080");
        s.setValue("RandKey", QByteArray(c.valueSize, '7'));

        struct rlimit saved {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = saved;
        small.rlim_cur = c.limit;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        bool raised = false;
        std::string message;
        try {
            SaveSettings(s, path());
        } catch (const ESettingsError &e) {
            raised = true;
            message = e.what();
        }
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, oldHandler);

        EXPECT_TRUE(raised);
        EXPECT_NE(message.find(path().toStdString()), std::string::npos) << message;
        EXPECT_EQ(readFile(), old);
        // No temporary file is left beside it.
        EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList({"sorvel.ini"}));
    }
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

// The file holds RandKey and the password enciphered with it: every save leaves it private,
// whatever mode it had.
TEST_F(SettingsFile, EverySaveLeavesTheFilePrivate)
{
    TSettingsList s;
    s.setValue("Password", "secret");

    const mode_t oldMask = ::umask(022);
    SaveSettings(s, path());
    ::umask(oldMask);
    EXPECT_EQ(modeOf(path()), mode_t(0600));

    for (const mode_t mode : {mode_t(0644), mode_t(0640), mode_t(0604), mode_t(0666), mode_t(0600)}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(::chmod(QFile::encodeName(path()).constData(), mode), 0);
        s.setValue("Port", QByteArray::number(mode));
        SaveSettings(s, path());
        EXPECT_EQ(modeOf(path()), mode_t(0600));
        EXPECT_EQ(readFile(), "Password=secret\r\nPort=" + QByteArray::number(mode) + "\r\n");
    }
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
