#pragma once
// Figures of a process (this one by default) that tests compare before and after a load:
// open descriptors and resident memory (procstats.cpp: /proc; procstats_windows.cpp: the
// process's handle count and working set).

#include <sys/types.h>

// Entries of /proc/PID/fd, or -1.
int openFdCount(pid_t pid = 0);
// VmRSS of /proc/PID/status in KiB, or -1.
long long residentKiB(pid_t pid = 0);
// VmHWM (the peak of VmRSS since the process started) in KiB, or -1.
long long peakResidentKiB(pid_t pid = 0);
// Whether this build runs under AddressSanitizer, whose quarantine keeps freed memory
// resident: memory figures mean nothing there (its leak check stands in for them).
bool underAddressSanitizer();
