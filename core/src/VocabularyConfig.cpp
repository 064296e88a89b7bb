#include <ferrowind/VocabularyConfig.hpp>

#include "XmlText.hpp"

#include <dozi/algorithm.hpp>

#include <boost/filesystem/path.hpp>

#include <log4cplus/loggingmacros.h>

#include <limits>
#include <ostream>

namespace ferrowind {

const std::string VocabularyConfig::DEFAULT_CONFIG_FILE = "vocabulary.xml";
const std::string VocabularyConfig::VOCABULARY_ELEMENT_NAME = "Vocabulary";
const std::string VocabularyConfig::VOCABULARY_CONFIG_ELEMENT_NAME = "VocabularyConfig";
const std::string VocabularyConfig::LOCKED_ELEMENT_NAME = "Locked";
const std::string VocabularyConfig::TERM_ELEMENT_NAME = "Term";
const std::string VocabularyConfig::TYPE_ELEMENT_NAME = "Type";
const std::string VocabularyConfig::SIZE_ATTRIBUTE_NAME = "size";
const std::string VocabularyConfig::FORMAT_ATTRIBUTE_NAME = "format";

namespace {

const xmlChar* xstr(const std::string& s) { return reinterpret_cast<const xmlChar*>(s.c_str()); }

const std::string LOCKED_TEXT = "true";

// Leading decimal digits; no digits give 0, a number too large saturates.
std::uint64_t leadingDigits(const std::string& text) {
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            return std::numeric_limits<std::uint64_t>::max();
        }
        value = value * 10 + digit;
    }
    return value;
}

// Appends a "Type" element for the term; false when libxml2 fails.
bool addTypeElement(xmlNode* term_node, const Vocabulary::Term& term) {
    xmlNode* type = xmlNewTextChild(term_node, nullptr, xstr(VocabularyConfig::TYPE_ELEMENT_NAME),
                                    xstr(Vocabulary::getDataTypeAsString(term.type)));
    if (type == nullptr) return false;
    if (term.size != 0 || term.type == Vocabulary::TYPE_CHAR) {
        const std::uint64_t size = term.size == 0 ? 1 : term.size;
        if (xmlSetProp(type, xstr(VocabularyConfig::SIZE_ATTRIBUTE_NAME), xstr(std::to_string(size))) ==
            nullptr) {
            return false;
        }
    }
    if (!term.format.empty() &&
        xmlSetProp(type, xstr(VocabularyConfig::FORMAT_ATTRIBUTE_NAME), xstr(term.format)) == nullptr) {
        return false;
    }
    return true;
}

}  // namespace

VocabularyConfig::VocabularyConfig() : ConfigManager(DEFAULT_CONFIG_FILE) {
    setLogger(log4cplus::Logger::getInstance("stream.VocabularyConfig"));
}

VocabularyConfig::~VocabularyConfig() = default;

// ---------------------------------------------------------------- reading

void VocabularyConfig::parseTermConfig(Vocabulary::Term& term, xmlNode* node) {
    xmlNode* type_node = findConfigNodeByName(TYPE_ELEMENT_NAME, node);
    term.size = 0;
    if (type_node == nullptr) {
        term.type = Vocabulary::TYPE_NULL;
    } else {
        const std::string type_text = getContent(type_node);
        if (type_text.empty()) throw EmptyTypeException(term.id);
        term.type = Vocabulary::parseDataType(type_text);
        if (term.type == Vocabulary::TYPE_CHAR) {
            const std::string size_text = getAttribute(SIZE_ATTRIBUTE_NAME.c_str(), type_node);
            term.size = size_text.empty() ? 1 : leadingDigits(size_text);
            if (term.size == 0) term.size = 1;
        }
        if (xmlHasProp(type_node, xstr(FORMAT_ATTRIBUTE_NAME)) != nullptr) {
            term.format = getAttribute(FORMAT_ATTRIBUTE_NAME.c_str(), type_node);
        }
    }
    if (xmlNode* comment = findConfigNodeByName(COMMENT_ELEMENT_NAME, node))
        term.comment = getContent(comment);
}

