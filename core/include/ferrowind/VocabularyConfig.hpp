// One vocabulary file: a configuration document holding one "Vocabulary"
// element with its "Term" elements.
#pragma once

#include <ferrowind/ConfigManager.hpp>
#include <ferrowind/Vocabulary.hpp>

#include <boost/signals2/signal.hpp>

#include <iosfwd>
#include <string>

namespace ferrowind {

class VocabularyConfig : public ConfigManager {
public:
#define FERROWIND_VOCABULARY_CONFIG_EXCEPTION(NAME, PREFIX)                                  \
    class NAME : public ::ferrowind::Exception {                                             \
    public:                                                                                  \
        explicit NAME(const std::string& detail) : ::ferrowind::Exception(PREFIX, detail) {} \
    }

    FERROWIND_VOCABULARY_CONFIG_EXCEPTION(InitializeConfigException,
                                          "Unable to initialize Vocabulary configuration file: ");
    FERROWIND_VOCABULARY_CONFIG_EXCEPTION(UpdateVocabularyException,
                                          "Unable to update Vocabulary configuration file: ");
    FERROWIND_VOCABULARY_CONFIG_EXCEPTION(VocabularyIsLockedException,
                                          "Unable to modify a locked Vocabulary: ");
    FERROWIND_VOCABULARY_CONFIG_EXCEPTION(AddTermConfigException,
                                          "Unable to add a Term to the Vocabulary configuration file: ");
    FERROWIND_VOCABULARY_CONFIG_EXCEPTION(UpdateTermConfigException,
                                          "Unable to update Term in the Vocabulary configuration file: ");
    FERROWIND_VOCABULARY_CONFIG_EXCEPTION(RemoveTermConfigException,
                                          "Unable to remove a Term from the Vocabulary configuration file: ");
    FERROWIND_VOCABULARY_CONFIG_EXCEPTION(EmptyTypeException,
                                          "Vocabulary configuration has an empty data type for Term: ");
    FERROWIND_VOCABULARY_CONFIG_EXCEPTION(
        EmptyVocabularyIdException, "Vocabulary configuration file does not define a unique identifier: ");
    FERROWIND_VOCABULARY_CONFIG_EXCEPTION(MissingVocabularyException,
                                          "Configuration file does not define a Vocabulary: ");
#undef FERROWIND_VOCABULARY_CONFIG_EXCEPTION

    static const std::string DEFAULT_CONFIG_FILE;             // "vocabulary.xml"
    static const std::string VOCABULARY_ELEMENT_NAME;         // "Vocabulary"
    static const std::string VOCABULARY_CONFIG_ELEMENT_NAME;  // "VocabularyConfig"
    static const std::string LOCKED_ELEMENT_NAME;             // "Locked"
    static const std::string TERM_ELEMENT_NAME;               // "Term"
    static const std::string TYPE_ELEMENT_NAME;               // "Type"
    static const std::string SIZE_ATTRIBUTE_NAME;             // "size"
    static const std::string FORMAT_ATTRIBUTE_NAME;           // "format"

    VocabularyConfig();
    ~VocabularyConfig() override;

    // Both do nothing when the file is already open.
    void createConfigFile() override;
    void openConfigFile() override;
    bool isOpen() const { return m_vocabulary_node != nullptr; }

    // Reads the type, size, format and comment of a term whose id is set,
    // from the children of its "Term" element.
    static void parseTermConfig(Vocabulary::Term& term, xmlNode* node);
    // Adds (or, with `update`, also updates) every "Term" element of the list.
    static void parseConfig(Vocabulary& vocabulary, xmlNode* node, bool update);

    const std::string& getId() const { return m_id; }
    const std::string& getName() const { return m_name; }
    const std::string& getComment() const { return m_comment; }
    bool getLocked() const { return m_locked; }
    const Vocabulary& getVocabulary() const { return m_vocabulary; }

    // Store the value and, when the file is open, write and save it.
    void setId(const std::string& id);
    void setName(const std::string& name);
    void setComment(const std::string& comment);
    void setLocked(bool locked);
    // Applies the Name, Comment and Locked options of a node list.
    void setConfig(xmlNode* config);

    // Term changes: this file's vocabulary, every bound vocabulary, then the
    // document, which is saved.
    void addTerm(const Vocabulary::Term& term);
    void updateTerm(const Vocabulary::Term& term);
    void removeTerm(const std::string& term_id);

    // Passes this file's term changes on to `vocabulary` from now on and adds
    // the file's terms to it (ids already there keep their definition).
    Vocabulary& bind(Vocabulary& vocabulary);

    static void writeTermConfigXML(std::ostream& out, const Vocabulary::Term& term);
    static void writeConfig(std::ostream& out, const Vocabulary& vocabulary);
    // <VocabularyConfig id="...">file name</VocabularyConfig>, no newline.
    void writeVocabularyConfigXml(std::ostream& out) const;

private:
    void checkChangeAllowed() const;

    xmlNode* m_vocabulary_node = nullptr;
    Vocabulary m_vocabulary;
    std::string m_id;
    std::string m_name;
    std::string m_comment;
    bool m_locked = false;
    boost::signals2::signal<void(const Vocabulary::Term&)> m_term_added;
    boost::signals2::signal<void(const Vocabulary::Term&)> m_term_updated;
    boost::signals2::signal<void(const std::string&)> m_term_removed;
};

}  // namespace ferrowind
