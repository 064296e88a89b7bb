#include <marrowfin/ConfigAssembly.hpp>

#include <ferrowind/AtomicFile.hpp>
#include <ferrowind/ConfigManager.hpp>
#include <ferrowind/XmlNodes.hpp>

#include <marrowfin/ConfigParamMap.hpp>

#include <libxml/parser.h>
#include <log4cplus/loggingmacros.h>

#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>

namespace fs = std::filesystem;

namespace ferrowind::capture {

namespace {

constexpr const char* BLANKS = " \t\n\v\f\r";
constexpr const char* ROOT_ELEMENT_NAME = "FwConfig";

bool isBlank(char c) { return c != '\0' && std::char_traits<char>::find(BLANKS, 6, c) != nullptr; }

std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(BLANKS);
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(BLANKS);
    return text.substr(first, last - first + 1);
}

// Keys that the input-module sender reads from the flat map as they are.
const std::set<std::string> PASS_THROUGH_KEYS = {"index",
                                                 "host",
                                                 "marrowfin_id",
                                                 "ondrell_app_location",
                                                 "sslVerifyServerCert",
                                                 "rootCA",
                                                 "sslCommonNameToCheck"};
// Capture fields the command line sets through its own options.
const std::set<std::string> CAPTURE_OPTION_KEYS = {"offline", "repeat", "sysTime", "bitsPerSecond"};

const xmlChar* xmlText(const std::string& text) { return reinterpret_cast<const xmlChar*>(text.c_str()); }

}  // namespace

ConfLineKind parseConfLine(const std::string& rawLine, std::string& key, std::string& value) {
    const std::string line = trim(rawLine);
    if (line.empty()) return ConfLineKind::EMPTY;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') return ConfLineKind::STANZA;
    if (line.front() == '#') return ConfLineKind::COMMENT;
    // The key is the longest leading non-blank run that is followed by
    // optional blanks and "=", as a backtracking match of ^(\S*)\s*=\s*(.*)$ finds it.
    std::size_t run = 0;
    while (run < line.size() && !isBlank(line[run])) ++run;
    for (std::size_t keyEnd = run + 1; keyEnd-- > 0;) {
        std::size_t pos = keyEnd;
        while (pos < line.size() && isBlank(line[pos])) ++pos;
        if (pos < line.size() && line[pos] == '=') {
            ++pos;
            while (pos < line.size() && isBlank(line[pos])) ++pos;
            key = line.substr(0, keyEnd);
            value = line.substr(pos);
            return ConfLineKind::KEY_VALUE;
        }
    }
    return ConfLineKind::INVALID;
}

ConfigAssembly::ConfigAssembly(const std::string& defaultConfigDir, CaptureRunMode runMode)
    : m_run_mode(runMode), m_logger(log4cplus::Logger::getInstance("stream.CaptureServer")) {
    std::string dir = defaultConfigDir;
    if (!dir.empty() && dir.back() == '/') dir.pop_back();
    fs::path normal = fs::absolute(fs::path(dir)).lexically_normal();
    // lexically_normal keeps a trailing separator ("a/b/." -> "a/b/"); the directory is named without one.
    if (normal.has_relative_path() && normal.filename().empty()) normal = normal.parent_path();
    m_default_config_dir = normal.string();
    std::error_code ec;
    if (!fs::is_directory(normal, ec))
        DOZI_THROW_EXCEPTION(DefaultConfigDirectoryException(m_default_config_dir));
    m_config_file = (normal / "placeholder").string();
    setScriptsDirectory();
}

std::string ConfigAssembly::resolveRelativeLocalPath(const std::string& path) const {
    return ConfigManager::resolveRelativePath(ConfigManager::getLocalConfigFile(m_config_file), path);
}

std::string ConfigAssembly::resolveRelativeDefaultPath(const std::string& path) const {
    return ConfigManager::resolveRelativePath(ConfigManager::getDefaultConfigFile(m_config_file), path);
}

void ConfigAssembly::getConfigFromConfFile(FlatConfig& config, const std::string& path) const {
    std::ifstream in(path);
    if (!in) return;  // a missing file is normal
    const bool checkKeys = fs::path(path).filename() == std::string(MARROWFIN_CONF_NAME) + ".conf";
    std::string line;
    std::string key;
    std::string value;
    while (std::getline(in, line)) {
        switch (parseConfLine(line, key, value)) {
            case ConfLineKind::KEY_VALUE:
                // A misspelt or wrongly cased key would be dropped without a word.
                if (checkKeys && !isKnownConfKey(key) && m_warned_keys.emplace(path, key).second)
                    LOG4CPLUS_WARN(m_logger, "Unknown key '" << key << "' in " << path
                                                             << " is ignored (keys are case-sensitive)");
                config[key] = value;
                break;
            case ConfLineKind::INVALID: {
                const std::string trimmed = trim(line);
                in.close();
                LOG4CPLUS_FATAL(m_logger, "Error parsing " << path << ": Can't parse '" << trimmed << "'.");
                DOZI_THROW_EXCEPTION(ConfigFileParsingException(path, trimmed));
            }
            default:
                break;
        }
    }
}

