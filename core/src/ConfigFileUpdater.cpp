#include <ferrowind/ConfigFileUpdater.hpp>
#include <ferrowind/ConfigManager.hpp>

#include "XmlText.hpp"

#include <dozi/algorithm.hpp>

#include <boost/filesystem.hpp>
#include <boost/lexical_cast.hpp>

#include <libxml/parser.h>

#include <climits>
#include <initializer_list>

namespace ferrowind {

const std::string ConfigFileUpdater::ROOT_ELEMENT_NAME = "FwConfig";
const std::string ConfigFileUpdater::VERSION_ATTRIBUTE_NAME = "version";
const std::string ConfigFileUpdater::PROTOCOLS_XML_FILE = "protocols.xml";
const std::string ConfigFileUpdater::CODECS_XML_FILE = "codecs.xml";
const std::string ConfigFileUpdater::REACTORS_XML_FILE = "reactors.xml";
const std::string ConfigFileUpdater::SERVICES_XML_FILE = "services.xml";
const std::string ConfigFileUpdater::REPLAY_QUERIES_XML_FILE = "ReplayQueries.xml";
const std::string ConfigFileUpdater::TARGET_VERSION = "8.1.1";
const std::string ServicesConfigFileUpdater50x51x::UI_DIRECTORY_50X = "./ui";
const std::string ServicesConfigFileUpdater50x51x::UI_DIRECTORY_51X = "../ui";

namespace {

const xmlChar* xstr(const std::string& s) { return reinterpret_cast<const xmlChar*>(s.c_str()); }

constexpr int KNOWN_LEVELS[] = {500, 501, 600, 601, 602, 603, 604, 605, 606,
                                607, 700, 701, 702, 703, 704, 800, 801};

bool pathHas(const std::string& file, const std::string& name) {
    return file.find(name) != std::string::npos;
}

}  // namespace

ConfigFileUpdater::ConfigFileUpdater() {
    for (int level : KNOWN_LEVELS) m_versions.insert(VersionLevel{level});
    m_target_level = extractVersionLevel(TARGET_VERSION);
    if (m_versions.rbegin()->level != m_target_level) throw VersionNotSupportedException(TARGET_VERSION);
}

int ConfigFileUpdater::extractVersionLevel(std::string version) const {
    if (version == ConfigManager::TESTS_CONFIG_FILE_VERSION) return m_versions.rbegin()->level;
    const std::size_t first = version.find('.');
    if (first == std::string::npos) throw IncorrectVersionFormat(version);
    const std::size_t second = version.find('.', first + 1);
    if (second == std::string::npos || second - first > 3) throw IncorrectVersionFormat(version);
    unsigned int major = 0;
    unsigned int minor = 0;
    try {
        major = boost::lexical_cast<unsigned int>(version.substr(0, first));
        minor = boost::lexical_cast<unsigned int>(version.substr(first + 1, second - first - 1));
    } catch (const boost::bad_lexical_cast&) {
        throw VersionNumberParseError(version);
    }
    // A huge major number (or a wrapped "-1") is simply a level above ours.
    const unsigned long long level = static_cast<unsigned long long>(major) * 100 + minor;
    return level > static_cast<unsigned long long>(INT_MAX) ? INT_MAX : static_cast<int>(level);
}

void ConfigFileUpdater::updateVersionNumber(xmlNode*& root, const std::string& version) {
    m_current_level = extractVersionLevel(version);
    if (xmlSetProp(root, xstr(VERSION_ATTRIBUTE_NAME), xstr(version)) == nullptr) {
        throw UpdateConfigException(VERSION_ATTRIBUTE_NAME);
    }
}

void ConfigFileUpdater::saveXMLFile(const std::string& file, xmlDoc* doc) {
    if (!detail::saveXmlDocument(file, doc, nullptr)) throw WriteConfigException(file);
}

std::shared_ptr<ConfigFileUpdater> ConfigFileUpdater::createStep(int level, const std::string& file) {
    switch (level) {
        case 500:
            if (pathHas(file, PROTOCOLS_XML_FILE))
                return std::make_shared<ProtocolsConfigFileUpdater50x51x>();
            if (pathHas(file, CODECS_XML_FILE)) return std::make_shared<CodecsConfigFileUpdater50x51x>();
            if (pathHas(file, SERVICES_XML_FILE)) return std::make_shared<ServicesConfigFileUpdater50x51x>();
            return std::make_shared<ConfigFileUpdater50x51x>();
        case 501:
            if (pathHas(file, PROTOCOLS_XML_FILE))
                return std::make_shared<ProtocolsConfigFileUpdater51x60x>();
            if (pathHas(file, CODECS_XML_FILE)) return std::make_shared<CodecsConfigFileUpdater51x60x>();
            if (pathHas(file, REACTORS_XML_FILE)) return std::make_shared<ReactorsConfigFileUpdater51x60x>();
            if (pathHas(file, REPLAY_QUERIES_XML_FILE)) {
                return std::make_shared<ReplayQueriesConfigFileUpdater51x60x>();
            }
            return std::make_shared<ConfigFileUpdater51x60x>();
        case 600:
            return std::make_shared<ConfigFileUpdater60x61x>();
        case 601:
            return std::make_shared<ConfigFileUpdater61x62x>();
        case 602:
            return std::make_shared<ConfigFileUpdater62x63x>();
        case 603:
            return std::make_shared<ConfigFileUpdater63x64x>();
        case 604:
            return std::make_shared<ConfigFileUpdater64x65x>();
        case 605:
            return std::make_shared<ConfigFileUpdater65x66x>();
        case 606:
            return std::make_shared<ConfigFileUpdater66x67x>();
        case 607:
            return std::make_shared<ConfigFileUpdater67x70x>();
        case 700:
            return std::make_shared<ConfigFileUpdater70x71x>();
        case 701:
            return std::make_shared<ConfigFileUpdater71x72x>();
        case 702:
            return std::make_shared<ConfigFileUpdater72x73x>();
        case 703:
            return std::make_shared<ConfigFileUpdater73x74x>();
        case 704:
            return std::make_shared<ConfigFileUpdater74x80x>();
        case 800:
            return std::make_shared<ConfigFileUpdater80x81x>();
        default:
            return nullptr;
    }
}

void ConfigFileUpdater::checkAndUpgrade(const std::string& file, const std::string& root_name) {
    const std::string path = ConfigManager::getLocalConfigFile(file);
    if (!boost::filesystem::exists(boost::filesystem::path(path))) return;

    xmlDoc* doc = xmlReadFile(path.c_str(), nullptr, XML_PARSE_NOBLANKS);
    if (doc == nullptr) throw ReadConfigException(path);
    std::unique_ptr<xmlDoc, void (*)(xmlDoc*)> guard(doc, xmlFreeDoc);

    xmlNode* root = xmlDocGetRootElement(doc);
    if (root == nullptr || root->name == nullptr || root_name != reinterpret_cast<const char*>(root->name)) {
        throw MissingRootElementException(path);
    }
    if (xmlHasProp(root, xstr(VERSION_ATTRIBUTE_NAME)) == nullptr) throw ConfigFileVersionException(path);
    const std::string version = ConfigManager::getAttribute(VERSION_ATTRIBUTE_NAME.c_str(), root);
    if (version == TARGET_VERSION) return;

    std::shared_ptr<ConfigFileUpdater> updater = std::make_shared<ConfigFileUpdater>();
    updater->m_current_level = updater->extractVersionLevel(version);
    if (updater->m_current_level > updater->m_target_level) throw DowngradeNotPermitted();
    if (updater->m_versions.count(VersionLevel{updater->m_current_level}) == 0) {
        throw VersionNotSupportedException(version);
    }
    while (updater->m_current_level != updater->m_target_level) {
        std::shared_ptr<ConfigFileUpdater> step = createStep(updater->m_current_level, path);
        if (!step) throw NoUpgradePathFound(version, TARGET_VERSION);
        updater = step;
        updater->applySpecificUpdates(path, root, doc);
    }
}

// ---------------------------------------------------------------- node editing

xmlNode* ConfigFileUpdater::addNewNode(xmlNode* parent, const std::string& name, const std::string& content) {
    xmlNode* node = xmlNewNode(nullptr, xstr(name));
    if (node == nullptr) throw CreateNewNodeException(name);
    if (!content.empty()) xmlNodeAddContent(node, xstr(content));
    if (xmlAddChild(parent, node) == nullptr) {
        xmlFreeNode(node);
        throw AddNewNodeException(dozi::algorithm::xml_encode(name));
    }
    return node;
}

xmlNode* ConfigFileUpdater::addNewNode(xmlNode* parent, const std::string& name, const std::string& content,
                                       const std::string& attr_name, const std::string& attr_value) {
    xmlNode* node = xmlNewNode(nullptr, xstr(name));
    if (node == nullptr) throw CreateNewNodeException(name);
    if (xmlNewProp(node, xstr(attr_name), xstr(attr_value)) == nullptr) {
        xmlFreeNode(node);
        throw AddNewPropException(attr_name);
    }
    if (!content.empty()) xmlNodeAddContent(node, xstr(content));
    if (xmlAddChild(parent, node) == nullptr) {
        xmlFreeNode(node);
        throw AddNewNodeException(dozi::algorithm::xml_encode(name));
    }
    return node;
}

void ConfigFileUpdater::removeExistingNode(xmlNode* node) {
    if (node == nullptr) throw XMLNodeNotFound();
    xmlUnlinkNode(node);
    xmlFreeNode(node);
}

void ConfigFileUpdater::removeExistingNode(xmlNode* parent, const std::string& name) {
    xmlNode* node = ConfigManager::findConfigNodeByName(name, parent->children);
    if (node == nullptr) throw XMLNodeNotFound(name);
    removeExistingNode(node);
}

void ConfigFileUpdater::modifyNodeValue(xmlNode* parent, const std::string& name, const std::string& value) {
    xmlNode* node = ConfigManager::findConfigNodeByName(name, parent->children);
    if (node == nullptr) throw XMLNodeNotFound(name);
    xmlNodeSetContent(node, xstr(dozi::algorithm::xml_encode(value)));
}

void ConfigFileUpdater::modifyNodeValue(xmlNode* parent, const std::string& name, const std::string& content,
                                        const std::string& value) {
    xmlNode* node = ConfigManager::findConfigNodeByContent(name, content, parent->children);
    if (node == nullptr) throw XMLNodeNotFound(name);
    xmlNodeSetContent(node, xstr(dozi::algorithm::xml_encode(value)));
}

void ConfigFileUpdater::modifyNodeProp(xmlNode* parent, const std::string& name, const std::string& attr_name,
                                       const std::string& attr_value, const std::string& new_value) {
    xmlNode* node = ConfigManager::findConfigNodeByAttr(name, attr_name, attr_value, parent->children);
    if (node == nullptr) throw XMLNodeNotFound(name);
    if (xmlSetProp(node, xstr(attr_name), xstr(new_value)) == nullptr) throw UpdateConfigException(attr_name);
}

// ---------------------------------------------------------------- steps

#define FERROWIND_VERSION_STEP_IMPL(CLASS)                                                   \
    void CLASS::applySpecificUpdates(const std::string& file, xmlNode*& root, xmlDoc* doc) { \
        updateVersionNumber(root, NEW_VERSION_NUMBER);                                       \
        saveXMLFile(file, doc);                                                              \
    }

FERROWIND_VERSION_STEP_IMPL(ConfigFileUpdater50x51x)
FERROWIND_VERSION_STEP_IMPL(ConfigFileUpdater60x61x)
FERROWIND_VERSION_STEP_IMPL(ConfigFileUpdater61x62x)
FERROWIND_VERSION_STEP_IMPL(ConfigFileUpdater62x63x)
FERROWIND_VERSION_STEP_IMPL(ConfigFileUpdater63x64x)
FERROWIND_VERSION_STEP_IMPL(ConfigFileUpdater64x65x)
FERROWIND_VERSION_STEP_IMPL(ConfigFileUpdater65x66x)
FERROWIND_VERSION_STEP_IMPL(ConfigFileUpdater66x67x)
FERROWIND_VERSION_STEP_IMPL(ConfigFileUpdater67x70x)
FERROWIND_VERSION_STEP_IMPL(ConfigFileUpdater70x71x)
FERROWIND_VERSION_STEP_IMPL(ConfigFileUpdater71x72x)
FERROWIND_VERSION_STEP_IMPL(ConfigFileUpdater72x73x)
FERROWIND_VERSION_STEP_IMPL(ConfigFileUpdater73x74x)
FERROWIND_VERSION_STEP_IMPL(ConfigFileUpdater74x80x)
FERROWIND_VERSION_STEP_IMPL(ConfigFileUpdater80x81x)

#undef FERROWIND_VERSION_STEP_IMPL

void ProtocolsConfigFileUpdater50x51x::applySpecificUpdates(const std::string& file, xmlNode*& root,
                                                            xmlDoc* doc) {
    updateVersionNumber(root, NEW_VERSION_NUMBER);
    xmlNode* first = ConfigManager::findConfigNodeByName("Protocol", root->children);
    if (first == nullptr) throw XMLNodeNotFound("Protocol");
    for (xmlNode* node = first; node != nullptr; node = node->next) {
        removeExistingNode(node, "EventType");
        if (ConfigManager::findConfigNodeByContent("Name", "HTTP (no content)", node->children) != nullptr) {
            addNewNode(node, "MaxRequestContentLength", "1024");
            addNewNode(node, "MaxResponseContentLength", "10240");
            addNewNode(node, "RawRequestHeaders", "false");
            addNewNode(node, "RawResponseHeaders", "false");
            addNewNode(node, "AllowSearchingContentForCharset", "true");
            addNewNode(node, "AllowUtf8Conversion", "false");
            removeExistingNode(ConfigManager::findConfigNodeByAttr("Extract", "term",
                                                                   "clickstream.page-title", node->children));
        }
    }
    saveXMLFile(file, doc);
}

void CodecsConfigFileUpdater50x51x::applySpecificUpdates(const std::string& file, xmlNode*& root,
                                                         xmlDoc* doc) {
    updateVersionNumber(root, NEW_VERSION_NUMBER);
    xmlNode* first = ConfigManager::findConfigNodeByName("Codec", root->children);
    if (first == nullptr) throw XMLNodeNotFound("Codec");
    for (xmlNode* node = first; node != nullptr; node = node->next) {
        xmlNode* plugin = ConfigManager::findConfigNodeByContent("Plugin", "JSONCodec", node->children);
        if (plugin == nullptr) continue;
        removeExistingNode(ConfigManager::findConfigNodeByAttr("Field", "term", "clickstream.time", plugin));
        removeExistingNode(ConfigManager::findConfigNodeByAttr("Field", "term", "clickstream.date", plugin));
        addNewNode(node, "Field", "client_port", "term", "clickstream.c-port");
        addNewNode(node, "Field", "server_port", "term", "clickstream.s-port");
        addNewNode(node, "Field", "timestamp", "term", "clickstream.date-time");
    }
    saveXMLFile(file, doc);
}

void ServicesConfigFileUpdater50x51x::applySpecificUpdates(const std::string& file, xmlNode*& root,
                                                           xmlDoc* doc) {
    updateVersionNumber(root, NEW_VERSION_NUMBER);
    xmlNode* server = ConfigManager::findConfigNodeByAttr("Server", "id", "main-server", root->children);
    if (server == nullptr) throw XMLNodeNotFound("Server");
    xmlNode* ui_service =
        ConfigManager::findConfigNodeByAttr("DoziService", "id", "ui-service", server->children);
    if (ui_service == nullptr) throw XMLNodeNotFound("DoziService");
    xmlNode* option =
        ConfigManager::findConfigNodeByAttr("Option", "name", "directory", ui_service->children);
    if (option == nullptr) throw XMLNodeNotFound("Option");
    if (ConfigManager::getContent(option) == UI_DIRECTORY_50X)
        xmlNodeSetContent(option, xstr(UI_DIRECTORY_51X));

    xmlNode* config_service =
        ConfigManager::findConfigNodeByAttr("Service", "id", "config-service", server->children);
    if (config_service == nullptr) throw XMLNodeNotFound("Service");
    xmlNode* ui_directory = ConfigManager::findConfigNodeByName("UIDirectory", config_service->children);
    if (ui_directory == nullptr) throw XMLNodeNotFound("UIDirectory");
    if (ConfigManager::getContent(ui_directory) == UI_DIRECTORY_50X) {
        xmlNodeSetContent(ui_directory, xstr(UI_DIRECTORY_51X));
    }
    saveXMLFile(file, doc);
}

// ---------------------------------------------------------------- term renaming (5.1 to 6.0)

ConfigFileUpdater51x60x::ConfigFileUpdater51x60x(bool replay_query) : m_replay_query(replay_query) {
    constructTermLookupTable();
}

void ConfigFileUpdater51x60x::constructTermLookupTable() {
    const auto add = [this](const std::string& vocabulary, std::initializer_list<const char*> names) {
        for (const char* name : names) {
            const std::string target = vocabulary + "." + name;
            m_term_lookup["clickstream." + std::string(name)] = target;
            m_term_lookup["clickstream#" + std::string(name)] = target;
            m_term_lookup["urn:vocab:clickstream#" + std::string(name)] = target;
        }
    };
    add("http", {"page-event",
                 "session-event",
                 "rfc931",
                 "authuser",
                 "request",
                 "status",
                 "referer",
                 "useragent",
                 "method",
                 "uri-stem",
                 "uri-query",
                 "host",
                 "cookie",
                 "set-cookie",
                 "session-group",
                 "session-id",
                 "cookie-id",
                 "page-number",
                 "request-number",
                 "page-hits",
                 "page-load",
                 "page-dwell",
                 "page-title",
                 "session-pages",
                 "session-hits",
                 "session-dwell",
                 "session-length",
                 "cs-content-type",
                 "cs-version",
                 "computername",
                 "sitename",
                 "win32status",
                 "substatus",
                 "form-data",
                 "content-type",
                 "location",
                 "content-id",
                 "cs-headers",
                 "sc-headers",
                 "page-object",
                 "page-load-redirect",
                 "page-load-base",
                 "page-load-content",
                 "robot"});
    // The old event term is the one name that changes within its vocabulary.
    for (const char* key :
         {"clickstream.http-event", "clickstream#http-event", "urn:vocab:clickstream#http-event"}) {
        m_term_lookup[key] = "http.event";
    }
    add("flow", {"c-ip", "s-ip", "bytes", "cs-bytes", "sc-bytes", "cs-send-time", "sc-reply-time",
                 "sc-send-time", "time-taken", "s-port", "c-port", "sc-content", "cs-content", "sc-ack-time",
                 "cp-rtt", "refused", "data-center-time"});
    add("time", {"clf-date", "date", "time", "date-time", "epoch-time"});
}

std::string ConfigFileUpdater51x60x::getUpdatedTerm(std::string value) const {
    std::string prefix;
    std::string suffix;
    if (m_replay_query) {
        static const std::string REQUESTS = "requests:";
        static const std::string ANY = ".+:";
        if (value.compare(0, REQUESTS.size(), REQUESTS) == 0) {
            value.erase(0, REQUESTS.size());
            prefix = REQUESTS;
        }
        if (value.compare(0, ANY.size(), ANY) == 0) {
            value.erase(0, ANY.size());
            prefix = ANY;
        }
        const std::size_t dollar = value.find('$');
        if (dollar != std::string::npos && dollar + 1 == value.size()) {
            value.erase(dollar);
            suffix = "$";
        }
    }
    const auto found = m_term_lookup.find(value);
    if (found == m_term_lookup.end()) return std::string();
    return prefix + found->second + suffix;
}

void ConfigFileUpdater51x60x::iterateAndUpdateXmlDocument(xmlNode* node) {
    for (; node != nullptr; node = node->next) {
        if (node->type == XML_ELEMENT_NODE) {
            for (xmlAttr* attr = node->properties; attr != nullptr; attr = attr->next) {
                xmlChar* raw = xmlNodeListGetString(node->doc, attr->children, 1);
                const std::string value = raw ? reinterpret_cast<const char*>(raw) : "";
                xmlFree(raw);
                const std::string updated = getUpdatedTerm(value);
                if (updated.empty()) continue;
                if (xmlSetProp(node, attr->name, xstr(updated)) == nullptr)
                    throw UpdateConfigException(value);
            }
        } else if (node->type == XML_TEXT_NODE && node->content != nullptr) {
            const std::string updated = getUpdatedTerm(reinterpret_cast<const char*>(node->content));
            if (!updated.empty()) xmlNodeSetContent(node, xstr(updated));
        }
        if (node->children != nullptr) iterateAndUpdateXmlDocument(node->children);
    }
}

void ConfigFileUpdater51x60x::renameTermsFrom(const std::string& file, xmlNode*& root, xmlDoc* doc,
                                              xmlNode* start, const std::string& start_name) {
    if (start == nullptr) throw XMLNodeNotFound(start_name);
    iterateAndUpdateXmlDocument(start);
    saveXMLFile(file, doc);
    (void)root;
}

void ConfigFileUpdater51x60x::applySpecificUpdates(const std::string& file, xmlNode*& root, xmlDoc* doc) {
    updateVersionNumber(root, NEW_VERSION_NUMBER);
    saveXMLFile(file, doc);
}

void ProtocolsConfigFileUpdater51x60x::applySpecificUpdates(const std::string& file, xmlNode*& root,
                                                            xmlDoc* doc) {
    updateVersionNumber(root, NEW_VERSION_NUMBER);
    renameTermsFrom(file, root, doc, ConfigManager::findConfigNodeByName("Protocol", root->children),
                    "Protocol");
}

void CodecsConfigFileUpdater51x60x::applySpecificUpdates(const std::string& file, xmlNode*& root,
                                                         xmlDoc* doc) {
    updateVersionNumber(root, NEW_VERSION_NUMBER);
    renameTermsFrom(file, root, doc, ConfigManager::findConfigNodeByName("Codec", root->children), "Codec");
}

void ReactorsConfigFileUpdater51x60x::applySpecificUpdates(const std::string& file, xmlNode*& root,
                                                           xmlDoc* doc) {
    updateVersionNumber(root, NEW_VERSION_NUMBER);
    renameTermsFrom(file, root, doc, ConfigManager::findConfigNodeByName("Reactor", root->children),
                    "Reactor");
}

void ReplayQueriesConfigFileUpdater51x60x::applySpecificUpdates(const std::string& file, xmlNode*& root,
                                                                xmlDoc* doc) {
    updateVersionNumber(root, NEW_VERSION_NUMBER);
    renameTermsFrom(file, root, doc, ConfigManager::findConfigNodeByAttr("Replay", "id", "0", root->children),
                    "Replay");
}

}  // namespace ferrowind
