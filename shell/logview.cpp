#include "logview.h"

#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>

namespace sorvel::shell {

namespace {

// Bytes that never need a second look: printable ASCII other than the backslash.
bool plainByte(unsigned char c)
{
    return c >= 0x20 && c < 0x7F && c != '\\';
}

// Characters that a view or a terminal would act on rather than show: the C1 controls, the
// line and paragraph separators, and the bidirectional embeddings, overrides and isolates.
bool hiddenControl(char16_t u)
{
    return (u >= 0x80 && u <= 0x9F) || u == 0x2028 || u == 0x2029 || (u >= 0x202A && u <= 0x202E)
           || (u >= 0x2066 && u <= 0x2069);
}

void appendHex(QString &out, unsigned value, int digits)
{
    static const char hex[] = "0123456789ABCDEF";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out += QLatin1Char(hex[(value >> shift) & 0xF]);
}

} // namespace

QString EscapeLogLine(QByteArrayView line, qsizetype maxChars)
{
    // A UTF-8 character of up to three bytes gives at least one QChar, so this many bytes
    // are enough to tell whether the shown text passes maxChars; a sequence cut at the end
    // only spoils characters past that point.
    if (maxChars >= 0 && line.size() > 3 * (maxChars + 4))
        line = line.first(3 * (maxChars + 4));

    qsizetype i = 0;
    while (i < line.size() && plainByte(static_cast<unsigned char>(line[i])))
        ++i;
    if (i == line.size())
        return QString::fromLatin1(line);

    const QString text = QString::fromUtf8(line);
    QString out;
    out.reserve(text.size() + 16);
    for (const QChar qc : text) {
        const char16_t u = qc.unicode();
        switch (u) {
        case u'\\': out += QLatin1String("\\\\"); continue;
        case u'\r': out += QLatin1String("\\r"); continue;
        case u'\n': out += QLatin1String("\\n"); continue;
        case u'\t': out += QLatin1String("\\t"); continue;
        default: break;
        }
        if (u < 0x20 || u == 0x7F) {
            out += QLatin1String("\\x");
            appendHex(out, u, 2);
        } else if (hiddenControl(u)) {
            out += QLatin1String("\\u");
            appendHex(out, u, 4);
        } else {
            out += qc;
        }
    }
    return out;
}

QString ShownLogLine(QByteArrayView line, qsizetype maxChars)
{
    QString shown = EscapeLogLine(line, maxChars);
    if (shown.size() <= maxChars)
        return shown;
    qsizetype cut = maxChars;
    if (cut > 0 && shown[cut - 1].isHighSurrogate())
        --cut; // never half a character
    shown.truncate(cut);
    shown += QChar(0x2026);
    return shown;
}

TLogView::TLogView(QPlainTextEdit *view, qsizetype maxChars, qsizetype maxLineChars)
    : m_view(view), m_maxChars(maxChars), m_maxLineChars(maxLineChars)
{
}

void TLogView::append(QByteArrayView line)
{
    QString shown = ShownLogLine(line, m_maxLineChars);
    m_pendingChars += shown.size() + 1;
    m_pending.push_back(std::move(shown));
    while (m_pendingChars > m_maxChars && m_pending.size() > 1) {
        m_pendingChars -= m_pending.front().size() + 1;
        m_pending.pop_front();
    }
}

void TLogView::flush()
{
    if (m_pending.empty())
        return;
    qsizetype drop = 0;
    while (!m_shown.empty() && m_shownChars + m_pendingChars > m_maxChars) {
        m_shownChars -= m_shown.front();
        m_shown.pop_front();
        ++drop;
    }

    QString text;
    text.reserve(m_pendingChars);
    for (const QString &line : m_pending) {
        if (!text.isEmpty())
            text += QLatin1Char('\n');
        text += line;
        m_shown.push_back(line.size() + 1);
    }
    m_shownChars += m_pendingChars;
    m_pending.clear();
    m_pendingChars = 0;

    if (drop > 0) {
        // The user may type into the view, so its blocks are only roughly the lines
        // counted here; when every old block goes, the view starts afresh.
        if (drop >= m_view->blockCount()) {
            m_view->setPlainText(text);
            return;
        }
        QTextCursor cursor(m_view->document());
        cursor.movePosition(QTextCursor::Start);
        cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, int(drop));
        cursor.removeSelectedText();
    }
    m_view->appendPlainText(text);
}

} // namespace sorvel::shell
