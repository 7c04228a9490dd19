#include "settingsstore.h"

#include "bytetext.h"
#include "platform.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>

#include <cerrno>
#include <cstring>

namespace sorvel::settings {

const char *const DefaultRelayUrl = "http://127.0.0.1:8081/rel.cgi";

// The key table of the reference relay at DefaultRelayUrl; both sides must hold the same one.
const char *const DefaultRandKey =
    "34,82,81,98,41,97,31,68,80,34,6,23,38,52,81,86,68,55,93,43,52,65,93,46,95,69,8,54,55,37,13,14,"
    "23,55,62,48,59,23,75,46,23,3,86,1,78,36,16,18,39,4,66,5,70,74,42,11,27,41,60,85,32,92,65,99,"
    "47,66,98,26,33,19,64,10,96,48,87,11,95,51,63,89,72,71,77,50,57,89,49,62,90,62,75,52,91,89,32,72,"
    "34,41,87,72,41,18,39,81,87,10,37,82,23,27,79,97,67,72,38,51,11,73,76,23,7,91,83,20,20,55,96,32";

namespace {

// The name of a line is the text before its first "="; a line without "=" has none.
bool nameMatches(const QByteArray &line, QByteArrayView key)
{
    const qsizetype eq = common::bytetext::findSeparator(line, '=');
    return eq >= 0 && common::bytetext::equalsNoCase(QByteArrayView(line).first(eq), key);
}

// The mode bits of a file, without the flags Qt adds for the current user.
QFileDevice::Permissions modeBits(QFileDevice::Permissions p)
{
    return p & (QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                | QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
                | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther);
}

std::string describe(const QString &path, const QString &reason)
{
    return QStringLiteral("%1: %2").arg(path, reason).toStdString();
}

} // namespace

qsizetype TSettingsList::indexOf(QByteArrayView key) const
{
    for (qsizetype i = 0; i < m_lines.size(); ++i)
        if (nameMatches(m_lines[i], key))
            return i;
    return -1;
}

QByteArray TSettingsList::value(QByteArrayView key) const
{
    const qsizetype i = indexOf(key);
    if (i < 0)
        return {};
    const QByteArray &line = m_lines[i];
    return line.mid(common::bytetext::findSeparator(line, '=') + 1);
}

QByteArray WithoutLineControls(QByteArrayView text)
{
    QByteArray out;
    out.reserve(text.size());
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x20)
            out += c;
    return out;
}

void TSettingsList::setValue(QByteArrayView key, QByteArrayView value)
{
    const qsizetype i = indexOf(key);
    const QByteArray text = WithoutLineControls(value);
    changed();
    if (text.isEmpty()) {
        // An empty setting and an absent one read alike, so no empty line is ever kept.
        if (i >= 0)
            m_lines.removeAt(i);
        return;
    }
    QByteArray line = key.toByteArray() + '=' + text;
    if (i >= 0)
        m_lines[i] = std::move(line);
    else
        m_lines.append(std::move(line));
}

void SetFirstRunDefaults(TSettingsList &settings)
{
    settings.setValue(SettingKey::Port, "8080");
    settings.setValue(SettingKey::RelayUrl, DefaultRelayUrl);
    settings.setValue(SettingKey::RandKey, DefaultRandKey);
}

void LoadSettings(TSettingsList &settings, const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw ESettingsError(describe(path, QStringLiteral("cannot open the settings file: %1").arg(file.errorString())));
    const QByteArray text = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw ESettingsError(describe(path, QStringLiteral("cannot read the settings file: %1").arg(file.errorString())));

    QStringDecoder utf8(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    const QString decoded = utf8.decode(text); // the decoder runs when its result is taken
    if (utf8.hasError()) {
        if (const std::optional<QByteArray> legacy = sorvel::platform::LegacyToUtf8(text)) {
            LoadSettingsFromBytes(settings, *legacy);
            settings.setEncoding(TSettingsList::Encoding::Legacy);
            return;
        }
    }
    LoadSettingsFromBytes(settings, text);
    settings.setEncoding(TSettingsList::Encoding::Utf8);
}

void LoadSettingsFromBytes(TSettingsList &settings, QByteArrayView text)
{
    // A zero byte (a hand edit, a broken copy) is dropped rather than ending the text
    // there: the lines after it would otherwise be lost at the next quit.
    QByteArray withoutZeros;
    if (common::bytetext::findSeparator(text, '\0') >= 0) {
        withoutZeros = text.toByteArray();
        withoutZeros.removeIf([](char c) { return c == '\0'; });
        text = withoutZeros;
    }

    QByteArrayList lines;
    qsizetype start = 0;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char c = text[i];
        if (c != '\r' && c != '\n')
            continue;
        lines.append(text.sliced(start, i - start).toByteArray());
        if (c == '\r' && i + 1 < n && text[i + 1] == '\n')
            ++i;
        start = i + 1;
    }
    if (start < n)
        lines.append(text.sliced(start).toByteArray());
    settings.setLines(std::move(lines));
}