void VocabularyConfig::parseConfig(Vocabulary& vocabulary, xmlNode* node, bool update) {
    for (node = findConfigNodeByName(TERM_ELEMENT_NAME, node); node != nullptr;
         node = findConfigNodeByName(TERM_ELEMENT_NAME, node->next)) {
        std::string id;
        if (!getNodeId(node, id)) throw Vocabulary::EmptyTermIdException();
        Vocabulary::Term term(id);
        parseTermConfig(term, node->children);
        if (vocabulary.findTerm(id) == Vocabulary::UNDEFINED_TERM_REF) {
            vocabulary.addTerm(term);
        } else if (update) {
            vocabulary.updateTerm(term);
        }
    }
}

void VocabularyConfig::openConfigFile() {
    if (isOpen()) return;
    ConfigManager::openConfigFile();
    try {
        xmlNode* vocabulary_node = findConfigNodeByName(VOCABULARY_ELEMENT_NAME, m_config_node->children);
        if (vocabulary_node == nullptr) throw MissingVocabularyException(m_config_file);
        std::string id;
        if (!getNodeId(vocabulary_node, id)) throw EmptyVocabularyIdException(m_config_file);
        m_id = id;
        getConfigOption(NAME_ELEMENT_NAME, m_name, vocabulary_node->children);
        getConfigOption(COMMENT_ELEMENT_NAME, m_comment, vocabulary_node->children);
        std::string locked;
        getConfigOption(LOCKED_ELEMENT_NAME, locked, vocabulary_node->children);
        m_locked = locked == LOCKED_TEXT;

        for (xmlNode* node = findConfigNodeByName(TERM_ELEMENT_NAME, vocabulary_node->children);
             node != nullptr; node = findConfigNodeByName(TERM_ELEMENT_NAME, node->next)) {
            std::string term_id;
            if (!getNodeId(node, term_id)) throw Vocabulary::EmptyTermIdException();
            Vocabulary::Term term(term_id);
            parseTermConfig(term, node->children);
            m_vocabulary.addTerm(term);
            m_term_added(term);
            LOG4CPLUS_DEBUG(m_logger, "Added Vocabulary Term: " << term_id);
        }
        m_vocabulary_node = vocabulary_node;
    } catch (...) {
        // A file that fails to load is not open: it may be opened again.
        closeConfigFile();
        m_vocabulary = Vocabulary();
        throw;
    }
    LOG4CPLUS_INFO(m_logger, "Loaded Vocabulary configuration file: " << m_config_file);
}

// ---------------------------------------------------------------- writing the document

void VocabularyConfig::createConfigFile() {
    if (isOpen()) return;
    ConfigManager::createConfigFile();
    LOG4CPLUS_INFO(m_logger, "Initializing new Vocabulary configuration file: " << m_config_file);
    xmlNode* node = xmlNewChild(m_config_node, nullptr, xstr(VOCABULARY_ELEMENT_NAME), nullptr);
    if (node == nullptr || xmlSetProp(node, xstr(ID_ATTRIBUTE_NAME), xstr(m_id)) == nullptr ||
        (!m_name.empty() &&
         xmlNewTextChild(node, nullptr, xstr(NAME_ELEMENT_NAME), xstr(m_name)) == nullptr) ||
        (!m_comment.empty() &&
         xmlNewTextChild(node, nullptr, xstr(COMMENT_ELEMENT_NAME), xstr(m_comment)) == nullptr) ||
        (m_locked &&
         xmlNewTextChild(node, nullptr, xstr(LOCKED_ELEMENT_NAME), xstr(LOCKED_TEXT)) == nullptr)) {
        throw InitializeConfigException(m_config_file);
    }
    m_vocabulary_node = node;
    saveConfigFile();
}

void VocabularyConfig::setId(const std::string& id) {
    m_id = id;
    if (!isOpen()) return;
    if (xmlSetProp(m_vocabulary_node, xstr(ID_ATTRIBUTE_NAME), xstr(id)) == nullptr) {
        throw UpdateVocabularyException(m_config_file);
    }
    saveConfigFile();
}

