// Assembles the agent's flat configuration (inputs.conf or the input-module
// parameters on stdin, then marrowfin.conf, then --PARAM overrides) and turns
// it into the "FwConfig" XML node the controller and the plugins read.
#pragma once

#include <marrowfin/CaptureRunMode.hpp>

#include <ferrowind/Exception.hpp>

#include <libxml/tree.h>
#include <log4cplus/logger.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

namespace ferrowind::capture {

using FlatConfig = std::map<std::string, std::string>;

class ConfigFileParsingException : public ferrowind::Exception {
public:
    ConfigFileParsingException(const std::string& file, const std::string& line)
        : ferrowind::Exception("Error parsing " + file + ": Can't parse '" + line + "'") {}
};

class DefaultConfigDirectoryException : public ferrowind::Exception {
public:
    explicit DefaultConfigDirectoryException(const std::string& dir)
        : ferrowind::Exception("Specified default config directory doesn't exist or isn't a directory: ",
                               dir) {}
};

// Frees an element together with its children.
struct XmlNodeDeleter {
    void operator()(xmlNode* node) const noexcept { xmlFreeNode(node); }
};
using XmlNodeHolder = std::unique_ptr<xmlNode, XmlNodeDeleter>;

// One line of a .conf file, after trimming.
enum class ConfLineKind { EMPTY, STANZA, COMMENT, KEY_VALUE, INVALID };

// Classifies a line; for KEY_VALUE, `key` and `value` receive the parts. The key
// is the longest run of non-blank characters at the start that is still
// followed by optional blanks and "=" ("a=b=c" gives key "a=b", value "c").
ConfLineKind parseConfLine(const std::string& line, std::string& key, std::string& value);

class ConfigAssembly {
public:
    // `defaultConfigDir` is the default configuration directory; one trailing
    // "/" is dropped and the path made absolute and normal. Throws
    // DefaultConfigDirectoryException when it is not an existing directory.
    ConfigAssembly(const std::string& defaultConfigDir, CaptureRunMode runMode);

    static constexpr const char* INPUTS_CONF_NAME = "inputs";
    static constexpr const char* MARROWFIN_CONF_NAME = "marrowfin";
    // Whether a marrowfin.conf key means anything (keys are case-sensitive):
    // a plain key of the table, a pass-through key, or family.N.field.
    static bool isKnownConfKey(const std::string& key);
    static constexpr const char* CONFIG_TEMPLATE_NAME_KEY = "configTemplateName";
    static constexpr const char* CAPTURE_FAMILY_KEY = "marrowfincapture";

    const std::string& defaultConfigDir() const { return m_default_config_dir; }
    CaptureRunMode runMode() const { return m_run_mode; }

    // A name resolved in the local, respectively the default configuration directory.
    std::string resolveRelativeLocalPath(const std::string& path) const;
    std::string resolveRelativeDefaultPath(const std::string& path) const;

    // Reads one .conf file into `config` (later keys overwrite). A missing file
    // is not an error; a line of no known kind logs FATAL and throws
    // ConfigFileParsingException (keys read before it stay in `config`).
    void getConfigFromConfFile(FlatConfig& config, const std::string& path) const;
    // `name`.conf from the default and then the local configuration directory.
    void getConfigFromConfFiles(FlatConfig& config, const std::string& name) const;
    // The same grammar over text held in memory; bad lines are skipped with one WARN.
    void getConfigFromConfMemory(FlatConfig& config, const std::string& text) const;

    // All of standard input.
    static std::string getModularInputConfigFromStdin();
    // Takes every <param name="K">V</param> of the text, names and values as they stand.
    static void parseModularInputConfig(const std::string& text, FlatConfig& config);

    // Applies m_config_overrides; throws ferrowind::Exception "Invalid param: K"
    // for a family key and "Unknown param: K" for a key nothing knows.
    void applyConfigOverridesFromCommandLine(FlatConfig& config) const;
    // With a product template enabled, configTemplateName becomes the template's directory.
    void updateConfigTemplatePath(FlatConfig& config) const;

    // The flat configuration of the run mode: the input-module parameters
    // (read from stdin into m_modular_input_config) or inputs.conf, then
    // marrowfin.conf, then the overrides and the template path.
    FlatConfig assembleFlatConfig();

    static XmlNodeHolder createXmlConfigNode(const FlatConfig& config);
    XmlNodeHolder createXmlConfigNodeFromConfFiles(const std::string& name) const;

    // Writes an XML configuration file (root "FwConfig") as .conf lines. The
    // target is replaced only when the whole file was converted.
    static void convertXmlFileToConfFile(const std::string& xmlPath, const std::string& confPath);

    // Whether the local marrowfin.conf names a configuration template.
    void setProductTemplateEnabledFlag();
    // The directory of the capture scripts for this layout.
    void setScriptsDirectory();

    // Settings the controller fills from the command line.
    std::map<std::string, std::string> m_config_overrides;
    bool m_product_template_enabled = false;
    std::string m_modular_input_config;
    std::string m_scripts_directory;

private:
    std::string m_default_config_dir;
    std::string m_config_file;  // "placeholder" in the default directory: anchors local/default lookups
    CaptureRunMode m_run_mode;
    log4cplus::Logger m_logger;
    // (file, key) pairs already warned about: a start reads marrowfin.conf
    // more than once, and each unknown key is named once. Start-up runs on one thread.
    mutable std::set<std::pair<std::string, std::string>> m_warned_keys;
};

}  // namespace ferrowind::capture
