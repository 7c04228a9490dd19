// The POSIX side of the trust stores: the NSS database that Chromium reads (~/.pki/nssdb)
// and every Firefox profile, through certutil; and the switch from sudo's root to the user.

#include "platform.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTextStream>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sorvel::platform {

namespace {

// A nickname may be there more than once; removing stops after this many.
constexpr int MaxDuplicates = 16;

// Accepts only a complete decimal number: "1000" gives 1000, while "1000x" stops at the x and
// fails, as do a null or empty text and a value too large for unsigned long.
bool parseId(const char *text, unsigned long &id)
{
    if (!text || !*text)
        return false;
    char *end = nullptr;
    // strtoul reports overflow through errno but never clears it, so an old error left there would
    // make a good number look bad.
    errno = 0;
    id = std::strtoul(text, &end, 10);
    return errno == 0 && *end == '\0';
}

struct Certutil
{
    QString program;
    QString name;
    QTextStream &err;

    // Runs certutil on one database; its output on failure goes to `err` when `report`.
    bool run(const QStringList &args, bool report = true, QString *output = nullptr)
    {
        QProcess p;
        // Both output streams become one text, so whatever certutil prints on either of them can
        // be reported.
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(program, args);
        // The wait also returns false when the program could not be started. After the kill, the
        // second wait lets the process end before QProcess is destroyed.
        if (!p.waitForFinished(60000)) {
            p.kill();
            p.waitForFinished();
            if (report)
                err << "sorvel: certutil did not finish: " << args.join(' ') << '\n';
            return false;
        }
        const QString text = QString::fromLocal8Bit(p.readAll());
        if (output)
            *output = text;
        const bool ok = p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
        if (!ok && report)
            err << "sorvel: certutil " << args.join(' ') << " failed: " << text.trimmed() << '\n';
        return ok;
    }

    // Reporting is off because certutil fails for a nickname that is not there, which is an
    // ordinary answer here.
    bool has(const QString &db) { return run({"-L", "-d", "sql:" + db, "-n", name}, false); }

    // Deletes every certificate under the nickname; false when one cannot be deleted.
    bool removeAll(const QString &db, int &removed)
    {
        removed = 0;
        // Asks again after each deletion. With two duplicates it deletes twice, the third query
        // fails and `removed` is 2; with 17, sixteen go, the count equals MaxDuplicates while one
        // is still found, and the result is false.
        while (has(db)) {
            if (removed == MaxDuplicates || !run({"-D", "-d", "sql:" + db, "-n", name}))
                return false;
            ++removed;
        }
        return true;
    }
};

bool findCertutil(QString &program, QTextStream &err)
{
    program = QStandardPaths::findExecutable(QStringLiteral("certutil"));
    if (program.isEmpty()) {
        err << "sorvel: certutil was not found; install the package libnss3-tools\n";
        return false;
    }
    return true;
}

// The NSS databases of `home`: Chromium's (listed even when it does not exist yet) and
// every Firefox profile that has one.
QStringList nssDatabases(const QString &home)
{
    // Chromium's database must stay first: InstallTrust takes the front entry as the one it may
    // create.
    QStringList dbs{home + QStringLiteral("/.pki/nssdb")};
    // Firefox from the archive, as a snap and as a flatpak.
    const QStringList roots = {
        home + QStringLiteral("/.mozilla/firefox"),
        home + QStringLiteral("/snap/firefox/common/.mozilla/firefox"),
        home + QStringLiteral("/.var/app/org.mozilla.firefox/.mozilla/firefox"),
    };
    for (const QString &root : roots) {
        // A root that does not exist simply lists no profiles, so it needs no check of its own.
        const QFileInfoList profiles = QDir(root).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
        for (const QFileInfo &profile : profiles)
            if (QFileInfo::exists(profile.filePath() + QStringLiteral("/cert9.db")))
                dbs.append(profile.filePath());
    }
    return dbs;
}

} // namespace

