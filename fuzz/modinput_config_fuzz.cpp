// The configuration an input module reads on stdin comes from its host
// process, which copies it from files that users edit: any bytes may reach
// the parameter reader and the configuration built from its parameters.
#include "quiet_logger.hpp"

#include <marrowfin/ConfigAssembly.hpp>

#include <ferrowind/ConfigManager.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <iostream>
#include <sstream>
#include <string>

using ferrowind::capture::ConfigAssembly;
using ferrowind::capture::FlatConfig;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        quietFuzzLogger();
        log4cplus::Logger::getRoot().setLogLevel(log4cplus::OFF_LOG_LEVEL);
        return true;
    }();
    (void)quiet;
    std::stringbuf in(std::string(reinterpret_cast<const char*>(data), size));
    std::streambuf* const saved = std::cin.rdbuf(&in);
    const std::string text = ConfigAssembly::getModularInputConfigFromStdin();
    std::cin.rdbuf(saved);
    std::cin.clear();

    FlatConfig config;
    ConfigAssembly::parseModularInputConfig(text, config);
    try {
        const auto node = ConfigAssembly::createXmlConfigNode(config);
        std::ostringstream out;
        ferrowind::ConfigManager::writeConfigXML(out, node.get(), false);
    } catch (const std::exception&) {
    }
    return 0;
}
