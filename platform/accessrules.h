#pragma once
// The refusal rules for private files, judged on a Windows access list: who besides the
// user may reach the file or replace the files in a folder. The decision alone, tested as a
// table on every system; the Windows side reads the real list and hands it here.

#include <QString>

#include <vector>

namespace sorvel::platform {

// Whom an entry of the list names. Others: every other account or group, Authenticated
// Users, Users and Everyone included.
enum class Trustee { User, System, Administrators, Other };

// Access rights as Windows spells them (winnt.h); only the bits the rules look at.
namespace rights {
inline constexpr quint32 ReadData = 0x0001;      // FILE_READ_DATA, FILE_LIST_DIRECTORY
inline constexpr quint32 WriteData = 0x0002;     // FILE_WRITE_DATA, FILE_ADD_FILE
inline constexpr quint32 AppendData = 0x0004;    // FILE_APPEND_DATA, FILE_ADD_SUBDIRECTORY
inline constexpr quint32 ReadEa = 0x0008;
inline constexpr quint32 WriteEa = 0x0010;
inline constexpr quint32 Execute = 0x0020;       // FILE_EXECUTE, FILE_TRAVERSE
inline constexpr quint32 DeleteChild = 0x0040;   // FILE_DELETE_CHILD
inline constexpr quint32 ReadAttributes = 0x0080;
inline constexpr quint32 WriteAttributes = 0x0100;
inline constexpr quint32 Delete = 0x00010000;
inline constexpr quint32 ReadControl = 0x00020000;
inline constexpr quint32 WriteDac = 0x00040000;
inline constexpr quint32 WriteOwner = 0x00080000;
inline constexpr quint32 Synchronize = 0x00100000;
inline constexpr quint32 GenericAll = 0x10000000;
inline constexpr quint32 GenericExecute = 0x20000000;
inline constexpr quint32 GenericWrite = 0x40000000;
inline constexpr quint32 GenericRead = 0x80000000;
inline constexpr quint32 FileAll = 0x001F01FF;   // FILE_ALL_ACCESS
} // namespace rights

struct AccessEntry
{
    Trustee who = Trustee::Other;
    QString name;        // the account as the system names it, for the message
    bool allows = true;  // an allow entry; deny entries only take rights away
    bool inheritOnly = false; // applies to what the folder holds, not to the object itself
    quint32 mask = 0;
};

struct AccessList
{
    Trustee owner = Trustee::Other;
    QString ownerName;
    bool hasList = true; // false: a null list, which grants everyone everything
    std::vector<AccessEntry> entries;
};

// Empty when the file passes: owned by the user, and no entry grants anyone else a right
// to its data, its deletion or its access list. Else the reason, naming the file and the
// first account at fault.
QString JudgePrivateFile(const AccessList &list, const QString &path);
// Empty when the folder passes: owned by the user, SYSTEM or Administrators, and nobody
// else may remove or replace what it holds (full control, delete-child) or change its
// access list or owner. Writing new files alone does not count: they cannot replace a file
// they may not delete, so the defaults of a folder made under C:\ pass.
QString JudgePrivateFolder(const AccessList &list, const QString &path);

} // namespace sorvel::platform
