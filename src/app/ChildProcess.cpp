#include <marrowfin/ChildProcess.hpp>

#include <dozi/process.hpp>

#include <log4cplus/loggingmacros.h>

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

namespace fs = std::filesystem;

namespace ferrowind::capture {

namespace {

constexpr const char* LAUNCH_FAILED = "failed to launch child process: ";

long openFileLimit() {
    const long limit = ::sysconf(_SC_OPEN_MAX);
    return limit > 0 ? limit : 1024;
}

// Descriptors from 3 up. close_range does it in one call; the loop is for
// kernels without it. Both are safe between fork and exec.
void closeFrom3() {
    if (::syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
    for (long fd = 3; fd < openFileLimit(); ++fd) ::close(static_cast<int>(fd));
}

// The new program must not inherit them, but this process keeps using them
// when the exec fails: mark them close-on-exec instead of closing them.
void closeFrom3OnExec() {
    if (::syscall(SYS_close_range, 3U, ~0U, static_cast<unsigned>(CLOSE_RANGE_CLOEXEC)) == 0) return;
    for (long fd = 3; fd < openFileLimit(); ++fd) {
        const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
}

void writeAll(int fd, const char* text, std::size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, text, length);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return;
        }
        text += n;
        length -= static_cast<std::size_t>(n);
    }
}

// Matches the whole line against "^echo (.*) >> (\S+)$": TEXT runs up to the
// last " >> ", which must be followed by a FILE without blanks.
bool parseRestoreLine(const std::string& line, std::string& text, std::string& file) {
    static const std::string ECHO = "echo ";
    static const std::string APPEND = " >> ";
    if (line.compare(0, ECHO.size(), ECHO) != 0) return false;
    const std::size_t pos = line.rfind(APPEND);
    if (pos == std::string::npos || pos < ECHO.size()) return false;
    file = line.substr(pos + APPEND.size());
    text = line.substr(ECHO.size(), pos - ECHO.size());
    return !file.empty() && file.find_first_of(" \t\n\v\f\r") == std::string::npos &&
           text.find('\r') == std::string::npos;
}

}  // namespace

pid_t ChildProcess::launchChild(const std::string& path, const std::vector<std::string>& argv, bool fork,
                                log4cplus::Logger& logger) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const std::string name = argv.empty() ? path : argv.front();

    // Whatever this process has buffered must not be lost or written twice.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);

    if (fork) {
        // The failure text is prepared here: the child may only make
        // async-signal-safe calls (other threads may hold the log locks).
        const std::string failure = std::string(LAUNCH_FAILED) + name + "\n";
        const pid_t pid = ::fork();
        if (pid < 0) {
            LOG4CPLUS_ERROR(logger, LAUNCH_FAILED << name);
            return -1;
        }
        if (pid > 0) return pid;
        closeFrom3();
        ::execv(path.c_str(), args.data());
        writeAll(STDERR_FILENO, failure.data(), failure.size());
        ::_exit(127);
    }
    closeFrom3OnExec();
    ::execv(path.c_str(), args.data());
    LOG4CPLUS_ERROR(logger, LAUNCH_FAILED << name);
    return -1;
}

std::string ChildProcess::dedicatedCapturePath(const std::string& binDirectory) {
    return binDirectory + "/" + MARROWFIN_DEDICATED_CAPTURE_MODE;
}

std::vector<std::string> ChildProcess::dedicatedCaptureArguments(
    const std::string& binDirectory, bool verbose, CaptureRunMode runMode,
    const std::vector<StreamServerConfig>& servers) {
    std::vector<std::string> argv{binDirectory + "/" + MARROWFIN_AGENT_MODE};
    if (verbose) argv.emplace_back("-v");
    // An input module gets no arguments, so the new program is one too.
    if (runMode != CAPTURE_RUN_MODE_MODULAR_INPUT) {
        for (const StreamServerConfig& server : servers) {
            argv.emplace_back("-s");
            argv.push_back(server.m_arg);
        }
    }
    return argv;
}

std::vector<std::string> ChildProcess::interfaceListArguments(const std::string& binDirectory) {
    return {dedicatedCapturePath(binDirectory), "--iflist"};
}

std::vector<std::string> ChildProcess::restoreInterfacesArguments(const std::string& binDirectory) {
    return {dedicatedCapturePath(binDirectory), "--restoreif"};
}

// InterfaceRestorer

