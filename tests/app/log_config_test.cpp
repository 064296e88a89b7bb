// Log file location made absolute per run mode, and what reaches stdout.
#include "app/support/TestFiles.hpp"

#include <marrowfin/LogConfig.hpp>

#include <gtest/gtest.h>
#include <log4cplus/hierarchy.h>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <iostream>

namespace fs = std::filesystem;
using ferrowind::CaptureRunMode;
using ferrowind::capture::LogConfig;
using mftest::readFile;

namespace {

const std::string SHIPPED =
    "log4cplus.rootLogger=INFO, marrowfinlog\n"
    "log4cplus.appender.marrowfinlog=log4cplus::FileAppender\n"
    "log4cplus.appender.marrowfinlog.File=marrowfin.log\n"
    "# log4cplus.appender.marrowfinlog.File=commented.log\n";

std::string withLocation(const std::string& location) {
    return "log4cplus.rootLogger=INFO, marrowfinlog\n"
           "log4cplus.appender.marrowfinlog=log4cplus::FileAppender\n"
           "log4cplus.appender.marrowfinlog.File=" +
           location +
           "\n"
           "# log4cplus.appender.marrowfinlog.File=commented.log\n";
}

// An independent agent (<root>/bin/marrowfin) and an add-on of an indexer
// (<home>/etc/apps/app/linux/bin/marrowfin) side by side.
class LogLayout : public ::testing::Test {
protected:
    std::string agentExe() const { return (dir.path() / "agent/bin/marrowfin").string(); }
    std::string addonExe() const { return (dir.path() / "home/etc/apps/app/linux/bin/marrowfin").string(); }

