// Hand-over to the sibling executable marrowfin-rhel6 (dedicated capture and
// its interface list) and the interface restorer it forks, which gives the
// network interfaces back to their kernel drivers when capture ends.
#pragma once

#include <marrowfin/CaptureRunMode.hpp>
#include <marrowfin/StreamServerConfig.hpp>

#include <log4cplus/logger.h>

#include <sys/types.h>
#include <atomic>
#include <csignal>
#include <string>
#include <vector>

namespace ferrowind::capture {

class ChildProcess {
public:
    static constexpr const char* MARROWFIN_AGENT_MODE = "marrowfin";
    static constexpr const char* MARROWFIN_DEDICATED_CAPTURE_MODE = "marrowfin-rhel6";

    // With `fork`: starts `path` as a child and returns its process id to
    // the caller (-1 when fork fails); a child whose exec fails exits at once
    // with status 127. Without: replaces this process by `path` and returns
    // -1 only when that fails, with every descriptor still open. Descriptors
    // other than 0, 1 and 2 never reach the new program.
    static pid_t launchChild(const std::string& path, const std::vector<std::string>& argv, bool fork,
                             log4cplus::Logger& logger);

    // Path and arguments of the three hand-overs.
    static std::string dedicatedCapturePath(const std::string& binDirectory);
    static std::vector<std::string> dedicatedCaptureArguments(const std::string& binDirectory, bool verbose,
                                                              CaptureRunMode runMode,
                                                              const std::vector<StreamServerConfig>& servers);
    static std::vector<std::string> interfaceListArguments(const std::string& binDirectory);
    static std::vector<std::string> restoreInterfacesArguments(const std::string& binDirectory);
};

// Replays "restore_interfaces.sh": each line "echo TEXT >> FILE" writes TEXT
// into FILE, but only when FILE is a PCI driver's bind, unbind or new_id file
// or a PCI device's driver_override file under the sysfs root; every other
// line is ignored.
class InterfaceRestorer {
public:
    static constexpr const char* RESTORE_FILE_NAME = "restore_interfaces.sh";

    // `sysfsRoot` is "/sys" for the program; tests point it elsewhere.
    InterfaceRestorer(std::string scriptsDirectory, std::string sysfsRoot, log4cplus::Logger logger);

    // Replays the file once. False (after logging) when it cannot be opened.
    bool restoreInterfaces();

    // Whether the restorer may write `file`.
    bool isAllowedTarget(const std::string& file) const;

    // Body of the --restoreif process: waits until SIGTERM arrives or the
    // parent process ends, then restores. Returns whether the interfaces
    // were restored (false when the file could not be opened).
    bool waitForParentExitAndRestore();

    bool interfacesRestored() const { return m_interfaces_restored; }
    std::string restoreFile() const;

private:
    static void sigterm_handler(int);
    static volatile std::sig_atomic_t s_terminate_requested;

    std::string m_scripts_directory;
    std::string m_sysfs_root;
    log4cplus::Logger m_logger;
    bool m_interfaces_restored = false;
};

// Makes an input module end with the process that started it: the kernel
// sends SIGTERM when the parent ends, and the ordinary shutdown follows.
class ParentProcessExitMonitor {
public:
    ParentProcessExitMonitor(const std::string& loggerName, bool watch);
    ParentProcessExitMonitor(const ParentProcessExitMonitor&) = delete;
    ParentProcessExitMonitor& operator=(const ParentProcessExitMonitor&) = delete;

private:
    log4cplus::Logger m_logger;
};

}  // namespace ferrowind::capture
