// Owner of one XML configuration document (root "FwConfig") and the static
// helpers every component uses to read its configuration nodes.
#pragma once

#include <ferrowind/Exception.hpp>
#include <ferrowind/SecurableResource.hpp>
#include <ferrowind/Uuid.hpp>

#include <boost/lexical_cast.hpp>
#include <boost/noncopyable.hpp>
#include <boost/random/mersenne_twister.hpp>

#include <libxml/tree.h>
#include <log4cplus/logger.h>

#include <cstddef>
#include <iosfwd>
#include <set>
#include <string>

namespace ferrowind {

class YajlGen;

class ConfigManager : public SecurableResource, private boost::noncopyable {
public:
#define FERROWIND_CONFIG_EXCEPTION(NAME, PREFIX)                                             \
    class NAME : public ::ferrowind::Exception {                                             \
    public:                                                                                  \
        explicit NAME(const std::string& detail) : ::ferrowind::Exception(PREFIX, detail) {} \
    }

    FERROWIND_CONFIG_EXCEPTION(ReadConfigException, "Unable to read config file: ");
    FERROWIND_CONFIG_EXCEPTION(MissingConfigFileException, "Unable to find configuration file: ");
    FERROWIND_CONFIG_EXCEPTION(ConfigFileVersionException,
                               "Incompatible configuration file (run pupgrade.py): ");
    FERROWIND_CONFIG_EXCEPTION(UpdateConfigException, "Unable to update configuration.  Element name: ");
    FERROWIND_CONFIG_EXCEPTION(ConfigAlreadyOpenException, "Configuration file is already open: ");
    FERROWIND_CONFIG_EXCEPTION(ConfigNotOpenException,
                               "Configuration file must be opened before making changes: ");
    FERROWIND_CONFIG_EXCEPTION(ConfigFileExistsException, "Configuration file already exists: ");
    FERROWIND_CONFIG_EXCEPTION(InitializeRootConfigException, "Unable to initialize configuration file: ");
    FERROWIND_CONFIG_EXCEPTION(WriteConfigException, "Unable to write config to file: ");
    FERROWIND_CONFIG_EXCEPTION(XMLBufferParsingException, "Unable to parse buffer: ");
    FERROWIND_CONFIG_EXCEPTION(MissingResourceElementException,
                               "Could not find element for specified resource: ");
    FERROWIND_CONFIG_EXCEPTION(AddPluginConfigException,
                               "Unable to add a plug-in to the configuration file: ");
    FERROWIND_CONFIG_EXCEPTION(UpdatePluginConfigException,
                               "Unable to update a plug-in in the configuration file: ");
    FERROWIND_CONFIG_EXCEPTION(RemovePluginConfigException,
                               "Unable to remove a plug-in from the configuration file: ");
    FERROWIND_CONFIG_EXCEPTION(EmptyPluginIdException,
                               "Configuration file includes a plug-in with an empty identifier: ");
    FERROWIND_CONFIG_EXCEPTION(EmptyPluginElementException,
                               "Plug-in configuration does not contain a \"plugin\" element: ");
    // The configured user or group could not be applied (the detail is the
    // logged text); the caller must not go on with the identity it had.
    FERROWIND_CONFIG_EXCEPTION(RunAsUserGroupException, "");
#undef FERROWIND_CONFIG_EXCEPTION

    // Raised for a missing root element of a file, and (with its own prefix)
    // for a buffer without a root element.
    class MissingRootElementException : public Exception {
    public:
        explicit MissingRootElementException(const std::string& file)
            : Exception("Configuration file is missing the root config element: ", file) {}
        MissingRootElementException(const char* prefix, const std::string& detail)
            : Exception(prefix, detail) {}
    };
    class BadXMLBufferException : public Exception {
    public:
        BadXMLBufferException() : Exception("NULL buffer pointer or buffer length is zero") {}
    };
    class DirectoryNotFoundException : public Exception {
    public:
        DirectoryNotFoundException(const std::string& name, const std::string& dir)
            : Exception("Configuration directory " + name + " not found: " + dir) {}
    };
    class NotADirectoryException : public Exception {
    public:
        NotADirectoryException(const std::string& name, const std::string& dir)
            : Exception("Configuration " + name + " is not a directory: " + dir) {}
    };

    static const std::string ROOT_ELEMENT_NAME;       // "FwConfig"
    static const std::string STATS_ELEMENT_NAME;      // "FwStats"
    static const std::string DOZI_ROOT_ELEMENT_NAME;  // "DoziConfig"
    static const std::string VERSION_ATTRIBUTE_NAME;  // "version"
    static const std::string CONFIG_NAMESPACE_URL;
    static const std::string ID_ATTRIBUTE_NAME;              // "id"
    static const std::string PLUGIN_ELEMENT_NAME;            // "Plugin"
    static const std::string NAME_ELEMENT_NAME;              // "Name"
    static const std::string COMMENT_ELEMENT_NAME;           // "Comment"
    static const std::string XML_FILE_EXTENSION;             // ".xml"
    static const std::string BACKUP_FILE_EXTENSION;          // ".bak"
    static const std::string ROOT_CONFIG_DIRECTORY_NAME;     // "etc"
    static const std::string DEFAULT_CONFIG_DIRECTORY_NAME;  // "default"
    static const std::string LOCAL_CONFIG_DIRECTORY_NAME;    // "local"
    static const std::string CONFIG_FILE_VERSION;            // "8.1.1"
    static const std::string TESTS_CONFIG_FILE_VERSION;      // "tests"
    static const std::string USER_ELEMENT_NAME;              // "User"
    static const std::string GROUP_ELEMENT_NAME;             // "Group"

