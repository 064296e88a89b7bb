// Process entry of marrowfin and marrowfin-rhel6.
#include <marrowfin/CaptureRunMode.hpp>
#include <marrowfin/ConfigAssembly.hpp>
#include <marrowfin/LogConfig.hpp>
#include <marrowfin/MainConfig.hpp>
#include <marrowfin/ProgramPath.hpp>

#include <boost/exception/get_error_info.hpp>
#include <boost/throw_exception.hpp>
#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <log4cplus/nullappender.h>

#include <iostream>
#include <pwd.h>
#include <string>
#include <unistd.h>

using ferrowind::CaptureRunMode;
using ferrowind::capture::ConfigAssembly;
using ferrowind::capture::LogConfig;

namespace {

void warnIfNotInstallationOwner(const std::string& programPath) {
    const long owner = MainConfig::getDefaultConfFileOwner(programPath);
    const uid_t uid = ::getuid();
    if (owner == static_cast<long>(uid) || uid == 0 || ::geteuid() == 0) return;
    std::cerr << "WARNING: marrowfin is currently not run by the correct user. Needs to run marrowfin as root ";
    if (owner >= 0) {
        if (const passwd* user = ::getpwuid(static_cast<uid_t>(owner))) std::cerr << "or " << user->pw_name;
    }
    std::cerr << std::endl;
}

std::string xmlEncode(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default:
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f)
                out += "\xEF\xBF\xBD";
            else
                out += c;
        }
    }
    return out;
}

// The message, with the throw location when the exception carries one.
std::string diagnosticText(const std::exception& e) {
    std::string text = e.what();
    if (const auto* located = dynamic_cast<const boost::exception*>(&e)) {
        const char* const* file = boost::get_error_info<boost::throw_file>(*located);
        const int* line = boost::get_error_info<boost::throw_line>(*located);
        if (file != nullptr && *file != nullptr) {
            text += std::string(" [") + *file;
            if (line != nullptr) text += ":" + std::to_string(*line);
            text += "]";
        }
    }
    return text;
}

// Levels of the agent's main loggers from -v, and console logging until the
// log configuration is read. stdout carries the events of an input module.
void setUpLogging(bool verbose, bool modularInput) {
    using namespace log4cplus;
    Logger::getInstance("dozi").setLogLevel(verbose ? INFO_LOG_LEVEL : WARN_LOG_LEVEL);
    Logger::getInstance("stream").setLogLevel(verbose ? INFO_LOG_LEVEL : WARN_LOG_LEVEL);
    for (const char* name : {"stream.main", "stream.CaptureServer", "stream.StreamSender"})
        Logger::getInstance(name).setLogLevel(verbose ? DEBUG_LOG_LEVEL : INFO_LOG_LEVEL);
    BasicConfigurator::doConfigure();
    if (modularInput) {
        Logger root = Logger::getRoot();
        root.removeAllAppenders();
        root.addAppender(SharedAppenderPtr(new NullAppender()));
    }
}

const char* runModeName(CaptureRunMode mode) {
    switch (mode) {
    case ferrowind::CAPTURE_RUN_MODE_INDEPENDENT_AGENT: return "independent agent";
    case ferrowind::CAPTURE_RUN_MODE_MODULAR_INPUT: return "input module";
    default: return "forwarding to other instances";
    }
}

const char* oneShotCommand(const MainConfig& config) {
    if (config.m_validate) return "--validate-arguments";
    if (config.m_iflist) return "--iflist";
    if (config.m_restoreif) return "--restoreif";
    if (config.m_sslkeylist) return "--sslkeylist";
    if (config.m_addsslkey) return "--addsslkey";
    if (config.m_deletesslkey) return "--deletesslkey";
    return nullptr;
}

std::string childText(const xmlNode* parent, const char* name) {
    for (const xmlNode* child = parent->children; child != nullptr; child = child->next) {
        if (child->type != XML_ELEMENT_NODE || std::string(reinterpret_cast<const char*>(child->name)) != name)
            continue;
        xmlChar* content = xmlNodeGetContent(child);
        std::string text = content != nullptr ? reinterpret_cast<const char*>(content) : "";
        xmlFree(content);
        return text;
    }
    return {};
}

// Everything of a start that does not need the agent controller: logging,
// the log configuration and the assembled configuration. The controller
// (plugins, senders, capture) takes over from here once it exists.
int startAgent(const MainConfig& config) {
    const bool modularInput = static_cast<bool>(config.m_modular_input);
    const CaptureRunMode mode = config.m_independent_agent ? ferrowind::CAPTURE_RUN_MODE_INDEPENDENT_AGENT
                                : modularInput             ? ferrowind::CAPTURE_RUN_MODE_MODULAR_INPUT
                                                           : ferrowind::CAPTURE_RUN_MODE_OTHER;
    setUpLogging(config.m_verbose, modularInput);
    const log4cplus::Logger logger = log4cplus::Logger::getInstance("stream.main");
    const char* command = oneShotCommand(config);
    try {
        ConfigAssembly assembly(config.m_config_dir, mode);
        const LogConfig logConfig(mode);
        logConfig.applyLogConfigFile(assembly.resolveRelativeLocalPath(LogConfig::DEFAULT_LOG_CONFIG_FILE),
                                     assembly.resolveRelativeDefaultPath(LogConfig::DEFAULT_LOG_CONFIG_FILE));
        assembly.setProductTemplateEnabledFlag();
        if (command == nullptr) {
            assembly.m_config_overrides = config.m_config_overrides;
            const auto node = ConfigAssembly::createXmlConfigNode(assembly.assembleFlatConfig());
            const std::string logConfigName = childText(node.get(), "LogConfig");
            if (!logConfigName.empty() && logConfigName != LogConfig::DEFAULT_LOG_CONFIG_FILE)
                logConfig.applyLogConfigFile(assembly.resolveRelativeLocalPath(logConfigName),
                                             assembly.resolveRelativeDefaultPath(logConfigName));
        }
    } catch (const std::exception& e) {
        LOG4CPLUS_FATAL(logger, "Failed to start marrowfin, the process will be terminated: " << diagnosticText(e));
        if (modularInput) std::cout << "<error><message>" << xmlEncode(e.what()) << "</message></error>" << std::endl;
        return 2;
    }
    std::cerr << "marrowfin: the agent controller is not built yet, so " << (command ? command : "the agent")
              << " cannot run (run mode: " << runModeName(mode) << ", configuration directory "
              << config.m_config_dir << ")." << std::endl;
    return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
    log4cplus::Initializer logging;
    MainConfig& config = MainConfig::getInstance();
    std::string programPath;
    try {
        programPath = ferrowind::capture::readProgramPath();
    } catch (const std::exception& e) {
        std::cerr << "error: cannot find the marrowfin executable: " << e.what() << std::endl;
        return 2;
    }
    if (config.detectIndependentAgent(programPath)) warnIfNotInstallationOwner(programPath);

    const int parsed = config.parseArgs(argc, argv);
    if (parsed < 0) return -parsed;
    if (parsed > 0) return 0;

    if (config.m_activate_template || config.m_deactivate_template) {
        config.updateProductTemplateConfiguration(programPath, config.m_activate_template ? config.m_template_name : "");
        return 0;
    }
    return startAgent(config);
}
