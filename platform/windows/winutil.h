#pragma once
// Helpers of the Windows side: paths as the system wants them, its error codes as errno
// values, and the access lists that make a file its owner's only.

#include <QString>

#include <windows.h>

#include <string>
#include <vector>

namespace sorvel::platform::win {

// `path` with backslashes, as a wide-character string that lives as long as the result.
std::wstring nativePath(const QString &path);
// Sets errno from the system's last error (GetLastError or WSAGetLastError's code).
void setErrnoFrom(DWORD code);
QString errorText(DWORD code);

// The security descriptor that grants the user, SYSTEM and Administrators full access
// and nobody else, protected from inheritance; `inheritable` passes the entries down to
// what a folder holds.
class OwnerOnlySecurity
{
public:
    explicit OwnerOnlySecurity(bool inheritable = false);
    bool valid() const { return m_valid; }
    PACL acl() { return reinterpret_cast<PACL>(m_acl.data()); }
    SECURITY_ATTRIBUTES *attributes() { return m_valid ? &m_attributes : nullptr; }

private:
    bool m_valid = false;
    std::vector<BYTE> m_acl;
    SECURITY_DESCRIPTOR m_descriptor{};
    SECURITY_ATTRIBUTES m_attributes{};
};

// The user's own SID (of the process token); empty when it cannot be read.
std::vector<BYTE> currentUserSid();

} // namespace sorvel::platform::win
