// XML posted to the local interface or pulled from the configuration
// application: any bytes may reach the resource reader and the term parser.
#include <ferrowind/ConfigManager.hpp>
#include <ferrowind/Vocabulary.hpp>
#include <ferrowind/VocabularyConfig.hpp>

#include <libxml/tree.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <sstream>
#include <string>

using ferrowind::ConfigManager;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    xmlNode* config = nullptr;
    try {
        config = ConfigManager::createResourceConfig("Vocabulary", text, size);
    } catch (const ferrowind::Exception&) {
        return 0;
    }
    std::string value;
    ConfigManager::getConfigOption("Name", value, config);
    unsigned int number = 0;
    bool flag = false;
    try {
        ConfigManager::getConfigOption("Size", number, config);
        ConfigManager::getConfigOption("Locked", flag, config);
    } catch (const std::exception&) {
    }
    ConfigManager::isConfigValuePresent({"flow.c-ip"}, config, "", "");

    std::ostringstream out;
    ConfigManager::writeConfigXML(out, config, true);

    ferrowind::Vocabulary vocabulary;
    try {
        ferrowind::VocabularyConfig::parseConfig(vocabulary, config, true);
    } catch (const std::exception&) {
    }
    std::ostringstream terms;
    ferrowind::VocabularyConfig::writeConfig(terms, vocabulary);
    xmlFreeNodeList(config);
    return 0;
}
