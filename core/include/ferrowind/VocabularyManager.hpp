// Owns every vocabulary file of the installation and the one global
// vocabulary merged from them; consumers get renumbered copies of it.
#pragma once

#include <ferrowind/SecurableResource.hpp>
#include <ferrowind/Vocabulary.hpp>
#include <ferrowind/VocabularyConfig.hpp>

#include <boost/noncopyable.hpp>
#include <boost/signals2/signal.hpp>

#include <log4cplus/logger.h>

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace ferrowind {

class VocabularyManager : public SecurableResource, private boost::noncopyable {
public:
    class VocabularyManagerNotInitializedException : public Exception {
    public:
        VocabularyManagerNotInitializedException() : Exception("VocabularyManager is not initialized") {}
    };
    class VocabularyNotFoundException : public Exception {
    public:
        explicit VocabularyNotFoundException(const std::string& id)
            : Exception("Vocabulary has not been defined: ", id) {}
    };
    class DuplicateVocabularyException : public Exception {
    public:
        explicit DuplicateVocabularyException(const std::string& id)
            : Exception("Vocabulary has already been loaded: ", id) {}
    };
    class VocabularyPathIsNotaDirectoryException : public Exception {
    public:
        explicit VocabularyPathIsNotaDirectoryException(const std::string& path)
            : Exception("Vocabulary path is not a valid file system directory: ", path) {}
    };

    using VocabularyPtr = std::shared_ptr<Vocabulary>;

    static const std::string VOCABULARIES_PERMISSION_TYPE;  // "Vocabularies"
    static const std::string VOCABULARIES_DIRECTORY_NAME;   // "vocabularies"
    static const std::string VOCABULARY_PATH_ELEMENT_NAME;  // "VocabularyPath"

    VocabularyManager();
    ~VocabularyManager() override;

    std::string getPermissionType() const override { return VOCABULARIES_PERMISSION_TYPE; }

    // Loads the shipped (global) directory, then the user directory when it
    // exists; the first definition of a term id wins. Loads only once.
    void loadVocabularies(const std::string& global_dir, const std::string& user_dir);

    // A renumbered copy of the global vocabulary: look terms up again in it.
    VocabularyPtr getVocabulary() const;

    // Creates a new vocabulary file in the user directory.
    void addVocabulary(const std::string& id, const std::string& name, const std::string& comment);
    // The same, with name and comment read from the "Vocabulary" element of
    // an XML buffer (its terms are not read).
    void addVocabulary(const std::string& id, const char* content, std::size_t length);
    // Backs the file up and deletes it; the global vocabulary keeps its terms.
    void removeVocabulary(const std::string& id);

    virtual void writeConfigXML(std::ostream& out) const;
    // The whole document of one vocabulary file; false for an unknown id.
    bool writeConfigXML(std::ostream& out, const std::string& id) const;
    void writeTermConfigXML(std::ostream& out) const;
    // One term of the global vocabulary; false when it is not defined.
    bool writeTermConfigXML(std::ostream& out, const std::string& term_id) const;

    // Connects a slot to the change signal (raised after vocabularies were
    // loaded, added or removed, never while the manager's lock is held, so the
    // slot may call getVocabulary). Keep the result as a scoped connection.
    template <typename Slot>
    boost::signals2::connection registerForUpdates(Slot slot) const {
        std::lock_guard<std::mutex> lock(m_signal_mutex);
        return m_updated.connect(slot);
    }

    const std::string& getUserVocabularyPath() const { return m_user_vocabulary_path; }
    const std::string& getGlobalVocabularyPath() const { return m_global_vocabulary_path; }

private:
    using VocabularyConfigPtr = std::shared_ptr<VocabularyConfig>;
    using VocabularyMap = std::unordered_map<std::string, VocabularyConfigPtr>;

    void loadVocabulariesInDir(const std::string& dir, bool user_dir);
    void signalUpdated() const;

    std::string m_user_vocabulary_path;
    std::string m_global_vocabulary_path;
    VocabularyMap m_vocabularies;
    Vocabulary m_vocabulary;
    mutable boost::signals2::signal<void()> m_updated;
    mutable std::mutex m_signal_mutex;
    mutable std::mutex m_mutex;
    log4cplus::Logger m_logger;
};

}  // namespace ferrowind
