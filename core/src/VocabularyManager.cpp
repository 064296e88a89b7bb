#include <ferrowind/VocabularyManager.hpp>

#include <ferrowind/ConfigFileUpdater.hpp>
#include <ferrowind/ConfigManager.hpp>

#include "XmlText.hpp"

#include <dozi/algorithm.hpp>

#include <boost/filesystem.hpp>

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <log4cplus/loggingmacros.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ostream>
#include <system_error>
#include <thread>
#include <vector>

namespace fs = boost::filesystem;

namespace ferrowind {

namespace {
// Threads that parse the shipped vocabulary files, the calling one included.
constexpr std::size_t PARSING_THREADS = 3;

// What the XML parser reports while a file is parsed on a helper thread,
// passed on in file order afterwards.
thread_local std::string* t_parser_messages = nullptr;

void keepParserMessage(void*, const char* format, ...) {
    if (t_parser_messages == nullptr) return;
    char text[1024];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (length > 0) t_parser_messages->append(text, std::min<std::size_t>(length, sizeof text - 1));
}
}  // namespace

const std::string VocabularyManager::VOCABULARIES_PERMISSION_TYPE = "Vocabularies";
const std::string VocabularyManager::VOCABULARIES_DIRECTORY_NAME = "vocabularies";
const std::string VocabularyManager::VOCABULARY_PATH_ELEMENT_NAME = "VocabularyPath";

VocabularyManager::VocabularyManager()
    : m_vocabularies(10), m_logger(log4cplus::Logger::getInstance("stream.VocabularyManager")) {}

VocabularyManager::~VocabularyManager() = default;

void VocabularyManager::signalUpdated() const {
    std::lock_guard<std::mutex> lock(m_signal_mutex);
    m_updated();
}

void VocabularyManager::loadVocabularies(const std::string& global_dir, const std::string& user_dir) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_user_vocabulary_path.empty()) return;
        m_user_vocabulary_path = user_dir;
        m_global_vocabulary_path = global_dir;

        loadVocabulariesInDir(global_dir, false);
        LOG4CPLUS_INFO(m_logger, "Loaded global Vocabularies in : " << global_dir);

        boost::system::error_code ec;
        if (fs::is_directory(fs::path(user_dir), ec)) {
            loadVocabulariesInDir(user_dir, true);
            LOG4CPLUS_INFO(m_logger, "Loaded user defined Vocabularies in : " << user_dir);
        }
    }
    signalUpdated();
}

void VocabularyManager::loadVocabulariesInDir(const std::string& dir, bool user_dir) {
    if (!user_dir && !fs::is_directory(fs::path(dir))) throw VocabularyPathIsNotaDirectoryException(dir);

    std::vector<std::string> files;
    for (fs::directory_iterator it(dir), end; it != end; ++it) {
        const fs::path& path = it->path();
        const std::string name = path.filename().string();
        const std::string file = path.string();
        if (!fs::is_regular_file(path) || name.empty() || name[0] == '.') continue;
        if (file.size() < ConfigManager::XML_FILE_EXTENSION.size() ||
            file.compare(file.size() - ConfigManager::XML_FILE_EXTENSION.size(),
                         ConfigManager::XML_FILE_EXTENSION.size(), ConfigManager::XML_FILE_EXTENSION) != 0) {
            continue;
        }
        files.push_back(file);
    }
    std::vector<std::shared_ptr<VocabularyConfig>> configs(files.size());
    auto make = [&configs, &files](std::size_t i) {
        auto config = std::make_shared<VocabularyConfig>();
        config->setConfigFile(files[i]);
        config->resetDataDirectory();
        configs[i] = std::move(config);
    };

    // The shipped files are parsed side by side (parsing is most of a start's
    // reading of its configuration); they are still registered and bound one
    // by one in directory order, and the first that fails stops the loading
    // there, as when each was read in turn.
    std::vector<std::string> messages(configs.size());
    if (!user_dir && configs.size() > 1) {
        xmlInitParser();  // once, before the threads: it is not thread-safe
        std::atomic<std::size_t> next{0};
        // The parser's error handler belongs to the thread that sets it.
        auto parse = [&] {
            const xmlGenericErrorFunc handler = xmlGenericError;
            void* const context = xmlGenericErrorContext;
            xmlSetGenericErrorFunc(nullptr, keepParserMessage);
            for (std::size_t i; (i = next.fetch_add(1)) < configs.size();) {
                t_parser_messages = &messages[i];
                try {
                    make(i);
                    configs[i]->openConfigFile();
                } catch (...) {
                    // Read again below, in its turn: its error is thrown there.
                }
                t_parser_messages = nullptr;
            }
            xmlSetGenericErrorFunc(context, handler);
        };
        std::vector<std::thread> helpers;
        try {
            for (std::size_t n = std::min<std::size_t>(PARSING_THREADS, configs.size()) - 1; n > 0; --n)
                helpers.emplace_back(parse);
        } catch (const std::system_error&) {
            // Without a thread this one parses them all.
        }
        parse();
        for (std::thread& helper : helpers) helper.join();
    }

    for (std::size_t i = 0; i < configs.size(); ++i) {
        if (!configs[i]) make(i);
        VocabularyConfig& config = *configs[i];
        if (config.isOpen() && !messages[i].empty())
            xmlGenericError(xmlGenericErrorContext, "%s", messages[i].c_str());
        // Only the user's files may be of an older layout; shipped ones are current.
        if (user_dir) ConfigFileUpdater::checkAndUpgrade(files[i], ConfigManager::ROOT_ELEMENT_NAME);
        config.openConfigFile();  // nothing to do when parsed above

        // The first file with an id stays registered, but the terms of a
        // later one still fill the gaps of the global vocabulary.
        m_vocabularies.emplace(config.getId(), configs[i]);
        config.bind(m_vocabulary);
    }
}

