/*
 * Judges from an access list already read whether a file and its folder are private enough. Both
 * checks look at the owner, then for a missing list, then for a forbidden grant; the first failure
 * becomes the message, and an empty string means acceptable.
 */
#include "accessrules.h"

namespace sorvel::platform {

namespace {

// What another account must not hold on a private file: its data, its removal, its access
// list or owner (each of which gives the rest).
constexpr quint32 FileForbidden = rights::ReadData | rights::WriteData | rights::AppendData | rights::Delete
    | rights::WriteDac | rights::WriteOwner | rights::GenericAll | rights::GenericRead | rights::GenericWrite;
// ... and on the folder that holds it.
constexpr quint32 FolderForbidden = rights::DeleteChild | rights::WriteDac | rights::WriteOwner | rights::GenericAll;

// One shared bit is enough to match. Deny entries are passed over, not set against grants, and
// inherit-only entries concern children, not this object.
const AccessEntry *firstOther(const AccessList &list, quint32 forbidden)
{
    for (const AccessEntry &e : list.entries)
        if (e.allows && !e.inheritOnly && e.who == Trustee::Other && (e.mask & forbidden))
            return &e;
    return nullptr;
}

} // namespace

QString JudgePrivateFile(const AccessList &list, const QString &path)
{
    if (list.owner != Trustee::User)
        return QStringLiteral("the file %1 belongs to another user (%2)").arg(path, list.ownerName);
    // An empty list is not a missing one: it grants nobody anything and passes.
    if (!list.hasList)
        return QStringLiteral("the file %1 can be read or written by every user (it has no access list)").arg(path);
    if (const AccessEntry *e = firstOther(list, FileForbidden))
        return QStringLiteral("the file %1 can be read or written by other users (%2); it must grant access to "
                              "you, SYSTEM and Administrators only")
            .arg(path, e->name);
    return QString();
}

QString JudgePrivateFolder(const AccessList &list, const QString &path)
{
    if (list.owner == Trustee::Other)
        return QStringLiteral("the folder %1 belongs to another user (%2)").arg(path, list.ownerName);
    if (!list.hasList)
        return QStringLiteral("the folder %1 can be written by every user (it has no access list)").arg(path);
    // The mask is narrower than the file's: another account holding only ReadData passes here but
    // fails there.
    if (const AccessEntry *e = firstOther(list, FolderForbidden))
        return QStringLiteral("the folder %1 can be written by other users (%2)").arg(path, e->name);
    return QString();
}

} // namespace sorvel::platform
