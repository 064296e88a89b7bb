#include <ferrowind/Protocol.hpp>

namespace ferrowind {

Vocabulary::TermRef Protocol::findTerm(const Vocabulary& vocabulary, const std::string& term_id) {
    const Vocabulary::TermRef ref = vocabulary.findTerm(term_id);
    if (ref == Vocabulary::UNDEFINED_TERM_REF) throw UnknownTermException(term_id);
    return ref;
}

}  // namespace ferrowind
