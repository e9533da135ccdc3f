// Programs a test starts as children: output on pipes, and waits for their
// end that never outlast a limit (a child left running would hold the test).
#pragma once

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace test_support {

// In a child: runs args (args[0] the program's path) or ends the child.
[[noreturn]] inline void exec_or_exit(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}

// Starts args with standard output and error on pipes, standard input from
// /dev/null; -1 when it could not.
inline pid_t spawn(const std::vector<std::string> &args, int *out_fd, int *err_fd)
{
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return -1;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        exec_or_exit(args);
    }
    close(out[1]);
    close(err[1]);
    *out_fd = out[0];
    *err_fd = err[0];
    return pid;
}

struct Ended {
    bool in_time = false;  // false: killed at the limit
    int status = -1;       // the exit status; -1 when killed or ended by a signal
};

// Waits up to limit for pid to end; past it, kills it and reaps it.
inline Ended wait_or_kill(pid_t pid, std::chrono::steady_clock::duration limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    pid_t ended = 0;
    while ((ended = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (ended == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return {};
    }
    return {true, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace test_support