    mftest::TempDir dir;
};

TEST_F(LogLayout, AgentGetsLocalCopyWithAbsoluteLocation) {
    for (CaptureRunMode mode :
         {ferrowind::CAPTURE_RUN_MODE_INDEPENDENT_AGENT, ferrowind::CAPTURE_RUN_MODE_OTHER}) {
        SCOPED_TRACE(mode);
        fs::remove_all(dir.path() / "agent");
        const std::string shipped = dir.write("agent/default/marrowfinlog.conf", SHIPPED);
        const std::string local = (dir.path() / "agent/local/marrowfinlog.conf").string();
        // a link planted where a temporary file could be expected
        const std::string victim = dir.write("victim", "untouched");
        fs::create_directories(dir.path() / "agent/local");
        fs::create_symlink(victim, dir.path() / "agent/local/marrowfinlog.tmp");

        std::string chosen = shipped;
        EXPECT_TRUE(LogConfig(mode, agentExe()).updateLogFileLocationInLogConfigFile(chosen, local));
        EXPECT_EQ(chosen, local);
        EXPECT_EQ(readFile(local), withLocation((dir.path() / "agent/var/log/marrowfin.log").string()));
        EXPECT_EQ(readFile(shipped), SHIPPED);
        EXPECT_TRUE(fs::is_directory(dir.path() / "agent/var/log"));
        EXPECT_EQ(readFile(victim), "untouched");
        std::size_t left = 0;
        for (const auto& entry : fs::directory_iterator(dir.path() / "agent/local"))
            left += entry.path().filename().string().rfind("marrowfinlog.conf.", 0) == 0;
        EXPECT_EQ(left, 0u) << "no temporary file is left behind";

        // The next start finds the local copy absolute and leaves it alone.
        EXPECT_FALSE(LogConfig(mode, agentExe()).updateLogFileLocationInLogConfigFile(chosen, local));
        EXPECT_EQ(chosen, local);
    }
}

TEST_F(LogLayout, LocationsOutsideTheLogDirectoryAndFilesWithoutTheLine) {
    const std::string local = (dir.path() / "agent/local/marrowfinlog.conf").string();
    const LogConfig config(ferrowind::CAPTURE_RUN_MODE_INDEPENDENT_AGENT, agentExe());

    std::string chosen = dir.write("agent/default/marrowfinlog.conf", withLocation("../other/x.log"));
    EXPECT_TRUE(config.updateLogFileLocationInLogConfigFile(chosen, local));
    EXPECT_EQ(readFile(local), withLocation((dir.path() / "agent/var/other/x.log").string()));
    EXPECT_TRUE(fs::is_directory(dir.path() / "agent/var/other"));

    const std::string noLine = "log4cplus.rootLogger=INFO\n";
    chosen = dir.write("agent/default/marrowfinlog.conf", noLine);
    EXPECT_TRUE(config.updateLogFileLocationInLogConfigFile(chosen, local));
    EXPECT_EQ(readFile(local), noLine);

    chosen = dir.write("agent/default/marrowfinlog.conf", withLocation("/var/tmp/abs.log"));
    const std::string before = readFile(local);
    EXPECT_FALSE(config.updateLogFileLocationInLogConfigFile(chosen, local));
    EXPECT_EQ(chosen, (dir.path() / "agent/default/marrowfinlog.conf").string());
    EXPECT_EQ(readFile(local), before);
}

TEST_F(LogLayout, InputModuleLogsUnderTheIndexersLogDirectory) {
    const LogConfig config(ferrowind::CAPTURE_RUN_MODE_MODULAR_INPUT, addonExe());
    const std::string shipped = dir.write("home/etc/apps/app/default/marrowfinlog.conf", SHIPPED);
    const std::string local = (dir.path() / "home/etc/apps/app/local/marrowfinlog.conf").string();

    std::string chosen = shipped;
    EXPECT_FALSE(config.updateLogFileLocationInLogConfigFile(chosen, local)) << "no var/log/tarvik yet";
    EXPECT_EQ(chosen, shipped);
    EXPECT_FALSE(fs::exists(local));

    dir.mkdir("home/var/log/tarvik");
    EXPECT_TRUE(config.updateLogFileLocationInLogConfigFile(chosen, local));
    EXPECT_EQ(chosen, local);
    EXPECT_EQ(readFile(local), withLocation((dir.path() / "home/var/log/tarvik/marrowfin.log").string()));
    EXPECT_EQ(readFile(shipped), SHIPPED);

    // A local file with a relative location is replaced in place.
    dir.write("home/etc/apps/app/local/marrowfinlog.conf", withLocation("sub/m.log"));
    chosen = local;
    EXPECT_TRUE(config.updateLogFileLocationInLogConfigFile(chosen, local));
    EXPECT_EQ(readFile(local), withLocation((dir.path() / "home/var/log/tarvik/sub/m.log").string()));
}

TEST_F(LogLayout, UnwritableLocalCopyFallsBackToTheChosenFile) {
    const std::string shipped = dir.write("agent/default/marrowfinlog.conf", SHIPPED);
    dir.write("agent/local", "a file where the local directory should be");
    std::string chosen = shipped;
    EXPECT_FALSE(LogConfig(ferrowind::CAPTURE_RUN_MODE_INDEPENDENT_AGENT, agentExe())
                     .updateLogFileLocationInLogConfigFile(
                         chosen, (dir.path() / "agent/local/marrowfinlog.conf").string()));
    EXPECT_EQ(chosen, shipped);
    EXPECT_EQ(readFile(shipped), SHIPPED);
}

// Runs `body` with file descriptor 1 sent to a file; returns what was written.
template <class Body>
std::string capturedStdout(Body body) {
    std::cout.flush();
    std::fflush(stdout);
    char name[] = "/tmp/mf-stdout-XXXXXX";
    const int file = ::mkstemp(name);
    const int saved = ::dup(1);
    ::dup2(file, 1);
    body();
    std::cout.flush();
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    ::close(file);
    std::string text = readFile(name);
    ::unlink(name);
    return text;
}

void logEverywhere() {
    for (const char* name : {"", "dozi", "config", "stream", "stream.main", "other"}) {
        const log4cplus::Logger logger =
            *name ? log4cplus::Logger::getInstance(name) : log4cplus::Logger::getRoot();
        LOG4CPLUS_ERROR(logger, "record from '" << name << "'");
    }
}

TEST_F(LogLayout, InputModuleNeverLogsToStdout) {
    const std::string file = dir.write("consoles.conf",
                                       "log4cplus.rootLogger=INFO, console, stdout\n"
                                       "log4cplus.logger.dozi=INFO, stdout\n"
                                       "log4cplus.logger.config=INFO, stdout\n"
                                       "log4cplus.logger.stream=INFO, stdout\n"
                                       "log4cplus.appender.stdout=log4cplus::ConsoleAppender\n"
                                       "log4cplus.appender.console=log4cplus::ConsoleAppender\n"
                                       "log4cplus.appender.console.logToStdErr=false\n");

    const std::string other = capturedStdout([&] {
        LogConfig(ferrowind::CAPTURE_RUN_MODE_OTHER, agentExe()).setLogConfig(file);
        logEverywhere();
    });
    EXPECT_NE(other.find("record from 'stream.main'"), std::string::npos)
        << "the console is stdout otherwise";

    const std::string modular = capturedStdout([&] {
        LogConfig(ferrowind::CAPTURE_RUN_MODE_MODULAR_INPUT, addonExe()).setLogConfig(file);
        logEverywhere();
    });
    EXPECT_EQ(modular, "");
    for (const char* name : {"dozi", "config", "stream"})
        EXPECT_FALSE(log4cplus::Logger::getInstance(name).getAppender("stdout")) << name;
    log4cplus::Logger::getDefaultHierarchy().resetConfiguration();
}

}  // namespace

TEST_F(LogLayout, RewritesKeepOwnerAndModeAndAUserFileIsNeverRewritten) {
    const LogConfig config(ferrowind::CAPTURE_RUN_MODE_INDEPENDENT_AGENT, agentExe());
    const std::string local = dir.write("agent/local/marrowfinlog.conf", withLocation("m.log"));
    ASSERT_EQ(::chmod(local.c_str(), 0640), 0);
    ASSERT_EQ(::chown(local.c_str(), 65534, 65534), 0);
    std::string chosen = local;
    EXPECT_TRUE(config.updateLogFileLocationInLogConfigFile(chosen, local));
    struct stat st {};
    ASSERT_EQ(::stat(local.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);

    // Named by absolute path: read from there, the rewritten copy in local/.
    const std::string user = dir.write("elsewhere/mylog.conf", withLocation("user.log"));
    const std::string copy = (dir.path() / "agent/local/mylog.conf").string();
    EXPECT_TRUE(config.applyUserLogConfigFile(user, copy));
    EXPECT_EQ(readFile(user), withLocation("user.log"));
    EXPECT_EQ(readFile(copy), withLocation((dir.path() / "agent/var/log/user.log").string()));
    // and it is read again on the next start, not the old copy
    dir.write("elsewhere/mylog.conf", withLocation("changed.log"));
    EXPECT_TRUE(config.applyUserLogConfigFile(user, copy));
    EXPECT_EQ(readFile(copy), withLocation((dir.path() / "agent/var/log/changed.log").string()));
    log4cplus::Logger::getDefaultHierarchy().resetConfiguration();
}
