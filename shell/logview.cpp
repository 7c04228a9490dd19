#include "logview.h"

#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>

#include <algorithm>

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

// The number of UTF-16 units of valid UTF-8 text: one for each character, two for those
// beyond the basic plane (the four-byte ones).
qsizetype Utf16Length(QByteArrayView utf8)
{
    qsizetype n = 0;
    for (const char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        n += (c & 0xC0) != 0x80;
        n += c >= 0xF0;
    }
    return n;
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
    qsizetype chars = line.size();
    if (line.size() <= m_maxLineChars && std::all_of(line.begin(), line.end(), [](char c) { return plainByte(static_cast<unsigned char>(c)); })) {
        m_pending += line; // shown as it is
    } else {
        const QString shown = ShownLogLine(line, m_maxLineChars);
        chars = shown.size();
        m_pending += shown.toUtf8();
    }
    m_pending += '\n';
    m_pendingChars += chars + 1;
    ++m_pendingLines;
    while (m_pendingChars > m_maxChars && m_pendingLines > 1) {
        const qsizetype end = m_pending.indexOf('\n', m_pendingStart) + 1;
        m_pendingChars -= Utf16Length(QByteArrayView(m_pending).sliced(m_pendingStart, end - m_pendingStart));
        m_pendingStart = end;
        --m_pendingLines;
        m_pendingDropped = true;
    }
    if (m_pendingStart > 64 * 1024 && m_pendingStart > m_pending.size() / 2) {
        m_pending.remove(0, m_pendingStart);
        m_pendingStart = 0;
    }
}

void TLogView::flush()
{
    if (m_pendingLines == 0)
        return;
    qsizetype drop = 0;
    // Lines the view shows are older than any waiting one: once a waiting line went, they go.
    while (!m_shown.empty() && (m_pendingDropped || m_shownChars + m_pendingChars > m_maxChars)) {
        m_shownChars -= m_shown.front();
        m_shown.pop_front();
        ++drop;
    }

    // Without the last line feed: the view adds a break before the text it appends.
    const QString text = QString::fromUtf8(QByteArrayView(m_pending).sliced(m_pendingStart).chopped(1));
    for (qsizetype from = 0; from <= text.size();) {
        qsizetype end = text.indexOf(QLatin1Char('\n'), from);
        if (end < 0)
            end = text.size();
        m_shown.push_back(end - from + 1);
        from = end + 1;
    }
    m_shownChars += m_pendingChars;
    m_pending.clear();
    m_pendingStart = 0;
    m_pendingLines = 0;
    m_pendingChars = 0;
    m_pendingDropped = false;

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
