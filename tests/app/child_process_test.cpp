// Hand-over to marrowfin-rhel6 and the interface restorer, with real
// processes: fork, exec, prctl and signals.
#include "app/support/TestFiles.hpp"

#include <marrowfin/ChildProcess.hpp>

#include <gtest/gtest.h>
#include <log4cplus/logger.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;
using ferrowind::capture::ChildProcess;
using ferrowind::capture::InterfaceRestorer;
using ferrowind::capture::StreamServerConfig;
using mftest::readFile;

namespace {

log4cplus::Logger logger() { return log4cplus::Logger::getInstance("stream.CaptureServer"); }

StreamServerConfig server(const std::string& arg) {
    StreamServerConfig config;
    EXPECT_TRUE(config.parse(arg));
    return config;
}

// Waits for a child to end, for at most `limit` (a hung child fails the test
// rather than hanging it). Returns the wait status, or -1.
int waitFor(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        if (done < 0) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

// A descriptor at a fixed number, open across exec unless someone closes it.
constexpr int INHERITABLE_FD = 200;

void openInheritableFd() {
    const int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::dup2(fd, INHERITABLE_FD), INHERITABLE_FD);
    ::close(fd);
}

// A shell that writes its pid and whether fd 200 reached it into `out`.
std::vector<std::string> reportingShell(const std::string& out) {
    return {"/bin/sh", "-c",
            "if [ -e /proc/$$/fd/200 ]; then s=open; else s=closed; fi; echo \"$$ $s $1\" > \"$0\"", out,
            "arg with blanks"};
}

}  // namespace

