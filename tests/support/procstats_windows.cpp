// The Windows side of procstats.h: the process's handles and its working set.
#include "procstats.h"

#include <windows.h>
#include <psapi.h>

namespace {

HANDLE openProcess(pid_t pid)
{
    return pid == 0 ? GetCurrentProcess() : OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, DWORD(pid));
}

void closeProcess(pid_t pid, HANDLE h)
{
    if (pid != 0 && h)
        CloseHandle(h);
}

long long memoryKiB(pid_t pid, bool peak)
{
    const HANDLE h = openProcess(pid);
    if (!h)
        return -1;
    PROCESS_MEMORY_COUNTERS c{};
    const bool ok = GetProcessMemoryInfo(h, &c, sizeof c);
    closeProcess(pid, h);
    return ok ? (long long)((peak ? c.PeakWorkingSetSize : c.WorkingSetSize) / 1024) : -1;
}

} // namespace

int openFdCount(pid_t pid)
{
    const HANDLE h = openProcess(pid);
    if (!h)
        return -1;
    DWORD count = 0;
    const bool ok = GetProcessHandleCount(h, &count);
    closeProcess(pid, h);
    return ok ? int(count) : -1;
}

long long residentKiB(pid_t pid)
{
    return memoryKiB(pid, false);
}

long long peakResidentKiB(pid_t pid)
{
    return memoryKiB(pid, true);
}

bool underAddressSanitizer()
{
    return false;
}
