#include <marrowfin/LogConfig.hpp>

#include <marrowfin/ProgramPath.hpp>

#include <ferrowind/AtomicFile.hpp>

#include <log4cplus/appender.h>
#include <log4cplus/configurator.h>
#include <log4cplus/helpers/property.h>
#include <log4cplus/logger.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace ferrowind::capture {

namespace {

constexpr const char* APPENDER_PREFIX = "log4cplus.appender.";
constexpr const char* STDOUT_APPENDER = "stdout";
constexpr const char* QUIET_LOGGERS[] = {"dozi", "config", "stream"};

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

LogConfig::LogConfig(CaptureRunMode runMode, std::string programPath)
    : m_run_mode(runMode), m_program_path(std::move(programPath)) {}

std::string LogConfig::logDirectory() const {
    const fs::path program = m_program_path.empty() ? fs::path(readProgramPath()) : fs::path(m_program_path);
    fs::path dir;
    if (m_run_mode == CAPTURE_RUN_MODE_MODULAR_INPUT) {
        // <home>/etc/apps/<app>/<platform>/bin/marrowfin logs under <home>/var/log/tarvik
        fs::path ancestor = program;
        for (int i = 0; i < 6; ++i) ancestor = ancestor.parent_path();
        if (!fs::exists(ancestor)) return {};
        dir = ancestor / "var" / "log" / "tarvik";
    } else {
        dir = program.parent_path().parent_path() / "var" / "log";
        fs::create_directories(dir);
    }
    return fs::is_directory(dir) ? dir.string() : std::string();
}

std::string LogConfig::getLogFileLocationFromLogConfigFile(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (startsWith(line, LOG_FILE_PROPERTY))
            return line.substr(std::char_traits<char>::length(LOG_FILE_PROPERTY));
    }
    return {};
}

bool LogConfig::copyWithNewLogFileLocation(const std::string& source, const std::string& target,
                                           const std::string& location) {
    std::ifstream in(source);
    if (!in) return false;
    std::string text;
    std::string line;
    while (std::getline(in, line)) {
        if (startsWith(line, LOG_FILE_PROPERTY))
            text += LOG_FILE_PROPERTY + location + '\n';
        else
            text += line + '\n';
    }
    if (in.bad()) return false;
    // Replaced whole; a planted link is never followed and the file keeps
    // its owner and mode.
    return ferrowind::replaceFileAtomically(target, text);
}

bool LogConfig::updateLogFileLocationInLogConfigFile(std::string& logConfig,
                                                     const std::string& localLogConfig) const {
    const std::string current = getLogFileLocationFromLogConfigFile(logConfig);
    if (fs::path(current).has_root_directory()) return false;

    const std::string dir = logDirectory();
    if (dir.empty()) return false;
    const fs::path location = (fs::path(dir) / current).lexically_normal();
    if (location.has_parent_path()) fs::create_directories(location.parent_path());

    // The rewritten file always goes to the local copy: the shipped default is
    // never changed, and a local file is replaced whole through a rename.
    std::error_code ec;
    const fs::path target(localLogConfig);
    if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
    if (!copyWithNewLogFileLocation(logConfig, localLogConfig, location.string())) return false;
    logConfig = localLogConfig;
    return true;
}

bool LogConfig::applyUserLogConfigFile(const std::string& userFile, const std::string& localCopy) const {
    std::error_code ec;
    if (!fs::is_regular_file(userFile, ec)) return false;
    std::string chosen = userFile;
    updateLogFileLocationInLogConfigFile(chosen, localCopy);
    setLogConfig(chosen);
    return true;
}

void LogConfig::setLogConfig(const std::string& path) const {
    log4cplus::helpers::Properties properties(path);
    if (m_run_mode == CAPTURE_RUN_MODE_MODULAR_INPUT) {
        // stdout carries the events: whatever the file says, consoles write to stderr.
        for (const auto& name : properties.propertyNames()) {
            if (startsWith(name, APPENDER_PREFIX) &&
                name.find('.', std::char_traits<char>::length(APPENDER_PREFIX)) == std::string::npos &&
                properties.getProperty(name) == "log4cplus::ConsoleAppender") {
                properties.setProperty(name + ".logToStdErr", "true");
            }
        }
    }
    log4cplus::PropertyConfigurator configurator(properties);
    configurator.configure();
    if (m_run_mode == CAPTURE_RUN_MODE_MODULAR_INPUT) {
        for (const char* name : QUIET_LOGGERS) {
            log4cplus::Logger logger = log4cplus::Logger::getInstance(name);
            if (logger.getAppender(STDOUT_APPENDER)) logger.removeAppender(STDOUT_APPENDER);
        }
    }
}

bool LogConfig::applyLogConfigFile(const std::string& localFile, const std::string& defaultFile) const {
    std::error_code ec;
    std::string chosen = fs::exists(localFile, ec) ? localFile : defaultFile;
    if (!fs::exists(chosen, ec)) return false;
    updateLogFileLocationInLogConfigFile(chosen, localFile);
    setLogConfig(chosen);
    return true;
}

}  // namespace ferrowind::capture