namespace {

// The reason of the last failure of `file`, or of the last system call.
QString failureOf(const QFileDevice &file)
{
    return file.error() != QFileDevice::NoError ? file.errorString() : QString::fromLocal8Bit(std::strerror(errno));
}

// Rewrites an existing file where no file can be created beside it (a folder that is not
// writable, the file writable): overwritten from its start, cut to the new length, synced.
// The file keeps its inode and owner, and becomes its owner's only. Unlike the atomic save this can leave a short or
// mixed file if the disk fills up or the machine stops half-way; it is still better than
// losing the changes, and a failure is reported.
void rewriteInPlace(const QString &path, const QByteArray &text)
{
    QFile file(path);
    // ReadWrite does not truncate: the old bytes stay until the new ones are written.
    if (!file.open(QIODevice::ReadWrite))
        throw ESettingsError(describe(path, QStringLiteral("cannot write the settings file: %1").arg(file.errorString())));
    if (file.write(text) != text.size() || !file.flush() || !file.resize(text.size())
        || !sorvel::platform::FlushToDisk(file.handle()))
        throw ESettingsError(describe(path, QStringLiteral("cannot write the settings file: %1").arg(failureOf(file))));
    if (!sorvel::platform::MakeOwnerOnly(file.handle()))
        throw ESettingsError(describe(path, QStringLiteral("cannot make the settings file private")));
}

} // namespace

void CheckSettingsAccess(const QString &path)
{
    const QFileInfo file(path);
    const QString folder = file.absolutePath();
    QString error;
    if (QFileInfo::exists(folder) && !sorvel::platform::CheckPrivateFolder(folder, error))
        throw ESettingsError(describe(path, QStringLiteral("not used: %1").arg(error)));
    if (file.exists() && !sorvel::platform::CheckUserFile(path, error))
        throw ESettingsError(describe(path, QStringLiteral("not used: %1").arg(error)));
}

void SaveSettings(const TSettingsList &settings, const QString &path)
{
    // The file holds RandKey and the relay password enciphered with it: whatever mode it
    // had, it is left for its owner only; an existing one keeps its owner.
    const QFileInfo existing(path);
    const QFileDevice::Permissions wanted = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

    QByteArray text;
    for (const QByteArray &line : settings.lines()) {
        text += line;
        text += "\r\n";
    }
    if (settings.encoding() == TSettingsList::Encoding::Legacy) {
        if (std::optional<QByteArray> legacy = sorvel::platform::Utf8ToLegacy(text))
            text = std::move(*legacy);
    }

    QString replaceError;
    switch (sorvel::platform::WriteOwnerOnlyReplacing(path, text, replaceError)) {
    case sorvel::platform::Replaced::Done:
        return;
    case sorvel::platform::Replaced::Failed:
        throw ESettingsError(describe(path, QStringLiteral("cannot write the settings file: %1").arg(replaceError)));
    case sorvel::platform::Replaced::NotHere:
        break;
    }

    // Written beside the old file and renamed over it, so a failed write (disk full) leaves
    // the old file whole. Where no file can be made beside it, or the new one could not
    // keep the old one's owner, the old file is rewritten in place instead.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        if (existing.exists() && existing.isFile())
            return rewriteInPlace(path, text);
        throw ESettingsError(describe(path, QStringLiteral("cannot create the settings file: %1").arg(file.errorString())));
    }
    // The temporary file takes the owner of the file it replaces (only root may give a file
    // away; else the old file is rewritten in place), or is the owner's only when new.
    if (existing.exists() && !sorvel::platform::TakeAccessOf(path, file.handle())) {
        file.cancelWriting();
        return rewriteInPlace(path, text);
    }
    if (!sorvel::platform::MakeOwnerOnly(file.handle())) {
        file.cancelWriting();
        throw ESettingsError(describe(path, QStringLiteral("cannot make the settings file private")));
    }
    if (!file.setPermissions(wanted)) {
        const QString reason = file.errorString();
        file.cancelWriting();
        throw ESettingsError(describe(path, QStringLiteral("cannot set the mode of the settings file: %1").arg(reason)));
    }
    // QSaveFile::commit() misses a failure of the last buffered write (and a small file is
    // nothing but that): it would rename a short or empty file over the old one on a full
    // disk. So the bytes are pushed to the system, and to the disk, here, and checked.
    if (file.write(text) != text.size() || !file.flush() || !sorvel::platform::FlushToDisk(file.handle())) {
        const QString reason = failureOf(file);
        file.cancelWriting();
        throw ESettingsError(describe(path, QStringLiteral("cannot write the settings file: %1").arg(reason)));
    }
    if (!file.commit())
        throw ESettingsError(describe(path, QStringLiteral("cannot write the settings file: %1").arg(file.errorString())));

    // The rename keeps the mode set on the temporary file; make sure of it all the same.
    if (modeBits(QFileInfo(path).permissions()) != wanted && !QFile::setPermissions(path, wanted))
        throw ESettingsError(describe(path, QStringLiteral("cannot set the mode of the settings file")));
}

void SplitRelayUrls(QByteArrayList &list, QByteArrayView joined)
{
    list.clear();
    qsizetype start = 0;
    for (qsizetype bar; (bar = common::bytetext::findSeparator(joined, '|', start)) >= 0; start = bar + 1)
        list.append(joined.sliced(start, bar - start).toByteArray());
    list.append(joined.sliced(start).toByteArray());
}

} // namespace sorvel::settings
