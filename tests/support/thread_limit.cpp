#include "tests/support/thread_limit.h"

#include <grp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <stdexcept>

namespace Gateway::Test {

namespace {

void* idle(void*) { return nullptr; }

}  // namespace

uid_t unusedUid() {
    // Far above any account, and unique among the processes alive now.
    return static_cast<uid_t>(4000000 + ::getpid());
}

int runWithoutThreads(std::function<int()> const& body) {
    std::fflush(nullptr);
    pid_t const child = ::fork();
    if (child < 0) throw std::runtime_error("runWithoutThreads: fork failed");
    if (child == 0) {
        // _exit throughout: the exit-time checks of the sanitizers would need a thread.
        uid_t const uid = unusedUid();
        rlimit const one{1, 1};
        if (::setrlimit(RLIMIT_NPROC, &one) != 0 || ::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 ||
            ::setuid(uid) != 0) {
            std::perror("runWithoutThreads: cannot become an unprivileged user");
            ::_exit(kThreadLimitIneffective);
        }
        pthread_t thread;
        if (::pthread_create(&thread, nullptr, &idle, nullptr) == 0) {
            ::pthread_join(thread, nullptr);
            std::fputs("runWithoutThreads: a thread could still be started\n", stderr);
            ::_exit(kThreadLimitIneffective);
        }
        int code = kBodyThrew;
        try {
            code = body();
        } catch (std::exception const& e) {
            std::fprintf(stderr, "runWithoutThreads: the body threw: %s\n", e.what());
        } catch (...) {
            std::fputs("runWithoutThreads: the body threw\n", stderr);
        }
        std::fflush(nullptr);
        ::_exit(code);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child) throw std::runtime_error("runWithoutThreads: waitpid failed");
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<std::string> threadLimitedCommand(int threads, std::vector<std::string> const& command) {
    std::string const id = std::to_string(unusedUid());
    std::string const limit = std::to_string(threads);
    std::vector<std::string> args{"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
                                  "/usr/bin/prlimit", "--nproc=" + limit + ":" + limit};
    args.insert(args.end(), command.begin(), command.end());
    return args;
}

}  // namespace Gateway::Test