namespace {

std::string firstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Whether `pid` runs the executable this process runs; true when that cannot
// be told, so a restorer never gives cards back under a running capture.
bool parentRunsThisProgram(pid_t pid) {
    char self[4096], other[4096];
    const std::string proc = "/proc/" + std::to_string(pid);
    const ssize_t a = ::readlink("/proc/self/exe", self, sizeof(self));
    const ssize_t b = ::readlink((proc + "/exe").c_str(), other, sizeof(other));
    if (a > 0 && b > 0)
        return std::string(self, static_cast<std::size_t>(a)) ==
               std::string(other, static_cast<std::size_t>(b));
    // The link of another user's or namespace's process (an init that
    // adopted this one) may not be readable; its name always is.
    const std::string name = firstLine(proc + "/comm");
    return name.empty() || name == firstLine("/proc/self/comm");
}

}  // namespace

volatile std::sig_atomic_t InterfaceRestorer::s_terminate_requested = 0;

InterfaceRestorer::InterfaceRestorer(std::string scriptsDirectory, std::string sysfsRoot,
                                     log4cplus::Logger logger)
    : m_scripts_directory(std::move(scriptsDirectory)),
      m_sysfs_root(std::move(sysfsRoot)),
      m_logger(std::move(logger)) {}

std::string InterfaceRestorer::restoreFile() const { return m_scripts_directory + "/" + RESTORE_FILE_NAME; }

bool InterfaceRestorer::isAllowedTarget(const std::string& file) const {
    const fs::path target(file);
    // Only plain absolute paths: no ".", "..", or doubled separators that
    // could walk out of the sysfs tree.
    if (!target.is_absolute() || target.lexically_normal() != target) return false;
    const fs::path root = fs::path(m_sysfs_root).lexically_normal();
    std::vector<std::string> parts;
    auto it = target.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++it) {
        if (r->empty()) continue;  // a trailing separator of the root
        if (it == target.end() || *it != *r) return false;
    }
    for (; it != target.end(); ++it) parts.push_back(it->string());
    if (parts.size() != 5 || parts[0] != "bus" || parts[1] != "pci" || parts[3].empty()) return false;
    if (parts[2] == "drivers") return parts[4] == "bind" || parts[4] == "unbind" || parts[4] == "new_id";
    if (parts[2] == "devices") return parts[4] == "driver_override";
    return false;
}

bool InterfaceRestorer::restoreInterfaces() {
    const std::string path = restoreFile();
    std::ifstream in(path);
    if (!in) {
        LOG4CPLUS_ERROR(m_logger, "Failed to open " << path << " " << ::getpid());
        return false;
    }
    std::string line;
    std::string text;
    std::string file;
    while (std::getline(in, line)) {
        if (!parseRestoreLine(line, text, file) || !isAllowedTarget(file)) continue;
        // sysfs files exist already: never create one, never follow a link.
        const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        writeAll(fd, text.data(), text.size());
        ::close(fd);
    }
    m_interfaces_restored = true;
    LOG4CPLUS_INFO(m_logger, "kernel interfaces restored");
    return true;
}

void InterfaceRestorer::sigterm_handler(int) { s_terminate_requested = 1; }

bool InterfaceRestorer::waitForParentExitAndRestore() {
    s_terminate_requested = 0;
    m_interfaces_restored = false;
    struct sigaction action {};
    action.sa_handler = &InterfaceRestorer::sigterm_handler;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent is this same program. One that ended before this process
    // asked for the signal sent none, and whoever adopted this process is
    // another program: then the parent is gone already.
    const bool parent_gone = !parentRunsThisProgram(parent);
    while (!m_interfaces_restored) {
        if (parent_gone || s_terminate_requested != 0 || ::getppid() != parent) {
            // Without the file there is nothing to wait for any more.
            if (!restoreInterfaces()) return false;
            break;
        }
        struct timespec second {
            1, 0
        };
        ::nanosleep(&second, nullptr);  // SIGTERM cuts it short
    }
    return true;
}

// ParentProcessExitMonitor

namespace {
// The process and its parent as the program started: a parent that ends
// before the monitor asks for the signal sends none.
const pid_t s_start_pid = ::getpid();
const pid_t s_start_parent = ::getppid();
}  // namespace

ParentProcessExitMonitor::ParentProcessExitMonitor(const std::string& loggerName, bool watch)
    : m_logger(log4cplus::Logger::getInstance(loggerName)) {
    if (watch) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // Adopted since the start (and not a daemon's own child): the parent is gone already.
        if (::getpid() == s_start_pid && ::getppid() != s_start_parent) {
            LOG4CPLUS_INFO(m_logger, "The parent process ended during the start; shutting down");
            dozi::process::shutdown();
        }
    } else {
        LOG4CPLUS_DEBUG(m_logger, "No parent process exit monitoring setup for this process");
    }
}

}  // namespace ferrowind::capture