void VocabularyConfig::setName(const std::string& name) {
    m_name = name;
    if (!isOpen()) return;
    if (!updateConfigOption(NAME_ELEMENT_NAME, name, m_vocabulary_node))
        throw UpdateVocabularyException(m_config_file);
    saveConfigFile();
}

void VocabularyConfig::setComment(const std::string& comment) {
    m_comment = comment;
    if (!isOpen()) return;
    if (!updateConfigOption(COMMENT_ELEMENT_NAME, comment, m_vocabulary_node)) {
        throw UpdateVocabularyException(m_config_file);
    }
    saveConfigFile();
}

void VocabularyConfig::setLocked(bool locked) {
    m_locked = locked;
    if (!isOpen()) return;
    // Unlocking stores an empty value, which removes the element.
    if (!updateConfigOption(LOCKED_ELEMENT_NAME, locked ? LOCKED_TEXT : std::string(), m_vocabulary_node)) {
        throw UpdateVocabularyException(m_config_file);
    }
    saveConfigFile();
}

void VocabularyConfig::setConfig(xmlNode* config) {
    std::string value;
    getConfigOption(NAME_ELEMENT_NAME, value, config);
    if (value != m_name) setName(value);
    getConfigOption(COMMENT_ELEMENT_NAME, value, config);
    if (value != m_comment) setComment(value);
    getConfigOption(LOCKED_ELEMENT_NAME, value, config);
    const bool locked = value == LOCKED_TEXT;
    if (locked != m_locked) setLocked(locked);
}

// ---------------------------------------------------------------- term changes

void VocabularyConfig::checkChangeAllowed() const {
    if (!isOpen()) throw ConfigNotOpenException(m_config_file);
    if (m_locked) throw VocabularyIsLockedException(m_id);
}

void VocabularyConfig::addTerm(const Vocabulary::Term& term) {
    checkChangeAllowed();
    m_vocabulary.addTerm(term);
    m_term_added(term);

    xmlNode* node = xmlNewChild(m_vocabulary_node, nullptr, xstr(TERM_ELEMENT_NAME), nullptr);
    if (node == nullptr || xmlSetProp(node, xstr(ID_ATTRIBUTE_NAME), xstr(term.id)) == nullptr ||
        !addTypeElement(node, term) ||
        (!term.comment.empty() &&
         xmlNewTextChild(node, nullptr, xstr(COMMENT_ELEMENT_NAME), xstr(term.comment)) == nullptr)) {
        throw AddTermConfigException(term.id);
    }
    saveConfigFile();
    LOG4CPLUS_DEBUG(m_logger, "Added Vocabulary Term: " << term.id);
}

void VocabularyConfig::updateTerm(const Vocabulary::Term& term) {
    checkChangeAllowed();
    m_vocabulary.updateTerm(term);
    m_term_updated(term);

    xmlNode* node =
        findConfigNodeByAttr(TERM_ELEMENT_NAME, ID_ATTRIBUTE_NAME, term.id, m_vocabulary_node->children);
    if (node == nullptr) throw UpdateTermConfigException(term.id);
    if (xmlNode* type = findConfigNodeByName(TYPE_ELEMENT_NAME, node->children)) {
        if (term.size != 0) {
            if (xmlSetProp(type, xstr(SIZE_ATTRIBUTE_NAME), xstr(std::to_string(term.size))) == nullptr) {
                throw UpdateTermConfigException(term.id);
            }
        } else {
            xmlUnsetProp(type, xstr(SIZE_ATTRIBUTE_NAME));
        }
        if (!term.format.empty()) {
            if (xmlSetProp(type, xstr(FORMAT_ATTRIBUTE_NAME), xstr(term.format)) == nullptr) {
                throw UpdateTermConfigException(term.id);
            }
        } else {
            xmlUnsetProp(type, xstr(FORMAT_ATTRIBUTE_NAME));
        }
        xmlNodeSetContent(type, xstr(Vocabulary::getDataTypeAsString(term.type)));
    } else if (term.type != Vocabulary::TYPE_NULL && !addTypeElement(node, term)) {
        throw UpdateTermConfigException(term.id);
    }
    if (xmlNode* comment = findConfigNodeByName(COMMENT_ELEMENT_NAME, node->children)) {
        xmlNodeSetContent(comment, xstr(dozi::algorithm::xml_encode(term.comment)));
    } else if (!term.comment.empty() &&
               xmlNewTextChild(node, nullptr, xstr(COMMENT_ELEMENT_NAME), xstr(term.comment)) == nullptr) {
        throw UpdateTermConfigException(term.id);
    }
    saveConfigFile();
    LOG4CPLUS_DEBUG(m_logger, "Updated Vocabulary Term: " << term.id);
}

