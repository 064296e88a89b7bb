// Brings a local configuration file of an older layout version up to the
// current one ("8.1.1"), one version step at a time.
#pragma once

#include <ferrowind/Exception.hpp>

#include <libxml/tree.h>

#include <map>
#include <memory>
#include <set>
#include <string>

namespace ferrowind {

class ConfigFileUpdater {
public:
#define FERROWIND_UPDATER_EXCEPTION(NAME, PREFIX)                                            \
    class NAME : public ::ferrowind::Exception {                                             \
    public:                                                                                  \
        explicit NAME(const std::string& detail) : ::ferrowind::Exception(PREFIX, detail) {} \
    }

    FERROWIND_UPDATER_EXCEPTION(ReadConfigException, "Unable to read config file: ");
    FERROWIND_UPDATER_EXCEPTION(MissingRootElementException,
                                "Configuration file is missing the root config element: ");
    FERROWIND_UPDATER_EXCEPTION(ConfigFileVersionException, "Incompatible configuration file: ");
    FERROWIND_UPDATER_EXCEPTION(IncorrectVersionFormat, "Version number is in incorrect format: ");
    FERROWIND_UPDATER_EXCEPTION(VersionNumberParseError, "Unable to parse the version number string: ");
    FERROWIND_UPDATER_EXCEPTION(VersionNotSupportedException, "Version not supported: ");
    FERROWIND_UPDATER_EXCEPTION(UpdateConfigException, "Unable to update configuration.  Element name: ");
    FERROWIND_UPDATER_EXCEPTION(WriteConfigException, "Unable to write config to file: ");
    FERROWIND_UPDATER_EXCEPTION(CreateNewNodeException, "Unable to create a new node: ");
    FERROWIND_UPDATER_EXCEPTION(AddNewNodeException, "Unable to add new node: ");
    FERROWIND_UPDATER_EXCEPTION(AddNewPropException, "Unable to add new attribute: ");
#undef FERROWIND_UPDATER_EXCEPTION

    class DowngradeNotPermitted : public Exception {
    public:
        DowngradeNotPermitted() : Exception("Unable to perform downgrades") {}
    };
    class NoUpgradePathFound : public Exception {
    public:
        NoUpgradePathFound(const std::string& from, const std::string& to)
            : Exception("No upgrade path found from " + from + " to " + to) {}
    };
    class XMLNodeNotFound : public Exception {
    public:
        XMLNodeNotFound() : Exception("Unable to find xml node") {}
        explicit XMLNodeNotFound(const std::string& name) : Exception("Unable to find xml node: ", name) {}
    };

    // A version's major * 100 + minor, ordered by that number.
    struct VersionLevel {
        int level;
        bool operator<(const VersionLevel& other) const { return level < other.level; }
    };

    static const std::string ROOT_ELEMENT_NAME;        // "FwConfig"
    static const std::string VERSION_ATTRIBUTE_NAME;   // "version"
    static const std::string PROTOCOLS_XML_FILE;       // "protocols.xml"
    static const std::string CODECS_XML_FILE;          // "codecs.xml"
    static const std::string REACTORS_XML_FILE;        // "reactors.xml"
    static const std::string SERVICES_XML_FILE;        // "services.xml"
    static const std::string REPLAY_QUERIES_XML_FILE;  // "ReplayQueries.xml"
    static const std::string TARGET_VERSION;           // "8.1.1"

    ConfigFileUpdater();
    virtual ~ConfigFileUpdater() = default;

    // Upgrades the local copy of `file` in place; does nothing when there is
    // no local copy or it is current. Each step saves the file (through a
    // temporary file and a rename), so a failed step leaves the result of the
    // steps before it.
    static void checkAndUpgrade(const std::string& file, const std::string& root_name);

    int extractVersionLevel(std::string version) const;
    void updateVersionNumber(xmlNode*& root, const std::string& version);
    void saveXMLFile(const std::string& file, xmlDoc* doc);

    // One version step: stamps its version, edits, saves. Nothing in the base.
    virtual void applySpecificUpdates(const std::string& /*file*/, xmlNode*& /*root*/, xmlDoc* /*doc*/) {}

    int getCurrentLevel() const { return m_current_level; }
    int getTargetLevel() const { return m_target_level; }

    // Node editing used by the steps.
    static xmlNode* addNewNode(xmlNode* parent, const std::string& name, const std::string& content);
    static xmlNode* addNewNode(xmlNode* parent, const std::string& name, const std::string& content,
                               const std::string& attr_name, const std::string& attr_value);
    static void removeExistingNode(xmlNode* node);
    static void removeExistingNode(xmlNode* parent, const std::string& name);
    static void modifyNodeValue(xmlNode* parent, const std::string& name, const std::string& value);
    static void modifyNodeValue(xmlNode* parent, const std::string& name, const std::string& content,
                                const std::string& value);
    static void modifyNodeProp(xmlNode* parent, const std::string& name, const std::string& attr_name,
                               const std::string& attr_value, const std::string& new_value);

protected:
    // The step that upgrades a file at `level`, chosen by the file's path.
    static std::shared_ptr<ConfigFileUpdater> createStep(int level, const std::string& file);

