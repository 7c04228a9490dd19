#pragma once
// Putting the local CA into the user's trust stores and taking it out again, through the
// platform's stores (platform.h): on Linux the NSS database that Chromium reads
// (~/.pki/nssdb) and every Firefox profile, through certutil; on Windows the user's Root
// store and the Firefox profiles' setting that trusts it.

#include <QString>

class QTextStream;

namespace sorvel::tls {

// Run as root by sudo (SUDO_UID set), becomes the invoking user: SUDO_GID with that user's
// supplementary groups, then the user id, and HOME, USER and LOGNAME from the password
// database, so that the CA goes to that user's stores and files, never root's. Does nothing
// otherwise (and on Windows). false with the reason when the switch fails or could be undone.
bool SwitchToSudoInvoker(QString &error);

// --install-ca: makes the CA in `folder` when there is none, then adds its certificate to
// the stores under the nickname CaName, replacing an earlier one. --remove-ca takes it out
// of them again (`folder` names the CA whose certificate to look for, where the store finds
// certificates by their contents). Both return 0 on success, 1 with a message on `err`
// otherwise.
int InstallCa(const QString &folder, QTextStream &out, QTextStream &err);
int RemoveCa(const QString &folder, QTextStream &out, QTextStream &err);

} // namespace sorvel::tls
