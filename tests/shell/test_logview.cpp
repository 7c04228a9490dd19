// Log lines from pages and origins: shown and mirrored with their control characters made
// visible, and a view that keeps only its newest lines.

#include "shellfixture.h"

#include "logview.h"

#include <QLoggingCategory>
#include <QPlainTextEdit>

#include <mutex>

using namespace sorvel::shell;

namespace {

TEST(LogEscape, ControlCharactersBecomeVisible)
{
    struct Case
    {
        const char *name;
        QByteArray line;
        QString shown;
    };
    const std::vector<Case> cases = {
        {"plain text stays", "GET 1 http://a/b?c=d", "GET 1 http://a/b?c=d"},
        {"backslash doubled", "RESP 1 a\\b", "RESP 1 a\\\\b"},
        {"CR and a forged line", "RESP 1 200 OK\rRESP 99:Decrypt OK", "RESP 1 200 OK\\rRESP 99:Decrypt OK"},
        {"LF and TAB", "a\nb\tc", "a\\nb\\tc"},
        {"terminal escape", "RESP 1 200 \x1b[2J\x1b]0;t\x07", "RESP 1 200 \\x1B[2J\\x1B]0;t\\x07"},
        {"zero byte and DEL", QByteArray("a\0b\x7f", 4), "a\\x00b\\x7F"},
        {"bidi override and isolate", "x\xe2\x80\xae" "gpj.exe\xe2\x81\xa6y\xe2\x81\xa9", "x\\u202Egpj.exe\\u2066y\\u2069"},
        {"every bidi control", "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x81\xa7\xe2\x81\xa8",
         "\\u202A\\u202B\\u202C\\u202D\\u2067\\u2068"},
        {"line separators and NEL", "a\xe2\x80\xa8" "b\xe2\x80\xa9" "c\xc2\x85", "a\\u2028b\\u2029c\\u0085"},
        {"Japanese text stays", "RESP 1 200 OK ｱｲｳ 日本", QString::fromUtf8("RESP 1 200 OK ｱｲｳ 日本")},
        {"bytes that are not UTF-8", "a\xff\xfe" "b", QString::fromUtf8("a\xef\xbf\xbd\xef\xbf\xbd" "b")},
        {"neighbours of the bidi range stay", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5", "\\u2029\xe2\x80\xaf\xe2\x81\xa5"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EscapeLogLine(c.line), c.shown);
        EXPECT_EQ(ShownLogLine(c.line, 4096), c.shown);
    }
}

TEST(LogEscape, LongLinesAreCutForTheViewOnly)
{
    const QString ellipsis(QChar(0x2026));
    struct Case
    {
        const char *name;
        QByteArray line;
        QString shown;
    };
    const std::vector<Case> cases = {
        {"exactly the limit", QByteArray(8, 'a'), QString(8, 'a')},
        {"one past the limit", QByteArray(9, 'a'), QString(8, 'a') + ellipsis},
        {"escapes count as shown", "abcdef\r\r", "abcdef\\r" + ellipsis},
        {"2 MB URL", "GET 1 http://x/?" + QByteArray(2 * 1024 * 1024, 'q'), "GET 1 ht" + ellipsis},
        {"a character of two halves is not split", "abcdefg\xf0\x9f\x98\x80", "abcdefg" + ellipsis},
        {"three-byte characters", QByteArray("\xe6\x97\xa5").repeated(4000), QString(8, QChar(0x65E5)) + ellipsis},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ShownLogLine(c.line, 8), c.shown);
    }
    const QByteArray huge = "GET 1 http://x/?" + QByteArray(2 * 1024 * 1024, '\r');
    EXPECT_EQ(EscapeLogLine(huge).size(), 16 + 2 * 2 * 1024 * 1024) << "the mirror's line stays whole";
}

TEST(LogView, KeepsTheNewestLinesWithinItsBound)
{
    QPlainTextEdit view;
    TLogView log(&view, 100, 20);
    for (int i = 0; i < 30; ++i)
        log.append("line " + QByteArray::number(i));
    log.flush();
    QStringList lines = view.toPlainText().split('\n');
    EXPECT_LE(view.toPlainText().size() + 1, 100);
    EXPECT_EQ(lines.last(), "line 29");
    // Every line shown is one of the newest, in order, with none missing in between.
    const int first = lines.first().mid(5).toInt();
    for (int k = 0; k < lines.size(); ++k)
        EXPECT_EQ(lines[k], "line " + QString::number(first + k));

    // Lines added later push the oldest ones out of the view itself.
    for (int round = 0; round < 5; ++round) {
        log.append("round " + QByteArray::number(round) + QByteArray(40, 'x'));
        log.flush();
        EXPECT_LE(view.toPlainText().size() + 1, 100);
        EXPECT_TRUE(view.toPlainText().startsWith("line ") || view.toPlainText().startsWith("round "));
        EXPECT_TRUE(view.toPlainText().endsWith(QString::fromLatin1("round %1").arg(round) + QString(13, 'x') + QChar(0x2026)));
    }
    EXPECT_EQ(log.shownChars(), view.toPlainText().size() + 1);
}

// The bound counts characters as the view does, whatever the lines hold: two-byte, three-byte
// and four-byte (two halves in the view) characters and escaped controls, through many rounds
// of the oldest waiting lines going; and the view never keeps a line older than one that went.
TEST(LogView, BoundCountsTheViewsCharactersForEveryKindOfLine)
{
    const std::vector<QByteArray> kinds = {
        "GET 1 http://a/plain",
        "GET 2 http://a/\xc3\xa9t\xc3\xa9",                 // two-byte characters
        "GET 3 http://a/" + QByteArray("\xe6\x97\xa5").repeated(9), // three-byte characters
        "GET 4 http://a/\xf0\x9f\x98\x80\xf0\x9f\x98\x81",       // four-byte characters
        "RESP 5 200 OK\r\x1b[2K\xc2\x85",                    // escaped controls
        "GET 6 http://a/?" + QByteArray(300, 'q'),           // cut with "…"
    };
    QPlainTextEdit view;
    TLogView log(&view, 1000, 40);
    QStringList expected; // every line as shown, in order
    int n = 0;
    for (int round = 0; round < 40; ++round) {
        for (int i = 0; i < 500; ++i, ++n) { // more than 64 KiB of waiting lines dropped per round
            const QByteArray line = kinds[size_t(n % kinds.size())] + ' ' + QByteArray::number(n);
            expected.append(ShownLogLine(line, 40));
            log.append(line);
        }
        log.flush();
        SCOPED_TRACE(round);
        const QString text = view.toPlainText();
        ASSERT_LE(text.size() + 1, 1000);
        ASSERT_GT(text.size() + 1, 1000 - 2 * 42) << "no more lines dropped than the bound asks";
        ASSERT_EQ(log.shownChars(), text.size() + 1);
        const QStringList lines = text.split('\n');
        ASSERT_EQ(lines, expected.mid(expected.size() - lines.size())) << "the newest lines, whole, in order";
    }
}

class LogForm : public ShellFixture
{
protected:
    void SetUp() override
    {
        ShellFixture::SetUp();
        writeUsualIni();
    }
};

// A page loading many images with huge URLs, and an origin with a hostile reason phrase:
// the view holds the newest lines, none longer than the cut, escaped; nothing grows beyond
// the bound however many lines come while the window is hidden.
TEST_F(LogForm, HugeLinesStayBoundedAndEscaped)
{
    TFrmSorvel &w = make();
    const QByteArray url = "http://127.0.0.1:1/img?" + QByteArray(2 * 1024 * 1024, 'u');
    for (int i = 0; i < 300; ++i)
        w.AddLog("GET " + QByteArray::number(i) + ' ' + url);
    w.AddLog("RESP 300 200 OK\rRESP 99:Decrypt OK\x1b[2K");
    QStringList lines = logLines();
    ASSERT_EQ(lines.size(), 302);
    for (int i = 1; i <= 300; ++i)
        ASSERT_EQ(lines[i].size(), 4097) << i;
    EXPECT_TRUE(lines[300].endsWith(QChar(0x2026)));
    EXPECT_EQ(lines.last(), "RESP 300 200 OK\\rRESP 99:Decrypt OK\\x1B[2K");

    // 20 MiB more of shown text while hidden: the view keeps the newest 16 MiB.
    const QByteArray longLine(4095, 'L');
    for (int i = 0; i < 5000; ++i)
        w.AddLog(QByteArray::number(i) + ' ' + longLine);
    lines = logLines();
    const QString text = w.Memo1->toPlainText();
    EXPECT_LE(text.size() + 1, TLogView::DefaultMaxChars);
    EXPECT_GT(text.size() + 1, TLogView::DefaultMaxChars - 2 * 4097);
    EXPECT_TRUE(lines.last().startsWith("4999 "));
    EXPECT_FALSE(text.contains("Start service")) << "the oldest lines went first";
}

// The mirror on the logging category carries the same escaped text, whole.
TEST_F(LogForm, MirrorCarriesWholeEscapedLines)
{
    static std::mutex lock;
    static QStringList seen;
    QLoggingCategory::setFilterRules(QStringLiteral("sorvel.log.info=true"));
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext &ctx, const QString &msg) {
            if (ctx.category && QByteArrayView(ctx.category) == "sorvel.log") {
                std::lock_guard<std::mutex> hold(lock);
                seen.append(msg);
            }
        });
    TFrmSorvel &w = make();
    const QByteArray longUrl = "GET 1 http://x/?" + QByteArray(10000, 'q') + "\r\n";
    w.AddLog(longUrl);
    w.AddLog("RESP 1 200 \x1b]0;pwned\x07\xe2\x80\xae");
    qInstallMessageHandler(previous);
    QLoggingCategory::setFilterRules(QStringLiteral("sorvel.log.info=false"));
    std::lock_guard<std::mutex> hold(lock);
    ASSERT_GE(seen.size(), 2);
    EXPECT_EQ(seen[seen.size() - 2], "GET 1 http://x/?" + QString(10000, 'q') + "\\r\\n");
    EXPECT_EQ(seen.last(), "RESP 1 200 \\x1B]0;pwned\\x07\\u202E");
}

} // namespace
