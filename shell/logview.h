#pragma once
// How log lines are shown: control characters made visible, so that a reason phrase or a
// URL from a page can neither move the cursor of a terminal nor forge a line of its own,
// and a view that keeps only the newest lines, so that a program running for weeks does
// not grow without end.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <deque>

class QPlainTextEdit;

namespace sorvel::shell {

// The line with a backslash as "\\", CR as "\r", LF as "\n", TAB as "\t", every other
// character below 0x20 and DEL as "\xHH", the C1 controls, the line and paragraph
// separators and the bidirectional controls (U+202A to U+202E, U+2066 to U+2069) as
// "\uHHHH". Bytes that are not UTF-8 become the replacement character. With maxChars >= 0
// only enough of the line is turned to tell whether it is longer than that.
QString EscapeLogLine(QByteArrayView line, qsizetype maxChars = -1);

// The line as the view shows it: escaped, and cut after maxChars characters with "…".
QString ShownLogLine(QByteArrayView line, qsizetype maxChars);

// The lines on their way to the log view and the view's own bound. Lines wait here until
// flush() hands them to the view in one go; the view and the waiting lines together hold
// at most maxChars characters (line breaks counted), the oldest lines going first.
class TLogView
{
public:
    static constexpr qsizetype DefaultMaxChars = 16 * 1024 * 1024;
    static constexpr qsizetype DefaultMaxLineChars = 4096;

    explicit TLogView(QPlainTextEdit *view, qsizetype maxChars = DefaultMaxChars,
                      qsizetype maxLineChars = DefaultMaxLineChars);

    void append(QByteArrayView line);
    void flush();
    bool hasPending() const { return m_pendingLines > 0; }
    // Characters the view holds as this class counts them (each line and its break).
    qsizetype shownChars() const { return m_shownChars; }

private:
    QPlainTextEdit *m_view;
    qsizetype m_maxChars;
    qsizetype m_maxLineChars;
    // The waiting lines as UTF-8 from m_pendingStart on, each ended by a line feed (a shown
    // line has none of its own). One block rather than a string per line: a window hidden for
    // long holds many lines, and small strings of long life end up spread over the heaps of
    // the worker threads (a thread reuses what others freed), each keeping a page in use
    // there after the requests are over.
    QByteArray m_pending;
    qsizetype m_pendingStart = 0;
    qsizetype m_pendingLines = 0;
    qsizetype m_pendingChars = 0;
    bool m_pendingDropped = false; // a waiting line went for the bound since the last flush
    std::deque<qsizetype> m_shown; // the size of each line in the view, oldest first
    qsizetype m_shownChars = 0;
};

} // namespace sorvel::shell
