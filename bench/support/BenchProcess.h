// Process helpers shared by the benchmarks that drive programs: the monotonic
// clock in seconds, reading a whole file, running a program to its end with
// its output in a file, and starting the benchmark again under umockdev's
// preload. Header-only.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

// CLOCK_MONOTONIC in seconds: the same clock in every process.
inline double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a program (args[0] is its path) to its end with standard input from
// /dev/null and standard output and error into outPath; the environment is
// this process's, less the variables named in drop. The exit status, 128 +
// the signal when killed, -1 when it could not run.
inline int run(std::vector<std::string> args, const std::string& outPath, const std::vector<std::string>& drop = {})
{
    std::vector<char*> argv;
    for (std::string& w : args)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) {
        bool keep = true;
        for (const std::string& name : drop)
            if (std::strncmp(*e, (name + "=").c_str(), name.size() + 1) == 0)
                keep = false;
        if (keep)
            env.push_back(*e);
    }
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Starts this program again with umockdev's preload added to LD_PRELOAD;
// returns only when that fails.
inline void runAgainUnderUmockdev(char** argv, const char* name)
{
    const char* old = std::getenv("LD_PRELOAD");
    std::string preload = "libumockdev-preload.so.0";
    if (old && *old)
        preload = std::string(old) + ":" + preload;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    execv("/proc/self/exe", argv);
    std::fprintf(stderr, "%s: cannot run again under umockdev's preload: %s\n", name, std::strerror(errno));
}

} // namespace bench