    std::set<VersionLevel> m_versions;
    int m_current_level = 0;
    int m_target_level;
};

// Steps that change nothing but the version.
#define FERROWIND_VERSION_STEP(CLASS, BASE, VERSION)                                              \
    class CLASS : public BASE {                                                                   \
    public:                                                                                       \
        static inline const std::string NEW_VERSION_NUMBER = VERSION;                             \
        void applySpecificUpdates(const std::string& file, xmlNode*& root, xmlDoc* doc) override; \
    }

FERROWIND_VERSION_STEP(ConfigFileUpdater50x51x, ConfigFileUpdater, "5.1.0");

class ProtocolsConfigFileUpdater50x51x : public ConfigFileUpdater50x51x {
public:
    void applySpecificUpdates(const std::string& file, xmlNode*& root, xmlDoc* doc) override;
};

class CodecsConfigFileUpdater50x51x : public ConfigFileUpdater50x51x {
public:
    void applySpecificUpdates(const std::string& file, xmlNode*& root, xmlDoc* doc) override;
};

class ServicesConfigFileUpdater50x51x : public ConfigFileUpdater50x51x {
public:
    static const std::string UI_DIRECTORY_50X;  // "./ui"
    static const std::string UI_DIRECTORY_51X;  // "../ui"
    void applySpecificUpdates(const std::string& file, xmlNode*& root, xmlDoc* doc) override;
};

// 5.1 to 6.0: the old "clickstream" vocabulary was split into "http", "flow"
// and "time"; the per-file steps rename the terms in their documents.
class ConfigFileUpdater51x60x : public ConfigFileUpdater {
public:
    static inline const std::string NEW_VERSION_NUMBER = "6.0.0";

    explicit ConfigFileUpdater51x60x(bool replay_query = false);

    void applySpecificUpdates(const std::string& file, xmlNode*& root, xmlDoc* doc) override;

    void constructTermLookupTable();
    // The renamed value, or an empty string when the value stays as it is.
    std::string getUpdatedTerm(std::string value) const;
    // Renames terms in `node`, its following siblings and everything inside.
    void iterateAndUpdateXmlDocument(xmlNode* node);

    const std::map<std::string, std::string>& getTermLookupTable() const { return m_term_lookup; }

protected:
    // Stamps the version, renames from the start element on, saves.
    void renameTermsFrom(const std::string& file, xmlNode*& root, xmlDoc* doc, xmlNode* start,
                         const std::string& start_name);

    std::map<std::string, std::string> m_term_lookup;
    bool m_replay_query;
};

class ProtocolsConfigFileUpdater51x60x : public ConfigFileUpdater51x60x {
public:
    void applySpecificUpdates(const std::string& file, xmlNode*& root, xmlDoc* doc) override;
};

class CodecsConfigFileUpdater51x60x : public ConfigFileUpdater51x60x {
public:
    void applySpecificUpdates(const std::string& file, xmlNode*& root, xmlDoc* doc) override;
};

class ReactorsConfigFileUpdater51x60x : public ConfigFileUpdater51x60x {
public:
    void applySpecificUpdates(const std::string& file, xmlNode*& root, xmlDoc* doc) override;
};

class ReplayQueriesConfigFileUpdater51x60x : public ConfigFileUpdater51x60x {
public:
    ReplayQueriesConfigFileUpdater51x60x() : ConfigFileUpdater51x60x(true) {}
    void applySpecificUpdates(const std::string& file, xmlNode*& root, xmlDoc* doc) override;
};

FERROWIND_VERSION_STEP(ConfigFileUpdater60x61x, ConfigFileUpdater, "6.1.0");
FERROWIND_VERSION_STEP(ConfigFileUpdater61x62x, ConfigFileUpdater, "6.2.0");
FERROWIND_VERSION_STEP(ConfigFileUpdater62x63x, ConfigFileUpdater, "6.3.0");
FERROWIND_VERSION_STEP(ConfigFileUpdater63x64x, ConfigFileUpdater, "6.4.0");
FERROWIND_VERSION_STEP(ConfigFileUpdater64x65x, ConfigFileUpdater, "6.5.0");
FERROWIND_VERSION_STEP(ConfigFileUpdater65x66x, ConfigFileUpdater, "6.6.0");
FERROWIND_VERSION_STEP(ConfigFileUpdater66x67x, ConfigFileUpdater, "6.7.0");
FERROWIND_VERSION_STEP(ConfigFileUpdater67x70x, ConfigFileUpdater, "7.0.0");
FERROWIND_VERSION_STEP(ConfigFileUpdater70x71x, ConfigFileUpdater, "7.1.0");
FERROWIND_VERSION_STEP(ConfigFileUpdater71x72x, ConfigFileUpdater, "7.2.0");
FERROWIND_VERSION_STEP(ConfigFileUpdater72x73x, ConfigFileUpdater, "7.3.0");
FERROWIND_VERSION_STEP(ConfigFileUpdater73x74x, ConfigFileUpdater, "7.4.0");
FERROWIND_VERSION_STEP(ConfigFileUpdater74x80x, ConfigFileUpdater, "8.0.0");
FERROWIND_VERSION_STEP(ConfigFileUpdater80x81x, ConfigFileUpdater, "8.1.1");

#undef FERROWIND_VERSION_STEP

}  // namespace ferrowind