bool ConfigAssembly::isKnownConfKey(const std::string& key) {
    if (PASS_THROUGH_KEYS.count(key) != 0 || key == CONFIG_TEMPLATE_NAME_KEY) return true;
    const std::size_t first = key.find('.');
    if (first == std::string::npos)
        return !ConfigParamMap::elementName(key).empty() && !ConfigParamMap::isFamily(key);
    const std::size_t second = key.find('.', first + 1);
    if (second == std::string::npos || second == first + 1) return false;
    const std::string family = key.substr(0, first);
    const std::string index = key.substr(first + 1, second - first - 1);
    if (index.find_first_not_of("0123456789") != std::string::npos) return false;
    return ConfigParamMap::isFamily(family) &&
           !ConfigParamMap::subElementName(family, key.substr(second + 1)).empty();
}

void ConfigAssembly::getConfigFromConfFiles(FlatConfig& config, const std::string& name) const {
    const std::string file = name + ".conf";
    getConfigFromConfFile(config, resolveRelativeDefaultPath(file));
    getConfigFromConfFile(config, resolveRelativeLocalPath(file));
}

void ConfigAssembly::getConfigFromConfMemory(FlatConfig& config, const std::string& text) const {
    std::istringstream in(text);
    std::string line;
    std::string key;
    std::string value;
    bool skipped = false;
    while (std::getline(in, line)) {
        const ConfLineKind kind = parseConfLine(line, key, value);
        if (kind == ConfLineKind::KEY_VALUE) config[key] = value;
        if (kind == ConfLineKind::INVALID) skipped = true;
    }
    if (skipped) LOG4CPLUS_WARN(m_logger, "Errors while parsing netflow mapping configuration ");
}