TEST(ChildProcessArguments, VectorsOfTheThreeHandOvers) {
    const std::vector<StreamServerConfig> servers{server("HTTPS://Web01:9000"), server("localhost")};
    struct Case {
        bool verbose;
        ferrowind::CaptureRunMode mode;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {true, ferrowind::CAPTURE_RUN_MODE_MODULAR_INPUT, {"/opt/mf/bin/marrowfin", "-v"}},
        {false, ferrowind::CAPTURE_RUN_MODE_MODULAR_INPUT, {"/opt/mf/bin/marrowfin"}},
        {false,
         ferrowind::CAPTURE_RUN_MODE_OTHER,
         {"/opt/mf/bin/marrowfin", "-s", "HTTPS://Web01:9000", "-s", "localhost"}},
        {true,
         ferrowind::CAPTURE_RUN_MODE_INDEPENDENT_AGENT,
         {"/opt/mf/bin/marrowfin", "-v", "-s", "HTTPS://Web01:9000", "-s", "localhost"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ChildProcess::dedicatedCaptureArguments("/opt/mf/bin", c.verbose, c.mode, servers),
                  c.expected);
    }
    EXPECT_EQ(ChildProcess::dedicatedCapturePath("/opt/mf/bin"), "/opt/mf/bin/marrowfin-rhel6");
    EXPECT_EQ(ChildProcess::interfaceListArguments("/opt/mf/bin"),
              (std::vector<std::string>{"/opt/mf/bin/marrowfin-rhel6", "--iflist"}));
    EXPECT_EQ(ChildProcess::restoreInterfacesArguments("/opt/mf/bin"),
              (std::vector<std::string>{"/opt/mf/bin/marrowfin-rhel6", "--restoreif"}));
}

TEST(ChildProcessLaunch, ForkedChildGetsArgumentsButNoDescriptorsBeyondStderr) {
    mftest::TempDir dir;
    const std::string out = (dir.path() / "out").string();
    openInheritableFd();
    auto log = logger();
    const pid_t pid = ChildProcess::launchChild("/bin/sh", reportingShell(out), true, log);
    ASSERT_GT(pid, 0);
    const int status = waitFor(pid);
    ::close(INHERITABLE_FD);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(readFile(out), std::to_string(pid) + " closed arg with blanks\n");
}

TEST(ChildProcessLaunch, ForkedChildWhoseExecFailsEndsAtOnce) {
    auto log = logger();
    const pid_t pid = ChildProcess::launchChild("/nonexistent/marrowfin-rhel6",
                                                {"/x/marrowfin-rhel6", "--restoreif"}, true, log);
    ASSERT_GT(pid, 0);
    const int status = waitFor(pid);
    // Not a second copy of the caller: it ended with its own failure status.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 127);
}

TEST(ChildProcessLaunch, ReplacementKeepsProcessIdAndFailedReplacementKeepsDescriptors) {
    mftest::TempDir dir;
    const std::string out = (dir.path() / "out").string();
    // In a child of the test, which becomes the shell.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        openInheritableFd();
        auto log = logger();
        ChildProcess::launchChild("/bin/sh", reportingShell(out), false, log);
        ::_exit(99);
    }
    const int status = waitFor(pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(readFile(out), std::to_string(pid) + " closed arg with blanks\n");

    // A replacement that fails returns, and this process goes on with its descriptors.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto log = logger();
    EXPECT_EQ(ChildProcess::launchChild("/nonexistent/marrowfin-rhel6", {"/x/marrowfin"}, false, log), -1);
    EXPECT_EQ(::write(fds[1], "k", 1), 1);
    char c = 0;
    EXPECT_EQ(::read(fds[0], &c, 1), 1);
    ::close(fds[0]);
    ::close(fds[1]);
}

class Restorer : public ::testing::Test {
protected:
    void SetUp() override {
        root = dir.mkdir("sys");
        scripts = dir.mkdir("scripts");
        bind = dir.write("sys/bus/pci/drivers/ixgbe/bind", "");
        newId = dir.write("sys/bus/pci/drivers/ixgbe/new_id", "");
        override_ = dir.write("sys/bus/pci/devices/0000:01:00.1/driver_override", "");
        outside = dir.write("etc/passwd", "root:x:0:0\n");
    }
    void writeRestoreFile(const std::string& text) const { dir.write("scripts/restore_interfaces.sh", text); }
    InterfaceRestorer restorer() const { return InterfaceRestorer(scripts, root, logger()); }

    mftest::TempDir dir;
    std::string root, scripts, bind, newId, override_, outside;
};

TEST_F(Restorer, OnlyPciDriverFilesUnderTheSysfsRootAreTargets) {
    const InterfaceRestorer r = restorer();
    for (const std::string& ok :
         {root + "/bus/pci/drivers/ixgbe/bind", root + "/bus/pci/drivers/e1000e/unbind",
          root + "/bus/pci/drivers/igb_uio/new_id", root + "/bus/pci/devices/0000:01:00.0/driver_override"}) {
        EXPECT_TRUE(r.isAllowedTarget(ok)) << ok;
    }
    for (const std::string& refused :
         {outside, std::string("bus/pci/drivers/ixgbe/bind"),
          root + "/bus/pci/drivers/ixgbe/../../../../etc/passwd", root + "/bus/pci/drivers/./bind",
          root + "/bus/pci/drivers/ixgbe/remove", root + "/bus/pci/drivers/ixgbe/bind/x",
          root + "/bus/pci/drivers/bind", root + "/bus/usb/drivers/usbhid/bind",
          root + "/bus/pci/devices/0000:01:00.0/remove", root + "x/bus/pci/drivers/ixgbe/bind",
          std::string("/sys/bus/pci/drivers/ixgbe/bind")}) {
        EXPECT_FALSE(r.isAllowedTarget(refused)) << refused;
    }
}

TEST_F(Restorer, ReplaysMatchingLinesIntoExistingDriverFilesOnly) {
    writeRestoreFile(
        "#!/bin/sh\n"
        "echo 0000:01:00.0 >> " +
        bind +
        "\n"
        "# echo 0000:02:00.0 >> " +
        bind +
        "\n"
        "echo 8086 10fb >> " +
        newId +
        "\n"
        "echo ixgbe >> " +
        override_ +
        "\n"
        "echo evil >> " +
        outside +
        "\n"
        "echo 0000:03:00.0 >> " +
        root +
        "/bus/pci/drivers/missing/bind\n"
        "echo 0000:04:00.0 >>" +
        bind +
        "\n"
        "echo 0000:05:00.0 >> " +
        bind +
        " trailing\n"
        "echo  >> " +
        bind +
        "x\n"
        " echo 0000:06:00.0 >> " +
        bind + "\n");
    InterfaceRestorer r = restorer();
    EXPECT_TRUE(r.restoreInterfaces());
    EXPECT_TRUE(r.interfacesRestored());
    EXPECT_EQ(readFile(bind), "0000:01:00.0");
    EXPECT_EQ(readFile(newId), "8086 10fb");
    EXPECT_EQ(readFile(override_), "ixgbe");
    EXPECT_EQ(readFile(outside), "root:x:0:0\n");
    EXPECT_FALSE(fs::exists(root + "/bus/pci/drivers/missing"));
}

TEST_F(Restorer, LinkInPlaceOfADriverFileIsNotFollowed) {
    fs::remove(bind);
    fs::create_symlink(outside, bind);
    writeRestoreFile("echo 0000:01:00.0 >> " + bind + "\n");
    InterfaceRestorer r = restorer();
    EXPECT_TRUE(r.restoreInterfaces());
    EXPECT_EQ(readFile(outside), "root:x:0:0\n");
}

TEST_F(Restorer, MissingRestoreFileIsReportedAndEndsTheWait) {
    InterfaceRestorer r = restorer();
    EXPECT_FALSE(r.restoreInterfaces());
    EXPECT_FALSE(r.interfacesRestored());

    // The waiting process does not wait for ever after that.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        InterfaceRestorer child = restorer();
        ::_exit(child.waitForParentExitAndRestore() ? 0 : 1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::kill(pid, SIGTERM);
    const int status = waitFor(pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST_F(Restorer, RestoresWhenSentSigterm) {
    writeRestoreFile("echo 0000:01:00.0 >> " + bind + "\n");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        InterfaceRestorer child = restorer();
        ::_exit(child.waitForParentExitAndRestore() ? 0 : 1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(readFile(bind), "");  // nothing happens while the parent lives
    ::kill(pid, SIGTERM);
    const int status = waitFor(pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(readFile(bind), "0000:01:00.0");
}

TEST_F(Restorer, RestoresWhenTheCaptureProcessIsKilled) {
    writeRestoreFile("echo 0000:01:00.0 >> " + bind + "\n");
    // This process adopts the orphaned restorer, so it can wait for it.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int pids[2];
    ASSERT_EQ(::pipe(pids), 0);
    const pid_t capture = ::fork();
    ASSERT_GE(capture, 0);
    if (capture == 0) {
        const pid_t restorerPid = ::fork();
        if (restorerPid == 0) {
            InterfaceRestorer child = restorer();
            ::_exit(child.waitForParentExitAndRestore() ? 0 : 1);
        }
        (void)!::write(pids[1], &restorerPid, sizeof restorerPid);
        for (;;) ::pause();
    }
    pid_t restorerPid = -1;
    ASSERT_EQ(::read(pids[0], &restorerPid, sizeof restorerPid), static_cast<ssize_t>(sizeof restorerPid));
    ::close(pids[0]);
    ::close(pids[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(capture, SIGKILL);
    waitFor(capture);
    const int status = waitFor(restorerPid);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(readFile(bind), "0000:01:00.0");
}
