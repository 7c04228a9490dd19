// The Windows side of the trust stores: the current user's Root store, where Windows asks
// the user to confirm a new root, the entry found again by its SHA-1 thumbprint; and, as
// Firefox keeps stores of its own, security.enterprise_roots.enabled in the user.js of every
// profile, which makes it trust the Windows store too.

#include "platform.h"

#include "winutil.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QTextStream>

#include <windows.h>
#include <wincrypt.h>

namespace sorvel::platform {

namespace {

// At most this many copies are removed, as on Linux.
constexpr int MaxDuplicates = 16;

// The lines that Sorvel adds to a profile's user.js, and only these it removes again.
const QByteArray FirefoxMark = "// Added by sorvel --install-ca: trust the roots of the Windows store (Sorvel's local CA)";
const QByteArray FirefoxPref = "user_pref(\"security.enterprise_roots.enabled\", true);";
const QByteArray FirefoxPrefName = "security.enterprise_roots.enabled";

QByteArray derOf(const QByteArray &pem)
{
    const qsizetype begin = pem.indexOf("-----BEGIN CERTIFICATE-----");
    const qsizetype end = pem.indexOf("-----END CERTIFICATE-----");
    if (begin < 0 || end < begin)
        return {};
    const qsizetype body = begin + qsizetype(sizeof "-----BEGIN CERTIFICATE-----") - 1;
    return QByteArray::fromBase64(pem.mid(body, end - body).simplified().replace(' ', ""));
}

QString thumbprintText(const QByteArray &sha1)
{
    return QString::fromLatin1(sha1.toHex().toUpper());
}

// The user's Root store as a whole (for adding), or its registry part alone, where what the
// user added lives (for removing: Wine's whole store does not pass a removal on to it).
struct RootStore
{
    HCERTSTORE store = nullptr;
    explicit RootStore(bool registryPart = false)
    {
        store = CertOpenStore(registryPart ? CERT_STORE_PROV_SYSTEM_REGISTRY_W : CERT_STORE_PROV_SYSTEM_W, 0, 0,
                              CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
    }
    ~RootStore()
    {
        if (store)
            CertCloseStore(store, 0);
    }
};

const QString RootStoreName = QStringLiteral("the Windows certificate store (current user, Root)");

QStringList firefoxProfiles()
{
    const QString root = QDir::fromNativeSeparators(qEnvironmentVariable("APPDATA")) + QStringLiteral("/Mozilla/Firefox/Profiles");
    QStringList profiles;
    if (qEnvironmentVariableIsEmpty("APPDATA"))
        return profiles;
    for (const QFileInfo &p : QDir(root).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name))
        profiles.append(p.filePath());
    return profiles;
}

QByteArrayList linesOf(const QByteArray &text)
{
    QByteArrayList lines = text.split('\n');
    for (QByteArray &l : lines)
        if (l.endsWith('\r'))
            l.chop(1);
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

bool writeLines(const QString &path, const QByteArrayList &lines, QTextStream &err)
{
    QSaveFile file(path);
    QByteArray text;
    for (const QByteArray &l : lines)
        text += l + "\r\n";
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit()) {
        err << "sorvel: cannot write " << QDir::toNativeSeparators(path) << ": " << file.errorString() << '\n';
        return false;
    }
    return true;
}

// Adds the setting to every profile that does not set it yet; one the user set stays.
bool trustInFirefox(QTextStream &out, QTextStream &err)
{
    for (const QString &profile : firefoxProfiles()) {
        const QString path = profile + QStringLiteral("/user.js");
        QFile file(path);
        QByteArray text;
        if (file.exists()) {
            if (!file.open(QIODevice::ReadOnly)) {
                err << "sorvel: cannot read " << QDir::toNativeSeparators(path) << ": " << file.errorString() << '\n';
                return false;
            }
            text = file.readAll();
            file.close();
        }
        QByteArrayList lines = linesOf(text);
        if (text.contains(FirefoxPrefName))
            continue;
        lines << FirefoxMark << FirefoxPref;
        if (!writeLines(path, lines, err))
            return false;
        out << "Set " << FirefoxPrefName << " in " << QDir::toNativeSeparators(path) << '\n';
    }
    return true;
}

// Removes the two lines Sorvel added, and the file when nothing else is left in it.
bool untrustInFirefox(QTextStream &out, QTextStream &err)
{
    for (const QString &profile : firefoxProfiles()) {
        const QString path = profile + QStringLiteral("/user.js");
        QFile file(path);
        if (!file.exists() || !file.open(QIODevice::ReadOnly))
            continue;
        QByteArrayList lines = linesOf(file.readAll());
        file.close();
        const qsizetype at = lines.indexOf(FirefoxMark);
        if (at < 0 || at + 1 >= lines.size() || lines[at + 1] != FirefoxPref)
            continue;
        lines.remove(at, 2);
        if (lines.isEmpty() ? !QFile::remove(path) : !writeLines(path, lines, err)) {
            err << "sorvel: cannot change " << QDir::toNativeSeparators(path) << '\n';
            return false;
        }
        out << "Removed " << FirefoxPrefName << " from " << QDir::toNativeSeparators(path) << '\n';
    }
    return true;
}

} // namespace

bool SwitchToSudoInvoker(QString &)
{
    return true;
}

bool TrustStoresReady(QTextStream &)
{
    return true;
}

int InstallTrust(const QString &certPath, const QByteArray &certPem, const QString &name, QTextStream &out,
                 QTextStream &err)
{
    const QByteArray der = derOf(certPem);
    if (der.isEmpty()) {
        err << "sorvel: " << QDir::toNativeSeparators(certPath) << " holds no PEM certificate\n";
        return 1;
    }
    RootStore root;
    if (!root.store) {
        err << "sorvel: cannot open " << RootStoreName << ": " << win::errorText(GetLastError()) << '\n';
        return 1;
    }
    // Windows shows its own confirmation for a new root; declining it fails the call.
    out << "Windows asks you to confirm the new root certificate \"" << name << "\"; answer Yes.\n";
    out.flush();
    if (!CertAddEncodedCertificateToStore(root.store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                          reinterpret_cast<const BYTE *>(der.constData()), DWORD(der.size()),
                                          CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
        err << "sorvel: cannot add the local CA to " << RootStoreName << ": " << win::errorText(GetLastError()) << '\n';
        return 1;
    }
    out << "Added " << QDir::toNativeSeparators(certPath) << " to " << RootStoreName << " as \"" << name
        << "\" (SHA-1 thumbprint " << thumbprintText(QCryptographicHash::hash(der, QCryptographicHash::Sha1)) << ")\n";
    return trustInFirefox(out, err) ? 0 : 1;
}

int RemoveTrust(const QByteArray &certPem, const QString &name, QTextStream &out, QTextStream &err)
{
    RootStore root(true);
    if (!root.store) {
        err << "sorvel: cannot open " << RootStoreName << ": " << win::errorText(GetLastError()) << '\n';
        return 1;
    }
    const QByteArray der = derOf(certPem);
    QByteArray sha1 = QCryptographicHash::hash(der, QCryptographicHash::Sha1);
    CRYPT_HASH_BLOB blob{DWORD(sha1.size()), reinterpret_cast<BYTE *>(sha1.data())};
    const std::wstring subject = name.toStdWString();
    int removed = 0;
    for (;;) {
        // By thumbprint; without the CA's certificate, by the name it was issued under.
        PCCERT_CONTEXT found = der.isEmpty()
            ? CertFindCertificateInStore(root.store, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_STR_W, subject.c_str(), nullptr)
            : CertFindCertificateInStore(root.store, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &blob, nullptr);
        if (!found)
            break;
        if (removed == MaxDuplicates || !CertDeleteCertificateFromStore(found)) {
            err << "sorvel: cannot remove \"" << name << "\" from " << RootStoreName << ": "
                << win::errorText(GetLastError()) << '\n';
            return 1;
        }
        ++removed;
    }
    if (removed > 0)
        out << "Removed \"" << name << "\" from " << RootStoreName << '\n';
    return untrustInFirefox(out, err) ? 0 : 1;
}

} // namespace sorvel::platform
