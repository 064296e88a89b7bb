// The shipped vocabularies, as the benchmarks load them.
#pragma once

#include <ferrowind/Vocabulary.hpp>
#include <ferrowind/VocabularyManager.hpp>

#include <string>

namespace benchsupport {

inline ferrowind::Vocabulary loadShippedVocabulary() {
    ferrowind::VocabularyManager manager;
    manager.loadVocabularies(std::string(MF_SOURCE_DIR) + "/etc/vocabularies", "/nonexistent");
    return ferrowind::Vocabulary(*manager.getVocabulary());
}

// Loaded once per program.
inline const ferrowind::Vocabulary& shippedVocabulary() {
    static const ferrowind::Vocabulary vocabulary = loadShippedVocabulary();
    return vocabulary;
}

}  // namespace benchsupport
