#include <marrowfin/MainConfig.hpp>

#include <ferrowind/AtomicFile.hpp>
#include <ferrowind/ConfigManager.hpp>

#include <marrowfin/ConfigAssembly.hpp>
#include <marrowfin/ProgramPath.hpp>

#include <unistd.h>
#include <marrowfin/Scheme.hpp>

#include <ferrowind/Version.hpp>

#include <boost/lexical_cast.hpp>

#include <sys/stat.h>
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <sstream>

namespace fs = std::filesystem;
using ferrowind::capture::ConfigAssembly;

namespace {

constexpr const char* PROGRAM_NAME = "marrowfin";
constexpr const char* CONF_FILE_NAME = "marrowfin.conf";
constexpr const char* OBSOLETE_FILE_NAME = "marrowfin.xml";
constexpr const char* TEMPLATES_DIRECTORY = "configs";
constexpr const char* TEMPLATE_KEY = "configTemplateName";
constexpr std::int64_t MAX_BITS_PER_SECOND = 10737418240LL;  // 10 Gbps

constexpr const char* USAGE_LINES[] = {
    "Usage:",
    "  marrowfin [-r FILE1]... [--pcapdir DIR1]... [pcap_options] [options] [output_option]",
    "      Process live or saved network traffic and forward the resulting events.",
    "",
    "  marrowfin COMMAND",
    "      Run command and exit.",
    "",
    "options:",
    "  -D                           Run as daemon (or Windows service).",
    "  -v                           Verbose.  (See also marrowfinlog.conf.)",
    "  --PARAM VALUE                Same as setting PARAM = VALUE in marrowfin.conf or inputs.conf.",
    "                               Only applies to non-nested params.",
    "                               Examples:",
    "                                 --index my_index",
    "                                 --processingThreads 6",
    "                               But not:",
    "                                 --marrowfincapture.2.repeat false",
    "  -r FILE                      Read network traffic from a pcap file.",
    "  --pcapdir DIR                Read network traffic from pcap files in a directory.",
    "",
    "Relative files or directories are relative to cwd.",
    "If no pcap files or directories are specified, live network traffic is captured.",
    "",
    "pcap_options:",
    "  -b BITS_PER_SECOND           Restricts bit rate (approximately).  Applies to all pcap files.",
    "                               Default and 0: 104857600 (about 100 Mbps; 10485760 with --repeat)",
    "  --systime                    Use system time instead of times from pcap file.  Applies to all pcap "
    "files.",
    "  --repeat                     Repeat pcap files forever.  Applies to and only to all files specified "
    "with -r.",
    "  --afteringest ACTION         Action to take after ingesting a pcap file from a directory.",
    "                               Applies to and only to all directories specified with --pcapdir.",
    "                               Default: --afteringest move",
    "",
    "actions (for --afteringest):",
    "  delete                       Delete the file.",
    "  move [SUBDIR]                Move the file to a subdirectory.  [default: finished_pcaps]",
    "                               Directory will be created if necessary.",
    "  ignore                       Leave the file but mark it as already processed.",
    "  repeat                       Continue to re-ingest all pcap files in rotation.",
    "  stop                         Leave the file.  After processing each directory once, stop monitoring.",
    "",
    "output_options:",
    "  --modinput                   Run as a modular input.  Output to stdout.  (Also, input from stdin.)",
    "  -s SERVER                    Send output to another instance of marrowfin.  (SERVER = "
    "[https://]HOST[:PORT])",
    "",
    ("The output behavior is determined by both the directory structure containing marrowfin and "
     "output_option "
     "(if specified)."),
    "Rules in priority order:",
    "1) If directory looks like an independent agent, output is sent via HTTP to tarvik.",
    "2) If output_option = --modinput, marrowfin runs as a modular input.",
    "3) If directory looks like a TA and there are no command line arguments, marrowfin runs as a modular "
    "input.",
    "4) If output_option = -s SERVER, output is sent to SERVER.",
    "5) Otherwise, output is sent to localhost:8889.",
    "",
    "commands:",
    "  -h, --help                   Show this message and exit.",
    "  --version                    Show version and build and exit.",
    "  --scheme                     Show modular input scheme and exit.",
    "  --validate-arguments         Validate modular input XML config and exit.",
    "  --iflist                     List network interfaces and exit.",
    "  --sslkeylist                 List SSL keys.",
    "  --addsslkey KEY_NAME PEM_FILE [PASSWORD]",
    "                               Add specified SSL key.",
    "  --deletesslkey KEY_NAME      Delete specified SSL key.",
    "  -c [TEMPLATE_NAME]           Activate specified product template.",
    "  -c                           Deactivate any active product template.",
    "  --listtemplates              List installed product templates.",
    "",
    "See https://docs.marrowfin.example/command-line for more information.",
};

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

fs::path absoluteNormal(const std::string& path) { return fs::absolute(fs::path(path)).lexically_normal(); }

fs::path programDirectory(const std::string& programPath) {
    return absoluteNormal(programPath).parent_path();
}

// Path output quoted the way boost::filesystem writes paths: in double quotes,
// with '"' and '&' escaped by a preceding '&'.
std::string quotedName(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"' || c == '&') out += '&';
        out += c;
    }
    return out + "\"";
}

