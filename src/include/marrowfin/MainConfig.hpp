// The command line and the installation layout the program was started from.
#pragma once

#include <marrowfin/StreamServerConfig.hpp>

#include <boost/logic/tribool.hpp>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

class MainConfig {
public:
    // Prefixes of the console lines of start-up file maintenance.
    static constexpr const char* FATAL_PREFIX = "FATAL ";
    static constexpr const char* WARN_PREFIX = "WARN ";
    static constexpr const char* INFO_PREFIX = "INFO ";

    static MainConfig& getInstance();

    // Tests make their own instances; the program uses getInstance().
    MainConfig() = default;
    MainConfig(const MainConfig&) = delete;
    MainConfig& operator=(const MainConfig&) = delete;

    // Records the executable's path (absolute and normal) and whether the
    // installation is an independent agent: <root>/bin/marrowfin beside a
    // regular file <root>/default/marrowfin.conf, which then is the
    // configuration directory.
    bool detectIndependentAgent(const std::string& programPath);

    // Owner of <root>/scripts/set_permissions.sh, or -1.
    static long getDefaultConfFileOwner(const std::string& programPath);

    // 0: go on; > 0: answered (exit 0); -s: end with exit status s.
    // Uses the path recorded by detectIndependentAgent, or /proc/self/exe.
    int parseArgs(int argc, char** argv);

    // The usage text, to stderr.
    static void argument_error();

    // 0 when `path` is a regular file (its absolute, normal path is kept), else -1.
    int addPcapFile(const char* path);

    // The add-on layout's configuration directory, ../../default/ from the
    // executable's directory (with a trailing "/"); false when it holds no marrowfin.conf.
    static bool find_config_dir_for_TA(std::string& dir, const char* programPath);
    // An obsolete marrowfin.xml of the add-on layout, the local one first.
    static bool find_deprecated_config_file_for_TA(std::string& file, const char* programPath);
    // Converts or retires obsolete marrowfin.xml files; false when they cannot be handled.
    static bool update_deprecated_config_files(const std::string& file);

    // Prints the installed configuration templates; returns 1.
    int listProductTemplates(const std::string& programPath) const;
    // Activates the named template (deactivates for an empty name).
    bool updateProductTemplateConfiguration(const std::string& programPath, const std::string& name) const;
    // Sets (or, for an empty name, removes) the template line of a .conf file.
    static bool updateConfigurationFile(std::filesystem::path& file, const std::string& name);

    // Whether `name` can name a template directory: one path component, not
    // "." or "..", without control characters (no line breaks).
    static bool isSafeTemplateName(const std::string& name);

    // The installation root: the parent of the executable's directory for an
    // independent agent, one level higher for an add-on.
    std::filesystem::path installationRoot(const std::string& programPath) const;

    bool m_daemon = false;
    bool m_verbose = false;
    boost::logic::tribool m_modular_input = boost::logic::indeterminate;
    bool m_independent_agent = false;
    bool m_validate = false;
    bool m_iflist = false;
    bool m_restoreif = false;
    bool m_sslkeylist = false;
    bool m_addsslkey = false;
    bool m_deletesslkey = false;
    std::string m_key_name;
    std::string m_pem_file;
    std::string m_password;
    std::string m_config_dir;
    std::string m_bin_dir;
    std::vector<std::string> m_pcap_files;
    std::vector<std::string> m_pcap_dirs;
    bool m_repeat = false;
    bool m_systime = false;
    std::string m_after_ingest;
    bool m_activate_template = false;
    bool m_deactivate_template = false;
    std::string m_template_name;
    std::string m_bits_per_second;
    std::vector<ferrowind::capture::StreamServerConfig> m_stream_servers;
    std::map<std::string, std::string> m_config_overrides;
    std::string m_program_path;  // absolute, normal path of the executable

private:
    int finishParsing(int argc);
};