VocabularyManager::VocabularyPtr VocabularyManager::getVocabulary() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::make_shared<Vocabulary>(m_vocabulary);
}

void VocabularyManager::addVocabulary(const std::string& id, const std::string& name,
                                      const std::string& comment) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_user_vocabulary_path.empty()) throw VocabularyManagerNotInitializedException();
        if (m_vocabularies.count(id) != 0) throw DuplicateVocabularyException(id);
        fs::create_directories(fs::path(m_user_vocabulary_path));

        auto config = std::make_shared<VocabularyConfig>();
        config->setId(id);
        config->setName(name);
        config->setComment(comment);
        config->setConfigFile(config->createFilename(m_user_vocabulary_path));
        config->resetDataDirectory();
        config->createConfigFile();
        m_vocabularies.emplace(id, config);
        config->bind(m_vocabulary);
    }
    LOG4CPLUS_DEBUG(m_logger, "Added new Vocabulary: " << id);
    signalUpdated();
}

void VocabularyManager::addVocabulary(const std::string& id, const char* content, std::size_t length) {
    xmlNode* config =
        ConfigManager::createResourceConfig(VocabularyConfig::VOCABULARY_ELEMENT_NAME, content, length);
    std::string name;
    std::string comment;
    ConfigManager::getConfigOption(ConfigManager::NAME_ELEMENT_NAME, name, config);
    ConfigManager::getConfigOption(ConfigManager::COMMENT_ELEMENT_NAME, comment, config);
    xmlFreeNodeList(config);
    addVocabulary(id, name, comment);
}

void VocabularyManager::removeVocabulary(const std::string& id) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_user_vocabulary_path.empty()) throw VocabularyManagerNotInitializedException();
        const auto found = m_vocabularies.find(id);
        if (found == m_vocabularies.end()) throw VocabularyNotFoundException(id);
        if (found->second->getLocked()) throw VocabularyConfig::VocabularyIsLockedException(id);
        found->second->removeConfigFile();
        m_vocabularies.erase(found);
    }
    LOG4CPLUS_DEBUG(m_logger, "Removed Vocabulary: " << id);
    signalUpdated();
}

void VocabularyManager::writeConfigXML(std::ostream& out) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    ConfigManager::writeBeginFwConfigXML(out);
    out << '<' << VOCABULARY_PATH_ELEMENT_NAME << '>' << dozi::algorithm::xml_encode(m_user_vocabulary_path)
        << "</" << VOCABULARY_PATH_ELEMENT_NAME << ">\n";
    for (const auto& entry : m_vocabularies) {
        entry.second->writeVocabularyConfigXml(out);
        out << '\n';
    }
    ConfigManager::writeEndFwConfigXML(out);
}

bool VocabularyManager::writeConfigXML(std::ostream& out, const std::string& id) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_vocabularies.find(id);
    if (found == m_vocabularies.end()) return false;
    ConfigManager::writeConfigXMLHeader(out);
    found->second->writeConfigXML(out);
    return true;
}

void VocabularyManager::writeTermConfigXML(std::ostream& out) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    ConfigManager::writeBeginFwConfigXML(out);
    VocabularyConfig::writeConfig(out, m_vocabulary);
    ConfigManager::writeEndFwConfigXML(out);
}

bool VocabularyManager::writeTermConfigXML(std::ostream& out, const std::string& term_id) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const Vocabulary::TermRef ref = m_vocabulary.findTerm(term_id);
    if (ref == Vocabulary::UNDEFINED_TERM_REF) return false;
    ConfigManager::writeBeginFwConfigXML(out);
    VocabularyConfig::writeTermConfigXML(out, m_vocabulary.getTerm(ref));
    ConfigManager::writeEndFwConfigXML(out);
    return true;
}

}  // namespace ferrowind