bool SwitchToSudoInvoker(QString &error)
{
    unsigned long uid = 0;
    // Without root, without a usable SUDO_UID, or when root itself ran sudo, there is nobody to
    // switch to: the process stays as it is and that counts as success.
    if (::geteuid() != 0 || !parseId(std::getenv("SUDO_UID"), uid) || uid == 0)
        return true;
    const passwd *pw = ::getpwuid(uid_t(uid));
    if (!pw) {
        error = QStringLiteral("the user %1 who ran sudo is not in the password database").arg(uid);
        return false;
    }
    unsigned long gid = pw->pw_gid;
    if (std::getenv("SUDO_GID") && !parseId(std::getenv("SUDO_GID"), gid)) {
        error = QStringLiteral("SUDO_GID is not a group number");
        return false;
    }
    // Copied because getpwuid returns static storage that a later lookup, such as one inside
    // initgroups, may overwrite.
    const QByteArray name = pw->pw_name;
    const QByteArray home = pw->pw_dir;
    // Setting the groups needs root, so both group calls come before setuid gives it up. The chain
    // stops at the first failure, which leaves errno describing that call.
    if (::initgroups(name.constData(), gid_t(gid)) != 0 || ::setgid(gid_t(gid)) != 0 || ::setuid(uid_t(uid)) != 0) {
        error = QStringLiteral("cannot become the user %1: %2")
                    .arg(QString::fromLocal8Bit(name), QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // Tries to become root again: success would mean a saved root identity survived, so the switch
    // is refused.
    if (::setuid(0) == 0 || ::geteuid() == 0) {
        error = QStringLiteral("could not give up root");
        return false;
    }
    ::setenv("HOME", home.constData(), 1);
    ::setenv("USER", name.constData(), 1);
    ::setenv("LOGNAME", name.constData(), 1);
    return true;
}

bool TrustStoresReady(QTextStream &err)
{
    QString program;
    return findCertutil(program, err);
}

int InstallTrust(const QString &certPath, const QByteArray &, const QString &name, QTextStream &out,
                 QTextStream &err)
{
    QString program;
    if (!findCertutil(program, err))
        return 1;
    const QString home = HomeFolder();
    if (home.isEmpty()) {
        err << "sorvel: the home folder is not known\n";
        return 1;
    }
    Certutil certutil{program, name, err};
    const QStringList dbs = nssDatabases(home);
    const QString chromium = dbs.front();
    if (!QFileInfo::exists(chromium + QStringLiteral("/cert9.db"))) {
        if (!QDir().mkpath(chromium)) {
            err << "sorvel: cannot create " << chromium << '\n';
            return 1;
        }
        ::chmod(QFile::encodeName(home + QStringLiteral("/.pki")).constData(), 0700);
        ::chmod(QFile::encodeName(chromium).constData(), 0700);
        // The empty password lets the later certutil calls work without a prompt.
        if (!certutil.run({"-N", "--empty-password", "-d", "sql:" + chromium}))
            return 1;
    }
    for (const QString &db : dbs) {
        int removed = 0;
        // Removing first means a repeated install leaves one certificate under the name instead of
        // piling up. In "C,," only the first field, for TLS servers, is filled: the certificate is
        // a trusted authority there, not for mail or code signing.
        if (!certutil.removeAll(db, removed)
            || !certutil.run({"-A", "-d", "sql:" + db, "-n", name, "-t", "C,,", "-i", certPath}))
            return 1;
        out << "Added " << certPath << " to " << db << " as \"" << name << "\"\n";
    }
    return 0;
}

int RemoveTrust(const QByteArray &, const QString &name, QTextStream &out, QTextStream &err)
{
    QString program;
    if (!findCertutil(program, err))
        return 1;
    Certutil certutil{program, name, err};
    for (const QString &db : nssDatabases(HomeFolder())) {
        // The Chromium entry is listed even when absent, and removal must not create or fail on
        // it.
        if (!QFileInfo::exists(db + QStringLiteral("/cert9.db")))
            continue;
        int removed = 0;
        if (!certutil.removeAll(db, removed)) {
            err << "sorvel: cannot remove \"" << name << "\" from " << db << '\n';
            return 1;
        }
        if (removed > 0)
            out << "Removed \"" << name << "\" from " << db << '\n';
    }
    return 0;
}

} // namespace sorvel::platform
