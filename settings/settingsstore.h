#pragma once
// The settings as Name=Value lines, and the settings file "sorvel.ini".

#include <QByteArray>
#include <QByteArrayList>
#include <QString>
#include <atomic>
#include <stdexcept>

namespace sorvel::settings {

// Raised when the settings file cannot be read or written; the message says why.
class ESettingsError : public std::runtime_error
{
public:
    explicit ESettingsError(const std::string &message) : std::runtime_error(message) {}
};

// The in-memory list of settings lines. Reading a key gives the value of the first line
// whose name (text before the first "=") equals the key, ASCII case ignored; writing a
// non-empty value replaces that line (or appends one), writing the empty text removes it.
// A written value loses its bytes below 0x20 (CR, LF, NUL, TAB ...), so that no value can
// add a line of its own or end the file early. Every other line, blank lines and lines
// without "=" included, stays in its place as it was read.
class TSettingsList
{
public:
    TSettingsList() = default;
    TSettingsList(const TSettingsList &other) : m_lines(other.m_lines), m_encoding(other.m_encoding) {}
    TSettingsList &operator=(const TSettingsList &other)
    {
        m_lines = other.m_lines;
        m_encoding = other.m_encoding;
        changed();
        return *this;
    }

    QByteArray value(QByteArrayView key) const;
    void setValue(QByteArrayView key, QByteArrayView value);
    bool flag(QByteArrayView key) const { return value(key) == "1"; }

    const QByteArrayList &lines() const { return m_lines; }
    void setLines(QByteArrayList lines)
    {
        m_lines = std::move(lines);
        changed();
    }
    void clear()
    {
        m_lines.clear();
        changed();
    }
    bool isEmpty() const { return m_lines.isEmpty(); }

    // A number that grows with every change of the lines. It may be read from any thread
    // (the lines themselves only from the one that changes them), so that another thread
    // can tell whether what it took from the settings earlier still holds.
    quint64 version() const { return m_version.load(std::memory_order_acquire); }

    // How the file was written: UTF-8, or the system's legacy code page (a file that is not
    // UTF-8, on Windows; see LoadSettings). The lines are UTF-8 in memory either way.
    enum class Encoding { Utf8, Legacy };
    Encoding encoding() const { return m_encoding; }
    void setEncoding(Encoding encoding) { m_encoding = encoding; }

private:
    qsizetype indexOf(QByteArrayView key) const;
    void changed() { m_version.fetch_add(1, std::memory_order_release); }
    QByteArrayList m_lines;
    Encoding m_encoding = Encoding::Utf8;
    std::atomic<quint64> m_version{0};
};

// Keys, spelled as they are written.
namespace SettingKey {
inline constexpr char Port[] = "Port";
inline constexpr char RelayUrl[] = "RelayUrl";
inline constexpr char RelayUrlNum[] = "RelayUrlNum";
inline constexpr char RandKey[] = "RandKey";
inline constexpr char UseProxy[] = "UseProxy";
inline constexpr char ProxyServer[] = "ProxyServer";
inline constexpr char ProxyPort[] = "ProxyPort";
inline constexpr char KillUnsupport[] = "KillUnsupport";
inline constexpr char HttpsRelay[] = "HttpsRelay";
inline constexpr char CaFile[] = "CaFile";
// "1": connections to relay URLs and origins are kept and reused (HTTP/1.1 keep-alive).
inline constexpr char ReuseConnections[] = "ReuseConnections";
inline constexpr char BasicAuth[] = "BasicAuth";
inline constexpr char User[] = "User";
inline constexpr char Password[] = "Password";
} // namespace SettingKey

extern const char *const DefaultRelayUrl;
extern const char *const DefaultRandKey;

// First run: "Port", "RelayUrl" and "RandKey" with their defaults, in that order.
void SetFirstRunDefaults(TSettingsList &settings);

// Replaces every line of `settings` by the lines of the file. Lines end at CR LF, lone CR
// or lone LF; a zero byte is dropped and its line kept. A file that is not valid UTF-8 is
// read in the system's legacy code page where it has one (Windows: the ANSI code page, CP932
// on Japanese Windows), and the encoding is remembered for the save; elsewhere its bytes stay
// as they are. Raises ESettingsError when the file cannot be read.
void LoadSettings(TSettingsList &settings, const QString &path);
// The same for the bytes of a settings file.
void LoadSettingsFromBytes(TSettingsList &settings, QByteArrayView text);

// Raises ESettingsError, naming the file or the folder, when another user could change the
// settings file at `path` (it holds RandKey and the password enciphered with it): its folder
// owned by another user (other than the system's own) or writable by others, or the file
// owned by another user or writable by others. A missing file or folder passes.
void CheckSettingsAccess(const QString &path);

// Writes every line followed by CR LF, atomically: the old file stays whole when the write
// fails, and the failure raises ESettingsError. The file is left readable by its owner only
// (on Windows: the owner-only access list), a file that was there keeping its owner. Settings read in the legacy code page are written back in it, unless a value has
// no form there: then the file becomes UTF-8 rather than lose it.
void SaveSettings(const TSettingsList &settings, const QString &path);

// The text without its bytes below 0x20, as setValue stores it. (DEL stays: the stored
// password form uses it as an ordinary character.)
QByteArray WithoutLineControls(QByteArrayView text);

// Splits the joined relay URL text at every "|": always at least one entry, empty pieces kept.
void SplitRelayUrls(QByteArrayList &list, QByteArrayView joined);

} // namespace sorvel::settings
