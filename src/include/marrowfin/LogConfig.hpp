// The agent's log configuration: the log file location of marrowfinlog.conf
// made absolute for the run mode, and the file applied to log4cplus.
#pragma once

#include <marrowfin/CaptureRunMode.hpp>

#include <string>

namespace ferrowind::capture {

class LogConfig {
public:
    static constexpr const char* DEFAULT_LOG_CONFIG_FILE = "marrowfinlog.conf";
    static constexpr const char* LOG_FILE_PROPERTY = "log4cplus.appender.marrowfinlog.File=";

    // `programPath` is the executable the log directory derives from; empty
    // means the running one (/proc/self/exe).
    explicit LogConfig(CaptureRunMode runMode, std::string programPath = {});

    // The log directory of the run mode: <root>/var/log beside the bin
    // directory (created when missing), or, for an input module, var/log/tarvik
    // under the sixth ancestor of the executable (which must exist). Empty when
    // there is none.
    std::string logDirectory() const;

    // The value of the marrowfinlog appender's File line, or empty.
    static std::string getLogFileLocationFromLogConfigFile(const std::string& path);

    // When the location in `logConfig` is relative, writes a copy with the
    // location made absolute under the log directory to `localLogConfig`
    // (through a temporary file and a rename; the file `logConfig` names is
    // never changed in place), sets `logConfig` to it and returns true.
    // Otherwise, or when the copy cannot be written, returns false and leaves
    // `logConfig` as it was.
    bool updateLogFileLocationInLogConfigFile(std::string& logConfig,
                                              const std::string& localLogConfig) const;

    // Writes `target` from `source` with the File line set to `location`,
    // through a temporary file beside `target` and a rename. False when
    // `source` cannot be read or `target` cannot be written.
    static bool copyWithNewLogFileLocation(const std::string& source, const std::string& target,
                                           const std::string& location);

    // Applies the property file. In input-module mode no appender may write to
    // stdout (it carries the events): console appenders are sent to stderr and
    // the appender "stdout" is removed from the loggers "dozi", "config" and "stream".
    void setLogConfig(const std::string& path) const;

    // Applies `localFile` when it exists, else `defaultFile` when that exists,
    // after updating its log file location (the rewritten copy goes to
    // `localFile`). Returns whether a file was applied.
    bool applyLogConfigFile(const std::string& localFile, const std::string& defaultFile) const;
    // A file the user names by absolute path: always read from there and
    // never rewritten; a rewritten copy goes to `localCopy`.
    bool applyUserLogConfigFile(const std::string& userFile, const std::string& localCopy) const;

private:
    CaptureRunMode m_run_mode;
    std::string m_program_path;
};

}  // namespace ferrowind::capture
