#include <ferrowind/VocabularyManager.hpp>

#include <ferrowind/ConfigFileUpdater.hpp>
#include <ferrowind/ConfigManager.hpp>

#include "XmlText.hpp"

#include <dozi/algorithm.hpp>

#include <boost/filesystem.hpp>

#include <log4cplus/loggingmacros.h>

#include <ostream>

namespace fs = boost::filesystem;

namespace ferrowind {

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

        auto config = std::make_shared<VocabularyConfig>();
        config->setConfigFile(file);
        config->resetDataDirectory();
        // Only the user's files may be of an older layout; shipped ones are current.
        if (user_dir) ConfigFileUpdater::checkAndUpgrade(file, ConfigManager::ROOT_ELEMENT_NAME);
        config->openConfigFile();

        // The first file with an id stays registered, but the terms of a
        // later one still fill the gaps of the global vocabulary.
        m_vocabularies.emplace(config->getId(), config);
        config->bind(m_vocabulary);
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