    explicit ConfigManager(const std::string& config_file);
    ~ConfigManager() override;

    // Document life cycle.
    virtual void createConfigFile();
    virtual void openConfigFile();
    void closeConfigFile();
    void saveConfigFile();
    void backupConfigFile();
    void removeConfigFile();
    bool configIsOpen() const { return m_config_doc != nullptr; }

    virtual void emitStats(YajlGen& /*gen*/, bool /*details*/) const {}
    virtual void writeStatsXML(std::ostream& /*out*/) const {}
    // The open document's root element and everything inside it.
    virtual void writeConfigXML(std::ostream& out) const;

    // Reads `file` (or its local or default copy) and checks root and version.
    static xmlDoc* getConfigFromFile(const std::string& file, const std::string& root_name, xmlNode*& root,
                                     log4cplus::Logger& logger);

    // Files and directories.
    const std::string& getConfigFile() const { return m_config_file; }
    void setConfigFile(const std::string& config_file) { m_config_file = config_file; }
    const std::string& getDataDirectory() const { return m_data_directory; }
    void setDataDirectory(const std::string& dir) { m_data_directory = dir; }
    void resetDataDirectory();
    static std::string resolveRelativePath(const std::string& base_file, const std::string& path);
    std::string resolveRelativeLocalPath(const std::string& path) const;
    std::string resolveRelativeDefaultPath(const std::string& path) const;
    std::string resolveRelativeDataPath(const std::string& path) const;
    static std::string getLocalConfigFile(const std::string& file);
    static std::string getDefaultConfigFile(const std::string& file);
    static std::string getOpposingConfigFile(const std::string& file, const std::string& from,
                                             const std::string& to);
    void verifyDirectory(const std::string& name, std::string& dir) const;

    // Identifiers (advance the object's generator: same lock as the document).
    std::string createUUID();
    std::string createFilename();
    std::string createFilename(const std::string& dir);

    // Plugin elements: children of the root with an "id" attribute.
    void openPluginConfig(const std::string& element_name);
    void addPluginConfig(const std::string& element_name, const std::string& id, const std::string& type,
                         xmlNode* config);
    void setPluginConfig(const std::string& element_name, const std::string& id, xmlNode* config);
    void removePluginConfig(const std::string& element_name, const std::string& id);
    static bool setPluginConfig(xmlNode* element, xmlNode* config);
    static xmlNode* createPluginConfig(const std::string& type);

    // Node lookups: `node` and its following siblings, elements only.
    static xmlNode* findConfigNodeByName(const std::string& name, xmlNode* node);
    static xmlNode* findConfigNodeByContent(const std::string& name, const std::string& content,
                                            xmlNode* node);
    static xmlNode* findConfigNodeByAttr(const std::string& name, const std::string& attr_name,
                                         const std::string& attr_value, xmlNode* node);
    static bool getNodeId(xmlNode* node, std::string& id);
    static std::string getContent(xmlNode* node);
    static std::string getAttribute(const char* name, xmlNode* node);
    static bool isConfigValuePresent(const std::set<std::string>& values, xmlNode* node,
                                     const std::string& element_name, const std::string& attr_name);

    // Options: child elements whose text is the value; empty means not set.
    static bool getConfigOption(const std::string& name, std::string& value, xmlNode* node);
    static bool getConfigOptionEmptyOk(const std::string& name, std::string& value, xmlNode* node);
    // Converts with boost::lexical_cast; a text that does not convert throws
    // boost::bad_lexical_cast. Leaves `value` alone when the option is not set.
    template <typename T>
    static bool getConfigOption(const std::string& name, T& value, xmlNode* node) {
        std::string text;
        if (!getConfigOption(name, text, node)) return false;
        value = boost::lexical_cast<T>(text);
        return true;
    }
    static bool updateConfigOption(const std::string& name, const std::string& value, xmlNode* parent);

    // Buffers and XML text.
    static xmlNode* createResourceConfig(const std::string& resource, const char* buf, std::size_t len);
    static void writeConfigXML(std::ostream& out, xmlNode* node, bool siblings);
    static void writeConfigXMLHeader(std::ostream& out);
    static void writeBeginFwConfigXML(std::ostream& out);
    static void writeEndFwConfigXML(std::ostream& out);
    static void writeBeginFwStatsXML(std::ostream& out);
    static void writeEndFwStatsXML(std::ostream& out);

    // Applies the Group and then the User option of the open document.
    // Throws RunAsUserGroupException when either cannot be applied.
    void runAsUserGroup();

    void setLogger(const log4cplus::Logger& logger) { m_logger = logger; }
    log4cplus::Logger& getLogger() { return m_logger; }

    // The open document and its root element; null while none is open.
    xmlNode* getConfigNode() const { return m_config_node; }
    xmlDoc* getConfigDoc() const { return m_config_doc; }

protected:
    // Owners of plugin elements create the plugin here.
    virtual void addPluginNoLock(const std::string& /*id*/, const std::string& /*type*/,
                                 xmlNode* /*config*/) {}

    log4cplus::Logger m_logger;
    UuidGeneratorBase<boost::random::mt19937> m_uuid_gen;
    std::string m_config_file;
    std::string m_data_directory;
    xmlDoc* m_config_doc = nullptr;
    xmlNode* m_config_node = nullptr;
};

}  // namespace ferrowind