bool isNonEmptyDirectory(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec) && !fs::is_empty(path, ec) && !ec;
}

void renameToBackup(const std::string& file) { fs::rename(file, file + ".bak"); }

// Replaces the template setting of one line by `replacement`; false when the
// line has none. Blanks around "=" stay within the line.
bool replaceTemplateSetting(std::string& line, const std::string& replacement) {
    const std::string key = TEMPLATE_KEY;
    for (std::size_t pos = line.find(key); pos != std::string::npos; pos = line.find(key, pos + 1)) {
        std::size_t next = pos + key.size();
        while (next < line.size() && (line[next] == ' ' || line[next] == '\t')) ++next;
        if (next < line.size() && line[next] == '=') {
            line = line.substr(0, pos) + replacement;
            return true;
        }
    }
    return false;
}

}  // namespace

MainConfig& MainConfig::getInstance() {
    static MainConfig instance;
    return instance;
}

bool MainConfig::detectIndependentAgent(const std::string& programPath) {
    m_program_path = absoluteNormal(programPath).string();
    const fs::path defaultDir = programDirectory(programPath).parent_path() / "default";
    std::error_code ec;
    if (fs::is_regular_file(defaultDir / CONF_FILE_NAME, ec)) {
        m_independent_agent = true;
        m_config_dir = defaultDir.string();
    }
    return m_independent_agent;
}

