#include <ferrowind/ConfigManager.hpp>

#include "XmlText.hpp"

#include <dozi/algorithm.hpp>

#include <dozi/admin_rights.hpp>

#include <boost/filesystem.hpp>

#include <libxml/parser.h>
#include <log4cplus/loggingmacros.h>

#include <cstring>
#include <memory>
#include <ostream>

namespace fs = boost::filesystem;

namespace ferrowind {

const std::string ConfigManager::ROOT_ELEMENT_NAME = "FwConfig";
const std::string ConfigManager::STATS_ELEMENT_NAME = "FwStats";
const std::string ConfigManager::DOZI_ROOT_ELEMENT_NAME = "DoziConfig";
const std::string ConfigManager::VERSION_ATTRIBUTE_NAME = "version";
const std::string ConfigManager::CONFIG_NAMESPACE_URL = "http://marrowfin.org/ferrowind/config";
const std::string ConfigManager::ID_ATTRIBUTE_NAME = "id";
const std::string ConfigManager::PLUGIN_ELEMENT_NAME = "Plugin";
const std::string ConfigManager::NAME_ELEMENT_NAME = "Name";
const std::string ConfigManager::COMMENT_ELEMENT_NAME = "Comment";
const std::string ConfigManager::XML_FILE_EXTENSION = ".xml";
const std::string ConfigManager::BACKUP_FILE_EXTENSION = ".bak";
const std::string ConfigManager::ROOT_CONFIG_DIRECTORY_NAME = "etc";
const std::string ConfigManager::DEFAULT_CONFIG_DIRECTORY_NAME = "default";
const std::string ConfigManager::LOCAL_CONFIG_DIRECTORY_NAME = "local";
const std::string ConfigManager::CONFIG_FILE_VERSION = "8.1.1";
const std::string ConfigManager::TESTS_CONFIG_FILE_VERSION = "tests";
const std::string ConfigManager::USER_ELEMENT_NAME = "User";
const std::string ConfigManager::GROUP_ELEMENT_NAME = "Group";

namespace {

const xmlChar* xstr(const std::string& s) { return reinterpret_cast<const xmlChar*>(s.c_str()); }
const char* cstr(const xmlChar* s) { return reinterpret_cast<const char*>(s); }

bool nameIs(const xmlNode* node, const std::string& name) {
    return node->name != nullptr && name == cstr(node->name);
}

// Owns a string that libxml2 allocated.
struct XmlStringDeleter {
    void operator()(xmlChar* s) const { xmlFree(s); }
};
using XmlString = std::unique_ptr<xmlChar, XmlStringDeleter>;

std::string toString(const XmlString& s) { return s ? std::string(cstr(s.get())) : std::string(); }

bool fileExists(const std::string& name) { return fs::exists(fs::path(name)); }

// The lexically normal form, without the "." that Boost keeps for a path
// that ends in a separator ("/a/etc/./" is "/a/etc", not "/a/etc/.").
std::string normalDirectory(const fs::path& path) {
    fs::path normal = path.lexically_normal();
    if (normal.filename_is_dot() && normal.has_parent_path()) normal = normal.parent_path();
    return normal.string();
}

void clearNamespaces(xmlNode* node, const std::set<const xmlNs*>& dropped) {
    for (xmlAttr* attr = node->properties; attr != nullptr; attr = attr->next) {
        if (dropped.count(attr->ns) != 0) attr->ns = nullptr;
    }
    for (xmlNode* child = node->children; child != nullptr; child = child->next) {
        if (child->type != XML_ELEMENT_NODE) continue;
        if (dropped.count(child->ns) != 0) child->ns = nullptr;
        clearNamespaces(child, dropped);
    }
}

}  // namespace

ConfigManager::ConfigManager(const std::string& config_file)
    : m_logger(log4cplus::Logger::getInstance("stream.ConfigManager")), m_config_file(config_file) {
    boost::system::error_code ec;
    if (fs::is_regular_file(fs::path(config_file), ec)) resetDataDirectory();
}

ConfigManager::~ConfigManager() { closeConfigFile(); }

// ---------------------------------------------------------------- paths

void ConfigManager::resetDataDirectory() { m_data_directory = resolveRelativePath(m_config_file, "./"); }

std::string ConfigManager::resolveRelativePath(const std::string& base_file, const std::string& path) {
    const fs::path p(path);
    if (p.has_root_directory()) return path;
    fs::path result = fs::system_complete(fs::path(base_file));
    result.remove_filename();
    result /= p;
    return normalDirectory(result);
}

std::string ConfigManager::resolveRelativeLocalPath(const std::string& path) const {
    return resolveRelativePath(getLocalConfigFile(m_config_file), path);
}

std::string ConfigManager::resolveRelativeDefaultPath(const std::string& path) const {
    return resolveRelativePath(getDefaultConfigFile(m_config_file), path);
}

std::string ConfigManager::resolveRelativeDataPath(const std::string& path) const {
    const fs::path p(path);
    if (p.has_root_directory()) return path;
    fs::path result = fs::system_complete(fs::path(m_data_directory));
    result /= p;
    return normalDirectory(result);
}

std::string ConfigManager::getLocalConfigFile(const std::string& file) {
    return getOpposingConfigFile(file, DEFAULT_CONFIG_DIRECTORY_NAME, LOCAL_CONFIG_DIRECTORY_NAME);
}

std::string ConfigManager::getDefaultConfigFile(const std::string& file) {
    return getOpposingConfigFile(file, LOCAL_CONFIG_DIRECTORY_NAME, DEFAULT_CONFIG_DIRECTORY_NAME);
}

std::string ConfigManager::getOpposingConfigFile(const std::string& file, const std::string& from,
                                                 const std::string& to) {
    const fs::path p(file);
    if (!p.has_parent_path()) return file;
    const fs::path parent = p.parent_path();
    const std::string parent_name = parent.filename().string();
    if (parent_name == to) return file;
    if (parent_name == from) return (parent.parent_path() / to / p.filename()).string();
    if (parent_name == ROOT_CONFIG_DIRECTORY_NAME) return (parent / to / p.filename()).string();
    return file;
}

void ConfigManager::verifyDirectory(const std::string& name, std::string& dir) const {
    dir = resolveRelativePath(m_config_file, dir);
    const fs::path p(dir);
    if (!fs::exists(p)) throw DirectoryNotFoundException(name, dir);
    if (!fs::is_directory(p)) throw NotADirectoryException(name, dir);
}

std::string ConfigManager::createUUID() { return m_uuid_gen().to_string(); }

std::string ConfigManager::createFilename() { return createUUID() + XML_FILE_EXTENSION; }

std::string ConfigManager::createFilename(const std::string& dir) {
    return fs::system_complete(fs::path(dir) / createFilename()).string();
}

// ---------------------------------------------------------------- document life cycle

xmlDoc* ConfigManager::getConfigFromFile(const std::string& file, const std::string& root_name,
                                         xmlNode*& root, log4cplus::Logger& logger) {
    const std::string local_file = getLocalConfigFile(file);
    const std::string default_file = getDefaultConfigFile(file);
    std::string chosen;
    if (fileExists(local_file)) {
        chosen = local_file;
        if (fileExists(file) && !fs::equivalent(fs::path(file), fs::path(local_file))) {
            LOG4CPLUS_WARN(logger, "Ignoring " << file << " because " << local_file << " takes precedence.");
        }
    } else if (fileExists(file)) {
        chosen = file;
    } else if (fileExists(default_file)) {
        chosen = default_file;
    } else {
        throw MissingConfigFileException(file);
    }

    xmlDoc* doc = xmlReadFile(chosen.c_str(), nullptr, XML_PARSE_NOBLANKS);
    if (doc == nullptr) throw ReadConfigException(chosen);

    root = xmlDocGetRootElement(doc);
    if (root == nullptr || !nameIs(root, root_name)) {
        xmlFreeDoc(doc);
        root = nullptr;
        throw MissingRootElementException(chosen);
    }

    const std::string version = getAttribute(VERSION_ATTRIBUTE_NAME.c_str(), root);
    if (xmlHasProp(root, xstr(VERSION_ATTRIBUTE_NAME)) == nullptr) {
        xmlFreeDoc(doc);
        root = nullptr;
        throw ConfigFileVersionException(chosen);
    }
    if (version != CONFIG_FILE_VERSION && version != TESTS_CONFIG_FILE_VERSION) {
        // Any "8.1." version is current; compare up to its second dot.
        bool accepted = false;
        int dots = 0;
        for (std::size_t i = 0; i < version.size(); ++i) {
            if (i >= CONFIG_FILE_VERSION.size() || version[i] != CONFIG_FILE_VERSION[i]) break;
            if (version[i] == '.' && ++dots == 2) {
                accepted = true;
                break;
            }
        }
        if (!accepted) {
            xmlFreeDoc(doc);
            root = nullptr;
            throw ConfigFileVersionException(chosen);
        }
        if (xmlSetProp(root, xstr(VERSION_ATTRIBUTE_NAME), xstr(CONFIG_FILE_VERSION)) == nullptr) {
            xmlFreeDoc(doc);
            root = nullptr;
            throw UpdateConfigException(root_name);
        }
    }
    return doc;
}

void ConfigManager::openConfigFile() {
    if (m_config_doc != nullptr) throw ConfigAlreadyOpenException(m_config_file);
    xmlNode* root = nullptr;
    m_config_doc = getConfigFromFile(m_config_file, ROOT_ELEMENT_NAME, root, m_logger);
    m_config_node = root;
}

void ConfigManager::createConfigFile() {
    if (m_config_doc != nullptr) throw ConfigAlreadyOpenException(m_config_file);
    if (fileExists(m_config_file)) throw ConfigFileExistsException(m_config_file);

    xmlDoc* doc = xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"));
    if (doc == nullptr) throw InitializeRootConfigException(m_config_file);
    xmlNode* root = xmlNewDocNode(doc, nullptr, xstr(ROOT_ELEMENT_NAME), nullptr);
    if (root == nullptr) {
        xmlFreeDoc(doc);
        throw InitializeRootConfigException(m_config_file);
    }
    xmlDocSetRootElement(doc, root);
    if (xmlNewProp(root, reinterpret_cast<const xmlChar*>("xmlns"), xstr(CONFIG_NAMESPACE_URL)) == nullptr ||
        xmlNewProp(root, xstr(VERSION_ATTRIBUTE_NAME), xstr(CONFIG_FILE_VERSION)) == nullptr) {
        xmlFreeDoc(doc);
        throw InitializeRootConfigException(m_config_file);
    }
    m_config_doc = doc;
    m_config_node = root;
    saveConfigFile();
}

void ConfigManager::closeConfigFile() {
    if (m_config_doc != nullptr) xmlFreeDoc(m_config_doc);
    m_config_doc = nullptr;
    m_config_node = nullptr;
}

void ConfigManager::saveConfigFile() {
    m_config_file = getLocalConfigFile(m_config_file);
    backupConfigFile();
    const fs::path parent = fs::path(m_config_file).parent_path();
    if (!parent.empty()) fs::create_directories(parent);
    if (!detail::saveXmlDocument(m_config_file, m_config_doc, "UTF-8"))
        throw WriteConfigException(m_config_file);
}

void ConfigManager::backupConfigFile() {
    try {
        const fs::path file(m_config_file);
        if (!fs::exists(file)) return;
        const fs::path backup(m_config_file + BACKUP_FILE_EXTENSION);
        fs::remove(backup);
        fs::copy_file(file, backup);
    } catch (...) {
        LOG4CPLUS_WARN(m_logger, "Failed to backup configuration file: " << m_config_file);
    }
}

void ConfigManager::removeConfigFile() {
    backupConfigFile();
    fs::remove(fs::path(m_config_file));
}

void ConfigManager::writeConfigXML(std::ostream& out) const { writeConfigXML(out, m_config_node, true); }

// ---------------------------------------------------------------- plugin elements

void ConfigManager::openPluginConfig(const std::string& element_name) {
    openConfigFile();
    xmlNode* node = m_config_node->children;
    while ((node = findConfigNodeByName(element_name, node)) != nullptr) {
        std::string id;
        if (!getNodeId(node, id)) throw EmptyPluginIdException(m_config_file);
        std::string type;
        if (!getConfigOption(PLUGIN_ELEMENT_NAME, type, node->children))
            throw EmptyPluginElementException(id);
        addPluginNoLock(id, type, node->children);
        node = node->next;
    }
}

void ConfigManager::addPluginConfig(const std::string& element_name, const std::string& id,
                                    const std::string& type, xmlNode* config) {
    if (m_config_node == nullptr) throw AddPluginConfigException(type);
    xmlNode* element = xmlNewNode(nullptr, xstr(element_name));
    if (element == nullptr) throw AddPluginConfigException(type);
    if (xmlAddChild(m_config_node, element) == nullptr) {
        xmlFreeNode(element);
        throw AddPluginConfigException(type);
    }
    if (xmlNewProp(element, xstr(ID_ATTRIBUTE_NAME), xstr(id)) == nullptr)
        throw AddPluginConfigException(type);
    xmlNode* plugin = createPluginConfig(type);
    if (plugin == nullptr) throw AddPluginConfigException(type);
    if (xmlAddChild(element, plugin) == nullptr) {
        xmlFreeNode(plugin);
        throw AddPluginConfigException(type);
    }
    if (config != nullptr && !setPluginConfig(element, config)) throw AddPluginConfigException(type);
    saveConfigFile();
}

void ConfigManager::setPluginConfig(const std::string& element_name, const std::string& id, xmlNode* config) {
    xmlNode* element = m_config_node == nullptr ? nullptr
                                                : findConfigNodeByAttr(element_name, ID_ATTRIBUTE_NAME, id,
                                                                       m_config_node->children);
    if (element == nullptr) throw UpdatePluginConfigException(id);
    xmlNode* child = element->children;
    while (child != nullptr) {
        xmlNode* next = child->next;
        if (!(child->type == XML_ELEMENT_NODE && nameIs(child, PLUGIN_ELEMENT_NAME))) {
            xmlUnlinkNode(child);
            xmlFreeNode(child);
        }
        child = next;
    }
    if (config != nullptr && !setPluginConfig(element, config)) throw UpdatePluginConfigException(id);
    saveConfigFile();
}

void ConfigManager::removePluginConfig(const std::string& element_name, const std::string& id) {
    xmlNode* element = m_config_node == nullptr ? nullptr
                                                : findConfigNodeByAttr(element_name, ID_ATTRIBUTE_NAME, id,
                                                                       m_config_node->children);
    if (element == nullptr) throw RemovePluginConfigException(id);
    xmlUnlinkNode(element);
    xmlFreeNode(element);
    saveConfigFile();
}

bool ConfigManager::setPluginConfig(xmlNode* element, xmlNode* config) {
    xmlNode* copy = xmlDocCopyNodeList(element->doc, config);
    if (copy == nullptr) return false;

    // Drop the first Plugin element: the element already has its own.
    for (xmlNode* node = copy; node != nullptr; node = node->next) {
        if (node->type == XML_ELEMENT_NODE && nameIs(node, PLUGIN_ELEMENT_NAME)) {
            if (node == copy) copy = node->next;
            xmlUnlinkNode(node);
            xmlFreeNode(node);
            break;
        }
    }
    if (copy == nullptr) return true;

    for (xmlNode* node = copy; node != nullptr; node = node->next) {
        if (node->type != XML_ELEMENT_NODE) continue;
        node->ns = nullptr;
        if (node->nsDef != nullptr) {
            // Nodes below may refer to the declarations that go: they lose
            // that namespace too rather than keep a dangling reference.
            std::set<const xmlNs*> dropped;
            for (const xmlNs* ns = node->nsDef; ns != nullptr; ns = ns->next) dropped.insert(ns);
            clearNamespaces(node, dropped);
            xmlFreeNsList(node->nsDef);
            node->nsDef = nullptr;
        }
    }
    if (xmlAddChildList(element, copy) == nullptr) {
        xmlFreeNodeList(copy);
        return false;
    }
    return true;
}

xmlNode* ConfigManager::createPluginConfig(const std::string& type) {
    xmlNode* plugin = xmlNewNode(nullptr, xstr(PLUGIN_ELEMENT_NAME));
    if (plugin != nullptr) xmlNodeAddContent(plugin, xstr(type));
    return plugin;
}

// ---------------------------------------------------------------- node lookups

xmlNode* ConfigManager::findConfigNodeByName(const std::string& name, xmlNode* node) {
    for (; node != nullptr; node = node->next) {
        if (node->type == XML_ELEMENT_NODE && nameIs(node, name)) return node;
    }
    return nullptr;
}

xmlNode* ConfigManager::findConfigNodeByContent(const std::string& name, const std::string& content,
                                                xmlNode* node) {
    for (; node != nullptr; node = node->next) {
        if (node->type == XML_ELEMENT_NODE && nameIs(node, name) && getContent(node) == content) return node;
    }
    return nullptr;
}

xmlNode* ConfigManager::findConfigNodeByAttr(const std::string& name, const std::string& attr_name,
                                             const std::string& attr_value, xmlNode* node) {
    for (; node != nullptr; node = node->next) {
        if (node->type != XML_ELEMENT_NODE || !nameIs(node, name)) continue;
        XmlString value(xmlGetProp(node, xstr(attr_name)));
        if (value && attr_value == cstr(value.get())) return node;
    }
    return nullptr;
}

bool ConfigManager::getNodeId(xmlNode* node, std::string& id) {
    id = getAttribute(ID_ATTRIBUTE_NAME.c_str(), node);
    return !id.empty();
}

std::string ConfigManager::getContent(xmlNode* node) {
    if (node == nullptr) return std::string();
    return toString(XmlString(xmlNodeGetContent(node)));
}

std::string ConfigManager::getAttribute(const char* name, xmlNode* node) {
    if (node == nullptr) return std::string();
    return toString(XmlString(xmlGetProp(node, reinterpret_cast<const xmlChar*>(name))));
}

bool ConfigManager::isConfigValuePresent(const std::set<std::string>& values, xmlNode* node,
                                         const std::string& element_name, const std::string& attr_name) {
    for (; node != nullptr; node = node->next) {
        if (node->type == XML_TEXT_NODE && node->content != nullptr &&
            values.count(cstr(node->content)) != 0 &&
            (element_name.empty() || (node->parent != nullptr && node->parent->type == XML_ELEMENT_NODE &&
                                      nameIs(node->parent, element_name)))) {
            return true;
        }
        if (node->type == XML_ELEMENT_NODE) {
            for (xmlAttr* attr = node->properties; attr != nullptr; attr = attr->next) {
                XmlString value(xmlNodeListGetString(node->doc, attr->children, 1));
                if (values.count(toString(value)) != 0 &&
                    (attr_name.empty() || attr_name == cstr(attr->name))) {
                    return true;
                }
            }
        }
        if (node->children != nullptr &&
            isConfigValuePresent(values, node->children, element_name, attr_name)) {
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------- options

bool ConfigManager::getConfigOption(const std::string& name, std::string& value, xmlNode* node) {
    xmlNode* element = findConfigNodeByName(name, node);
    if (element != nullptr) {
        std::string text = getContent(element);
        if (!text.empty()) {
            value = std::move(text);
            return true;
        }
    }
    value.clear();
    return false;
}

bool ConfigManager::getConfigOptionEmptyOk(const std::string& name, std::string& value, xmlNode* node) {
    if (findConfigNodeByName(name, node) == nullptr) return false;
    value.clear();
    getConfigOption(name, value, node);
    return true;
}

bool ConfigManager::updateConfigOption(const std::string& name, const std::string& value, xmlNode* parent) {
    xmlNode* element = findConfigNodeByName(name, parent->children);
    if (element == nullptr) {
        if (value.empty()) return true;
        return xmlNewTextChild(parent, nullptr, xstr(name), xstr(value)) != nullptr;
    }
    if (value.empty()) {
        xmlUnlinkNode(element);
        xmlFreeNode(element);
        return true;
    }
    // xmlNodeSetContent resolves entity references: hand it escaped text so
    // the value's own characters survive.
    xmlNodeSetContent(element, xstr(dozi::algorithm::xml_encode(value)));
    return true;
}

// ---------------------------------------------------------------- buffers and XML text

xmlNode* ConfigManager::createResourceConfig(const std::string& resource, const char* buf, std::size_t len) {
    if (buf == nullptr || len == 0) throw BadXMLBufferException();
    const std::string text(buf, len);
    xmlDoc* doc = xmlReadMemory(buf, static_cast<int>(len), nullptr, nullptr, 0);
    if (doc == nullptr) throw XMLBufferParsingException(text);
    std::unique_ptr<xmlDoc, void (*)(xmlDoc*)> guard(doc, xmlFreeDoc);

    xmlNode* root = xmlDocGetRootElement(doc);
    if (root == nullptr) throw MissingRootElementException("Root config element not found in buffer: ", text);
    xmlNode* start =
        (nameIs(root, ROOT_ELEMENT_NAME) || nameIs(root, DOZI_ROOT_ELEMENT_NAME)) ? root->children : root;
    xmlNode* element = findConfigNodeByName(resource, start);
    if (element == nullptr) throw MissingResourceElementException(resource);
    if (element->children == nullptr) return nullptr;
    return xmlCopyNodeList(element->children);
}

void ConfigManager::writeConfigXML(std::ostream& out, xmlNode* node, bool siblings) {
    for (; node != nullptr; node = node->next) {
        if (node->type == XML_ELEMENT_NODE) {
            const std::string name = dozi::algorithm::xml_encode(cstr(node->name));
            out << '<' << name;
            for (xmlAttr* attr = node->properties; attr != nullptr; attr = attr->next) {
                XmlString value(xmlNodeListGetString(node->doc, attr->children, 1));
                out << ' ' << dozi::algorithm::xml_encode(cstr(attr->name)) << "=\""
                    << dozi::algorithm::xml_encode(toString(value)) << '"';
            }
            if (node->children != nullptr) {
                out << '>';
                writeConfigXML(out, node->children, true);
                out << "</" << name << '>';
            } else {
                out << "/>";
            }
        } else if (node->type == XML_TEXT_NODE) {
            if (node->content != nullptr) out << dozi::algorithm::xml_encode(cstr(node->content));
        }
        if (!siblings) break;
    }
}

void ConfigManager::writeConfigXMLHeader(std::ostream& out) {
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" << std::endl;
}

void ConfigManager::writeBeginFwConfigXML(std::ostream& out) {
    writeConfigXMLHeader(out);
    out << '<' << ROOT_ELEMENT_NAME << " xmlns=\"" << CONFIG_NAMESPACE_URL << "\" " << VERSION_ATTRIBUTE_NAME
        << "=\"" << CONFIG_FILE_VERSION << "\">" << std::endl;
}

void ConfigManager::writeEndFwConfigXML(std::ostream& out) {
    out << "</" << ROOT_ELEMENT_NAME << '>' << std::endl;
}

void ConfigManager::writeBeginFwStatsXML(std::ostream& out) {
    writeConfigXMLHeader(out);
    out << '<' << STATS_ELEMENT_NAME << " xmlns=\"" << CONFIG_NAMESPACE_URL << "\">" << std::endl;
}

void ConfigManager::writeEndFwStatsXML(std::ostream& out) {
    out << "</" << STATS_ELEMENT_NAME << '>' << std::endl;
}

// ---------------------------------------------------------------- process identity

void ConfigManager::runAsUserGroup() {
    if (m_config_node == nullptr) return;
    std::string value;
    // The group first: once the user is switched the process may no longer
    // change its group.
    if (getConfigOption(GROUP_ELEMENT_NAME, value, m_config_node->children)) {
        const long result = dozi::admin_rights::run_as_group(value);
        const std::string text = value + " (" + std::to_string(result) + ")";
        if (result < 0) {
            LOG4CPLUS_ERROR(m_logger, "Unable to run as group " << text);
            throw RunAsUserGroupException("Unable to run as group " + text);
        }
        LOG4CPLUS_INFO(m_logger, "Running as group " << text);
    }
    if (getConfigOption(USER_ELEMENT_NAME, value, m_config_node->children)) {
        const long result = dozi::admin_rights::run_as_user(value);
        const std::string text = value + " (" + std::to_string(result) + ")";
        if (result < 0) {
            LOG4CPLUS_ERROR(m_logger, "Unable to run as user " << text);
            throw RunAsUserGroupException("Unable to run as user " + text);
        }
        LOG4CPLUS_INFO(m_logger, "Running as user " << text);
    }
}

}  // namespace ferrowind
