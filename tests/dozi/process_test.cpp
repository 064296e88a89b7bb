#include <dozi/process.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

// Signal handling changes the whole process: every case runs in a forked child.
namespace {

// Runs `body` in a child; returns the child's exit status (-signal when killed).
template <class F>
int in_child(F body, int signal_to_send = 0) {
    int ready[2];
    if (::pipe(ready) != 0) return -1000;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        std::_Exit(body(ready[1]));
    }
    ::close(ready[1]);
    char byte;
    // the child says when it is waiting
    if (::read(ready[0], &byte, 1) == 1 && signal_to_send) ::kill(pid, signal_to_send);
    ::close(ready[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

void say_ready(int fd) {
    const char byte = 1;
    (void)!::write(fd, &byte, 1);
    ::close(fd);
}

}  // namespace

TEST(DoziProcess, TerminationSignalsEndTheWait) {
    for (int sig : {SIGTERM, SIGINT}) {
        int status = in_child(
            [](int fd) {
                dozi::process::initialize();
                // the ignored signals do not end the process or the wait
                for (int ignored : {SIGPIPE, SIGCHLD, SIGTSTP, SIGTTOU, SIGTTIN, SIGHUP}) ::raise(ignored);
                if (dozi::process::is_shutting_down()) return 3;
                say_ready(fd);
                dozi::process::wait_for_shutdown();
                return 7;
            },
            sig);
        EXPECT_EQ(7, status) << "signal " << sig;
    }
}

TEST(DoziProcess, ShutdownFromAnotherThreadEndsTheWait) {
    int status = in_child([](int fd) {
        dozi::process::initialize();
        say_ready(fd);
        std::thread other([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            dozi::process::shutdown();
        });
        dozi::process::wait_for_shutdown();
        other.join();
        // a later wait returns at once
        dozi::process::wait_for_shutdown();
        return dozi::process::is_shutting_down() ? 5 : 6;
    });
    EXPECT_EQ(5, status);
}

TEST(DoziProcess, DaemonizeDetachesTheProcess) {
    const std::filesystem::path report =
        std::filesystem::path(MF_BINARY_DIR) / ("daemon-report-" + std::to_string(::getpid()));
    std::filesystem::remove(report);
    int status = in_child([&report](int fd) {
        say_ready(fd);
        const int probe = ::dup2(::open("/dev/null", O_RDONLY), 50);
        dozi::process::daemonize();  // the child exits with 0 here, the daemon goes on
        std::ofstream out(report.string() + ".tmp");
        mode_t mask = ::umask(0);
        out << (::getsid(0) == ::getpid()) << ' ' << std::oct << mask << ' ' << ::isatty(0) << ' '
            << (::fcntl(probe, F_GETFD) == -1) << '\n';
        out.close();
        std::filesystem::rename(report.string() + ".tmp", report);
        return 0;
    });
    EXPECT_EQ(0, status);
    for (int i = 0; i < 200 && !std::filesystem::exists(report); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::ifstream in(report);
    std::string line;
    std::getline(in, line);
    // own session, umask 027, no terminal, inherited descriptors closed
    EXPECT_EQ("1 27 0 1", line);
    std::filesystem::remove(report);
}