long MainConfig::getDefaultConfFileOwner(const std::string& programPath) {
    const fs::path script = programDirectory(programPath).parent_path() / "scripts" / "set_permissions.sh";
    struct stat info {};
    if (::stat(script.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
    return static_cast<long>(info.st_uid);
}

void MainConfig::argument_error() {
    for (const char* line : USAGE_LINES) std::cerr << line << '\n';
    std::cerr << std::endl;
}

int MainConfig::addPcapFile(const char* path) {
    std::error_code ec;
    const fs::path file = absoluteNormal(path);
    if (!fs::is_regular_file(file, ec)) return -1;
    m_pcap_files.push_back(file.string());
    return 0;
}

int MainConfig::parseArgs(int argc, char** argv) {
    if (m_program_path.empty())
        m_program_path = absoluteNormal(ferrowind::capture::readProgramPath()).string();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasNext = i + 1 < argc;
        if (arg.empty() || arg[0] != '-') {
            if (addPcapFile(argv[i]) != 0) {
                argument_error();
                return -2;
            }
        } else if ((arg.size() >= 2 && arg[1] == 'h') || startsWith(arg, "--help")) {
            argument_error();
            return -1;
        } else if (arg.size() >= 2 && arg[1] == 'D') {
            m_daemon = true;
        } else if (arg == "-r") {
            if (!hasNext) {
                argument_error();
                return -2;
            }
            const char* file = argv[++i];
            if (addPcapFile(file) != 0) {
                std::error_code ec;
                if (fs::is_directory(file, ec))
                    std::cerr << "error: " << file
                              << " is a directory; read the pcap files in it with --pcapdir " << file
                              << std::endl;
                else
                    std::cerr << "error: pcap file not found: " << file << std::endl;
                return -2;
            }
        } else if (startsWith(arg, "--pcapdir")) {
            if (!hasNext) {
                std::cerr << "usage: " << PROGRAM_NAME << " --pcapdir <directory>" << std::endl;
                return -7;
            }
            const std::string dir = argv[++i];
            std::error_code ec;
            if (!fs::is_directory(dir, ec)) {
                std::cerr << "error: pcap directory not found: " << dir << std::endl;
                return -2;
            }
            fs::path normal = absoluteNormal(dir);
            if (normal.filename().empty()) normal = normal.parent_path();  // "dir/" names dir
            m_pcap_dirs.push_back(normal.string());
        } else if (startsWith(arg, "--afteringest")) {
            const std::string action = hasNext ? argv[++i] : "";
            if (action == "delete" || action == "ignore" || action == "repeat" || action == "stop") {
                m_after_ingest = action;
            } else if (action == "move") {
                m_after_ingest = action;
                if (i + 1 < argc && argv[i + 1][0] != '-') m_after_ingest += std::string(" ") + argv[++i];
            } else {
                std::cerr << "usage: " << PROGRAM_NAME
                          << " --afteringest (delete|move [<subdir>]|ignore|repeat|stop)" << std::endl;
                return -15;
            }
        } else if (arg == "-c") {
            if (hasNext) {
                m_template_name = argv[++i];
                m_activate_template = true;
                m_deactivate_template = false;
            } else {
                m_template_name.clear();
                m_deactivate_template = true;
                m_activate_template = false;
            }
        } else if (arg == "-s") {
            if (!hasNext) {
                argument_error();
                return -2;
            }
            ferrowind::capture::StreamServerConfig server;
            if (!server.parse(argv[++i])) {
                std::cerr << "error: server parameter must be host[:port] or https://host[:port]"
                          << std::endl;
                return -2;
            }
            m_stream_servers.push_back(server);
        } else if (arg == "-b") {
            if (!hasNext) {
                argument_error();
                return -2;
            }
            const std::string text = argv[++i];
            std::int64_t bits = -1;
            if (!boost::conversion::try_lexical_convert(text, bits) || bits < 0 ||
                bits > MAX_BITS_PER_SECOND) {
                std::cerr
                    << "error: bits per second parameter must be a positive number and less than 10 Gbps"
                    << std::endl;
                return -2;
            }
            m_bits_per_second = text;
        } else if (startsWith(arg, "--listtemplates")) {
            return listProductTemplates(m_program_path);
        } else if (startsWith(arg, "--version") || startsWith(arg, "-version")) {
            std::cout << PROGRAM_NAME << " version " << ferrowind::MARROWFIN_VERSION << " build "
                      << ferrowind::MARROWFIN_BUILD << std::endl;
            return 1;
        } else if (startsWith(arg, "--scheme")) {
            std::cout << ferrowind::capture::MODULAR_INPUT_SCHEME << std::endl;
            return 1;
        } else if (startsWith(arg, "--validate-arguments")) {
            m_validate = true;
            m_modular_input = true;
        } else if (startsWith(arg, "--modinput")) {
            m_modular_input = true;
        } else if (arg == "-v") {
            m_verbose = true;
        } else if (startsWith(arg, "--repeat")) {
            m_repeat = true;
        } else if (startsWith(arg, "--systime")) {
            m_systime = true;
        } else if (startsWith(arg, "--iflist")) {
            m_iflist = true;
        } else if (startsWith(arg, "--restoreif")) {
            m_restoreif = true;
        } else if (startsWith(arg, "--sslkeylist")) {
            m_sslkeylist = true;
        } else if (startsWith(arg, "--addsslkey")) {
            if (i + 2 >= argc) {
                std::cerr << "usage: " << PROGRAM_NAME << " --addsslkey <key_name> <pem_file> [<password>]"
                          << std::endl;
                return -4;
            }
            m_addsslkey = true;
            m_key_name = argv[++i];
            m_pem_file = absoluteNormal(argv[++i]).string();
            std::error_code ec;
            if (!fs::is_regular_file(m_pem_file, ec)) {
                std::cerr << "error: pem_file not found: " << m_pem_file << std::endl;
                return -6;
            }
            if (i + 1 < argc) m_password = argv[++i];
        } else if (startsWith(arg, "--deletesslkey")) {
            if (!hasNext) {
                std::cerr << "usage: " << PROGRAM_NAME << " --deletesslkey <key_name>" << std::endl;
                return -7;
            }
            m_deletesslkey = true;
            m_key_name = argv[++i];
        } else if (startsWith(arg, "--")) {
            if (arg == "--") {
                std::cerr << "-- is not a valid argument" << std::endl;
                return -12;
            }
            if (!hasNext) {
                std::cerr << arg << " must be followed by a value" << std::endl;
                return -13;
            }
            m_config_overrides[arg.substr(2)] = argv[++i];
        } else {
            argument_error();
            return -2;
        }
    }
    return finishParsing(argc);
}

int MainConfig::finishParsing(int argc) {
    if (m_independent_agent) {
        m_modular_input = false;
    } else {
        std::string obsolete;
        if (find_deprecated_config_file_for_TA(obsolete, m_program_path.c_str()) &&
            !update_deprecated_config_files(obsolete))
            return -9;
        std::string dir;
        if (!find_config_dir_for_TA(dir, m_program_path.c_str())) {
            std::cerr << "error: unable to find default configuration directory" << std::endl;
            return -3;
        }
        m_config_dir = dir;
        if (boost::logic::indeterminate(m_modular_input)) m_modular_input = (argc == 1);
    }
    m_bin_dir = programDirectory(m_program_path).string();
    return 0;
}

bool MainConfig::find_config_dir_for_TA(std::string& dir, const char* programPath) {
    const fs::path candidate = (programDirectory(programPath) / ".." / ".." / "default").lexically_normal();
    std::error_code ec;
    if (!fs::exists(candidate / CONF_FILE_NAME, ec)) return false;
    dir = candidate.string() + "/";
    return true;
}

bool MainConfig::find_deprecated_config_file_for_TA(std::string& file, const char* programPath) {
    const fs::path bin = programDirectory(programPath);
    for (const char* dir : {"local", "default"}) {
        const fs::path candidate = (bin / ".." / ".." / dir / OBSOLETE_FILE_NAME).lexically_normal();
        std::error_code ec;
        if (fs::exists(candidate, ec)) {
            file = candidate.string();
            return true;
        }
    }
    return false;
}

bool MainConfig::update_deprecated_config_files(const std::string& file) {
    const std::string localXml = ferrowind::ConfigManager::getLocalConfigFile(file);
    const std::string defaultXml = ferrowind::ConfigManager::getDefaultConfigFile(file);
    const std::string localConf = fs::path(localXml).replace_extension(".conf").string();
    const std::string defaultConf = fs::path(defaultXml).replace_extension(".conf").string();
    std::error_code ec;
    if (!fs::exists(defaultConf, ec)) {
        std::cerr << FATAL_PREFIX << "Found " << file << ", but " << defaultConf << " is missing."
                  << std::endl;
        return false;
    }
    try {
        if (fs::exists(localXml, ec)) {
            if (fs::exists(localConf, ec)) {
                std::cerr << WARN_PREFIX << "Both " << localXml << " and " << localConf << " exist."
                          << std::endl;
                renameToBackup(localXml);
                std::cerr << WARN_PREFIX << "Obsolete file " << localXml << " renamed to " << localXml
                          << ".bak" << std::endl;
                std::cerr << WARN_PREFIX << "Please add anything you need from " << localXml << ".bak to "
                          << localConf << std::endl;
            } else {
                ConfigAssembly::convertXmlFileToConfFile(localXml, localConf);
                std::cerr << INFO_PREFIX << "Obsolete file " << localXml << " converted to " << localConf
                          << std::endl;
                renameToBackup(localXml);
                std::cerr << INFO_PREFIX << "A backup was saved at " << localXml << ".bak" << std::endl;
            }
        }
        if (fs::exists(defaultXml, ec)) {
            renameToBackup(defaultXml);
            std::cerr << INFO_PREFIX << "Obsolete file " << defaultXml << " renamed to " << defaultXml
                      << ".bak" << std::endl;
        }
    } catch (const std::exception& e) {
        std::cerr << FATAL_PREFIX << e.what() << std::endl;
        return false;
    }
    return true;
}

fs::path MainConfig::installationRoot(const std::string& programPath) const {
    const fs::path root = programDirectory(programPath).parent_path();
    return m_independent_agent ? root : root.parent_path();
}

int MainConfig::listProductTemplates(const std::string& programPath) const {
    const fs::path templates = installationRoot(programPath) / TEMPLATES_DIRECTORY;
    std::vector<std::string> names;
    std::error_code ec;
    if (fs::is_directory(templates, ec)) {
        for (const auto& entry : fs::directory_iterator(templates, ec)) {
            if (isNonEmptyDirectory(entry.path())) names.push_back(entry.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) std::cout << quotedName(name) << '\n';
    if (names.empty()) std::cout << "There are no Configuration Templates installed." << '\n';
    std::cout.flush();
    return 1;
}

bool MainConfig::isSafeTemplateName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return c == '/' || byte < 0x20 || byte == 0x7f;
    });
}