void VocabularyConfig::removeTerm(const std::string& term_id) {
    checkChangeAllowed();
    m_vocabulary.removeTerm(term_id);
    m_term_removed(term_id);

    xmlNode* node =
        findConfigNodeByAttr(TERM_ELEMENT_NAME, ID_ATTRIBUTE_NAME, term_id, m_vocabulary_node->children);
    if (node == nullptr) throw RemoveTermConfigException(term_id);
    xmlUnlinkNode(node);
    xmlFreeNode(node);
    saveConfigFile();
    LOG4CPLUS_DEBUG(m_logger, "Removed Vocabulary Term: " << term_id);
}

Vocabulary& VocabularyConfig::bind(Vocabulary& vocabulary) {
    m_term_added.connect([&vocabulary](const Vocabulary::Term& term) { vocabulary.addTerm(term); });
    m_term_updated.connect([&vocabulary](const Vocabulary::Term& term) { vocabulary.updateTerm(term); });
    m_term_removed.connect([&vocabulary](const std::string& id) { vocabulary.removeTerm(id); });
    vocabulary += m_vocabulary;
    return vocabulary;
}

// ---------------------------------------------------------------- XML text

void VocabularyConfig::writeTermConfigXML(std::ostream& out, const Vocabulary::Term& term) {
    out << '\t' << '<' << TERM_ELEMENT_NAME << ' ' << ID_ATTRIBUTE_NAME << "=\""
        << dozi::algorithm::xml_encode(term.id) << "\">\n";
    out << "\t\t<" << TYPE_ELEMENT_NAME;
    if (term.type == Vocabulary::TYPE_CHAR) {
        out << ' ' << SIZE_ATTRIBUTE_NAME << "=\"" << term.size << '"';
    } else if (!term.format.empty()) {
        out << ' ' << FORMAT_ATTRIBUTE_NAME << "=\"" << dozi::algorithm::xml_encode(term.format) << '"';
    }
    out << '>' << Vocabulary::getDataTypeAsString(term.type) << "</" << TYPE_ELEMENT_NAME << ">\n";
    if (!term.comment.empty()) {
        out << "\t\t<" << COMMENT_ELEMENT_NAME << '>' << dozi::algorithm::xml_encode(term.comment) << "</"
            << COMMENT_ELEMENT_NAME << ">\n";
    }
    out << "\t</" << TERM_ELEMENT_NAME << ">\n";
}

void VocabularyConfig::writeConfig(std::ostream& out, const Vocabulary& vocabulary) {
    for (Vocabulary::TermRef ref = 1; ref <= vocabulary.getLastTermRef(); ++ref) {
        const Vocabulary::Term& term = vocabulary.getTerm(ref);
        if (term.ref != Vocabulary::UNDEFINED_TERM_REF) writeTermConfigXML(out, term);
    }
}

void VocabularyConfig::writeVocabularyConfigXml(std::ostream& out) const {
    out << '<' << VOCABULARY_CONFIG_ELEMENT_NAME << ' ' << ID_ATTRIBUTE_NAME << "=\""
        << dozi::algorithm::xml_encode(m_id) << "\">"
        << dozi::algorithm::xml_encode(boost::filesystem::path(m_config_file).filename().string()) << "</"
        << VOCABULARY_CONFIG_ELEMENT_NAME << '>';
}

}  // namespace ferrowind