std::string ConfigAssembly::getModularInputConfigFromStdin() {
    return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

void ConfigAssembly::parseModularInputConfig(const std::string& text, FlatConfig& config) {
    static const std::string OPEN = "<param name=\"";
    static const std::string CLOSE = "</param>";
    std::size_t start = text.find(OPEN);
    while (start != std::string::npos) {
        const std::size_t nameBegin = start + OPEN.size();
        const std::size_t nameEnd = text.find('"', nameBegin);
        if (nameEnd != std::string::npos && nameEnd + 1 < text.size() && text[nameEnd + 1] == '>') {
            const std::size_t valueBegin = nameEnd + 2;
            const std::size_t valueEnd = text.find('<', valueBegin);
            if (valueEnd != std::string::npos && text.compare(valueEnd, CLOSE.size(), CLOSE) == 0) {
                config[text.substr(nameBegin, nameEnd - nameBegin)] =
                    text.substr(valueBegin, valueEnd - valueBegin);
                start = text.find(OPEN, valueEnd + CLOSE.size());
                continue;
            }
        }
        start = text.find(OPEN, start + 1);
    }
}

void ConfigAssembly::applyConfigOverridesFromCommandLine(FlatConfig& config) const {
    for (const auto& [key, value] : m_config_overrides) {
        if (PASS_THROUGH_KEYS.count(key) != 0) {
            config[key] = value;
        } else if (!ConfigParamMap::elementName(key).empty()) {
            if (ConfigParamMap::isFamily(key))
                DOZI_THROW_EXCEPTION(ferrowind::Exception("Invalid param: " + key));
            config[key] = value;
        } else if (ConfigParamMap::subElementName(CAPTURE_FAMILY_KEY, key).empty()) {
            DOZI_THROW_EXCEPTION(ferrowind::Exception("Unknown param: " + key));
        } else if (CAPTURE_OPTION_KEYS.count(key) == 0) {
            config[std::string(CAPTURE_FAMILY_KEY) + ".0." + key] = value;
        }
    }
}

void ConfigAssembly::updateConfigTemplatePath(FlatConfig& config) const {
    if (!m_product_template_enabled) return;
    const auto it = config.find(CONFIG_TEMPLATE_NAME_KEY);
    const std::string name = it == config.end() ? std::string() : it->second;
    const fs::path root = fs::path(m_default_config_dir).lexically_normal().parent_path();
    config[CONFIG_TEMPLATE_NAME_KEY] = (root / "configs" / name).string();
}

FlatConfig ConfigAssembly::assembleFlatConfig() {
    FlatConfig config;
    if (m_run_mode == CAPTURE_RUN_MODE_MODULAR_INPUT) {
        m_modular_input_config = getModularInputConfigFromStdin();
        parseModularInputConfig(m_modular_input_config, config);
    } else {
        getConfigFromConfFiles(config, INPUTS_CONF_NAME);
    }
    getConfigFromConfFiles(config, MARROWFIN_CONF_NAME);
    applyConfigOverridesFromCommandLine(config);
    updateConfigTemplatePath(config);
    return config;
}

XmlNodeHolder ConfigAssembly::createXmlConfigNode(const FlatConfig& config) {
    XmlNodeHolder root(xmlNewNode(nullptr, xmlText(ROOT_ELEMENT_NAME)));
    if (!root) DOZI_THROW_EXCEPTION(ferrowind::Exception("Unable to create XML node"));

    // element name -> index -> sub-element name -> value
    std::map<std::string, std::map<long, std::map<std::string, std::string>>> families;
    for (const auto& [key, value] : config) {
        std::vector<std::string> tokens;
        std::size_t begin = 0;
        for (;;) {
            const std::size_t dot = key.find('.', begin);
            tokens.push_back(key.substr(begin, dot == std::string::npos ? std::string::npos : dot - begin));
            if (dot == std::string::npos) break;
            begin = dot + 1;
        }
        const std::string element = ConfigParamMap::elementName(tokens[0]);
        if (element.empty()) continue;
        const bool family = ConfigParamMap::isFamily(tokens[0]);
        if (tokens.size() == 1 && !family) {
            if (xmlNewTextChild(root.get(), nullptr, xmlText(element), xmlText(value)) == nullptr)
                DOZI_THROW_EXCEPTION(ferrowind::Exception("Unable to create XML node"));
        } else if (tokens.size() == 3 && family) {
            const std::string sub = ConfigParamMap::subElementName(tokens[0], tokens[2]);
            if (sub.empty()) continue;
            const long index = std::strtol(tokens[1].c_str(), nullptr, 10);
            families[element][index][sub] = value;
        }
    }
    for (const auto& [element, instances] : families) {
        for (const auto& [index, fields] : instances) {
            xmlNode* node = xmlNewChild(root.get(), nullptr, xmlText(element), nullptr);
            if (node == nullptr) DOZI_THROW_EXCEPTION(ferrowind::Exception("Unable to create XML node"));
            for (const auto& [sub, value] : fields) {
                const bool made =
                    sub.front() == '*'
                        ? xmlNewProp(node, xmlText(sub.substr(1)), xmlText(value)) != nullptr
                        : xmlNewTextChild(node, nullptr, xmlText(sub), xmlText(value)) != nullptr;
                if (!made) DOZI_THROW_EXCEPTION(ferrowind::Exception("Unable to create XML node"));
            }
        }
    }
    return root;
}

XmlNodeHolder ConfigAssembly::createXmlConfigNodeFromConfFiles(const std::string& name) const {
    FlatConfig config;
    getConfigFromConfFiles(config, name);
    return createXmlConfigNode(config);
}

void ConfigAssembly::convertXmlFileToConfFile(const std::string& xmlPath, const std::string& confPath) {
    std::unique_ptr<xmlDoc, void (*)(xmlDoc*)> doc(
        xmlReadFile(xmlPath.c_str(), nullptr, XML_PARSE_NOBLANKS | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
        xmlFreeDoc);
    if (!doc) DOZI_THROW_EXCEPTION(ferrowind::Exception("Unable to read config file: " + xmlPath));
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    if (root == nullptr || std::string(reinterpret_cast<const char*>(root->name)) != ROOT_ELEMENT_NAME)
        DOZI_THROW_EXCEPTION(
            ferrowind::Exception("Configuration file is missing the root config element: " + xmlPath));

    std::ostringstream out;
    out << "[marrowfin]\n";
    std::string value;
    for (const auto& [key, element] : ConfigParamMap::CONFIG_PARAM_MAP) {
        if (ConfigParamMap::isFamily(key)) {
            long index = 0;
            for (const xmlNode* child = root->children; child != nullptr; child = child->next) {
                if (child->type != XML_ELEMENT_NODE || element != reinterpret_cast<const char*>(child->name))
                    continue;
                for (const auto& [field, sub] : ConfigParamMap::NESTED_CONFIG_PARAM_MAP.at(key)) {
                    if (xml::childOption(child, sub, value))
                        out << key << "." << index << "." << field << " = " << value << "\n";
                }
                ++index;
            }
        } else if (xml::childOption(root, element, value)) {
            if ((element == "DataDirectory" && value == "../data") ||
                (element == "UIDirectory" && value == "../ui"))
                continue;
            out << key << " = " << value << "\n";
        }
    }

    // The target appears whole or not at all.
    if (!ferrowind::replaceFileAtomically(confPath, out.str()))
        DOZI_THROW_EXCEPTION(ferrowind::Exception("Unable to write config file: " + confPath));
}

void ConfigAssembly::setProductTemplateEnabledFlag() {
    FlatConfig config;
    getConfigFromConfFile(config, resolveRelativeLocalPath(std::string(MARROWFIN_CONF_NAME) + ".conf"));
    const auto it = config.find(CONFIG_TEMPLATE_NAME_KEY);
    m_product_template_enabled = it != config.end() && !it->second.empty();
}

void ConfigAssembly::setScriptsDirectory() {
    fs::path dir = fs::path(m_default_config_dir).parent_path();
    if (m_run_mode == CAPTURE_RUN_MODE_INDEPENDENT_AGENT) dir /= "scripts";
    m_scripts_directory = dir.string();
}

}  // namespace ferrowind::capture