bool MainConfig::updateProductTemplateConfiguration(const std::string& programPath,
                                                    const std::string& name) const {
    const fs::path root = installationRoot(programPath);
    const fs::path templates = root / TEMPLATES_DIRECTORY;
    if (!name.empty() && !isSafeTemplateName(name)) {
        std::cerr << "Invalid Configuration Template name. A template is named by one directory in "
                  << templates.string()
                  << "; the name may not contain \"/\" or line breaks, and may not be \".\" or \"..\"."
                  << std::endl;
        return false;
    }
    const fs::path templatePath = name.empty() ? templates : templates / name;
    fs::path localConf = root / "local" / CONF_FILE_NAME;
    if (!name.empty() && !isNonEmptyDirectory(templatePath)) {
        std::cerr << "Configuration Template directory " << templatePath.string()
                  << " does not exist. Please install Configuration Template and then try to activate."
                  << std::endl;
        return false;
    }
    if (!updateConfigurationFile(localConf, name)) return false;
    std::cerr << "Configuration Template located at " << templatePath.string()
              << (name.empty() ? " de-activated." : " activated.") << " Restart "
              << (m_independent_agent ? "marrowfin " : "tarvik ") << "for the template change to take effect."
              << std::endl;
    return true;
}

bool MainConfig::updateConfigurationFile(fs::path& file, const std::string& name) {
    const std::string newLine = name.empty() ? std::string() : std::string(TEMPLATE_KEY) + " = " + name;
    std::string text;
    bool readable = false;
    try {
        std::ifstream in(file);
        if (in) {
            std::ostringstream content;
            content << in.rdbuf();
            if (in.bad()) throw std::ios_base::failure("read failed");
            text = content.str();
            readable = true;
        }
    } catch (const std::exception&) {
        std::cerr << " Failed to update Configuration Template. Reading configuration file ( "
                  << file.string() << " ) failed." << std::endl;
        return false;
    }

    std::string updated;
    if (readable) {
        // Every template line takes the new setting; a line that held only
        // the setting goes away on deactivation. The file does not grow with
        // repeated activations.
        std::istringstream lines(text);
        std::string line;
        bool replaced = false;
        while (std::getline(lines, line)) {
            if (replaceTemplateSetting(line, newLine)) {
                replaced = true;
                if (name.empty() && line.find_first_not_of(" \t\r") == std::string::npos) continue;
            }
            updated += line + '\n';
        }
        if (!name.empty() && !replaced) updated += newLine + '\n';
    } else if (name.empty()) {
        return true;  // nothing to deactivate
    } else {
        updated = "[marrowfin]\n" + newLine + '\n';
    }

    // Written whole through a temporary file and a rename.
    std::error_code ec;
    if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
    if (!ferrowind::replaceFileAtomically(file.string(), updated, ec)) {
        if (ec == std::errc::permission_denied || ec == std::errc::read_only_file_system) {
            std::cerr << "Failed to update Configuration Template. Unable to open file " << file.string()
                      << " for writing. Please make sure that you have write privilege." << std::endl;
            return false;
        }
        std::cerr << " Failed to update Configuration Template. Updating configuration file ( "
                  << file.string() << " ) failed." << std::endl;
        return false;
    }
    return true;
}
