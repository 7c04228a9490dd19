#include "selfchild.h"

#include <chrono>
#include <csignal>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

std::vector<std::string> CurrentEnvironment()
{
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
        env.emplace_back(*e);
    return env;
}

SelfChild RunSelfInChild(const std::string &test, std::vector<std::string> env, const std::function<int()> &setUp,
                         int seconds)
{
    // Everything the child needs is made before the fork.
    std::vector<char *> envp;
    for (std::string &s : env)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=" + test;
    char *argv[] = {self.data(), filter.data(), nullptr};
    SelfChild result;
    const pid_t child = ::fork();
    if (child < 0)
        return result;
    if (child == 0) {
        if (const int code = setUp ? setUp() : 0; code != 0)
            ::_exit(code);
        ::execve(argv[0], argv, envp.data());
        ::_exit(79);
    }
    int status = 0;
    pid_t done = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while ((done = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (done == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return result;
    }
    result.ended = true;
    result.exited = WIFEXITED(status);
    result.exitCode = result.exited ? WEXITSTATUS(status) : -1;
    return result;
}
