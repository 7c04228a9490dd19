#pragma once
// This test program run again in a child process, for cases that need what only a process of
// its own may change (a private mount or network namespace, a file size limit). POSIX only.

#include <functional>
#include <string>
#include <vector>

// The environment of this process, one "NAME=value" each.
std::vector<std::string> CurrentEnvironment();

struct SelfChild
{
    bool ended = false;  // false: it ran past its time and was killed
    bool exited = false; // it ended by exiting (not by a signal)
    int exitCode = -1;
};

// Runs this program with `--gtest_filter=<test>` and the environment `env` in a child. In the
// child, `setUp` runs first (between fork and exec: only system calls, nothing that
// allocates); a result other than 0 is the child's exit code, and 77 is the convention for
// "not possible here". Waits up to `seconds`.
SelfChild RunSelfInChild(const std::string &test, std::vector<std::string> env, const std::function<int()> &setUp,
                         int seconds);
