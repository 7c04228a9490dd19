#pragma once
// Putting the local CA into the user's browser trust stores and taking it out again: the NSS
// database that Chromium reads (~/.pki/nssdb) and every Firefox profile, through certutil.

#include <QString>
#include <QStringList>

class QTextStream;

namespace sorvel::tls {

// Run as root by sudo (SUDO_UID set), becomes the invoking user: SUDO_GID with that user's
// supplementary groups, then the user id, and HOME, USER and LOGNAME from the password
// database, so that the CA goes to that user's stores and files, never root's. Does nothing
// otherwise. false with the reason when the switch fails or could be undone.
bool SwitchToSudoInvoker(QString &error);

// The NSS databases of `home`: Chromium's (listed even when it does not exist yet) and
// every Firefox profile that has one.
QStringList NssDatabases(const QString &home);

// --install-ca: makes the CA in `folder` when there is none, then adds its certificate to
// every database of NssDatabases (Chromium's made when missing) with trust "C,," under the
// nickname CaName, replacing an earlier one. --remove-ca deletes that nickname from them.
// Both return 0 on success, 1 with a message on `err` otherwise.
int InstallCa(const QString &folder, QTextStream &out, QTextStream &err);
int RemoveCa(QTextStream &out, QTextStream &err);

} // namespace sorvel::tls
