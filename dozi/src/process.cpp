#include <dozi/process.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

extern char** environ;

namespace dozi {

namespace {

// In the environment of the program that a detached child runs again.
constexpr char DETACHED_MARK[] = "DOZI_DETACHED";
char detached_entry[] = "DOZI_DETACHED=1";

// The request is a flag plus a byte in a pipe: both are safe to touch from a
// signal handler, and the pipe wakes the waiting thread without polling.
std::atomic<bool> shutdown_requested{false};
std::atomic<int> wake_read{-1};
std::atomic<int> wake_write{-1};
std::mutex pipe_mutex;

void make_pipe() {
    std::lock_guard lock(pipe_mutex);
    if (wake_read.load() >= 0) return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    wake_write.store(fds[1]);
    wake_read.store(fds[0]);
}

void request_shutdown() {
    shutdown_requested.store(true);
    const int fd = wake_write.load();
    if (fd >= 0) {
        const char byte = 1;
        ssize_t rc = ::write(fd, &byte, 1);
        (void)rc;  // a full pipe already holds a wake-up
    }
}

extern "C" void dozi_shutdown_signal_handler(int) {
    const int saved_errno = errno;
    request_shutdown();
    errno = saved_errno;
}

}  // namespace

void process::initialize() {
    make_pipe();
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (int sig : {SIGPIPE, SIGCHLD, SIGTSTP, SIGTTOU, SIGTTIN, SIGHUP}) ::sigaction(sig, &ignore, nullptr);

    struct sigaction stop {};
    stop.sa_handler = dozi_shutdown_signal_handler;
    sigemptyset(&stop.sa_mask);
    stop.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM}) ::sigaction(sig, &stop, nullptr);
}

void process::daemonize(bool run_again) {
    if (std::getenv(DETACHED_MARK) != nullptr) {
        // The program run again by its detached child: already detached.
        ::unsetenv(DETACHED_MARK);
        make_pipe();
        return;
    }
    if (::getppid() == 1) return;
    // The arguments and environment for running the program again, made
    // before the fork: the child of a process with threads may not allocate.
    std::vector<std::string> args;
    std::vector<char*> argv, envp;
    if (run_again) {
        std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
        for (std::string arg; std::getline(cmdline, arg, '\0');) args.push_back(arg);
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
        envp.push_back(detached_entry);
        envp.push_back(nullptr);
    }
    pid_t pid = ::fork();
    if (pid < 0) std::exit(EXIT_FAILURE);
    if (pid > 0) std::_Exit(EXIT_SUCCESS);
    ::setsid();
    const long max_fd = ::sysconf(_SC_OPEN_MAX);
    for (long fd = (max_fd > 0 ? max_fd : 1024) - 1; fd >= 0; --fd) ::close(static_cast<int>(fd));
    // descriptors 0, 1 and 2 on /dev/null
    int fd = ::open("/dev/null", O_RDWR);
    if (fd == 0) {
        if (::dup(fd) < 0 || ::dup(fd) < 0) std::_Exit(EXIT_FAILURE);
    }
    ::umask(027);
    // Only the forking thread lives on in the child, and a lock another
    // thread held at the fork stays held: the program starts over, detached.
    // Should that fail, the child goes on as it is.
    if (argv.size() > 1) ::execve("/proc/self/exe", argv.data(), envp.data());
    // the wake-up pipe, if any, was closed with the rest: make a new one
    {
        std::lock_guard lock(pipe_mutex);
        wake_read.store(-1);
        wake_write.store(-1);
    }
    make_pipe();
}

void process::wait_for_shutdown() {
    make_pipe();
    while (!shutdown_requested.load()) {
        const int fd = wake_read.load();
        if (fd < 0) {
            ::usleep(100000);  // no pipe could be made: look again shortly
            continue;
        }
        struct pollfd pfd {};
        pfd.fd = fd;
        pfd.events = POLLIN;
        int rc = ::poll(&pfd, 1, -1);
        if (rc > 0) {
            char buf[64];
            while (::read(fd, buf, sizeof buf) > 0) {
            }
        }
    }
}

void process::shutdown() {
    make_pipe();
    request_shutdown();
}

bool process::is_shutting_down() { return shutdown_requested.load(); }

}  // namespace dozi
