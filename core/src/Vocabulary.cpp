#include <ferrowind/Vocabulary.hpp>

#include <algorithm>
#include <array>

namespace ferrowind {

namespace {

constexpr std::array<const char*, 22> DATA_TYPE_NAMES = {
    "null",   "int8",  "uint8",  "int16",      "uint16",      "int32",  "uint32",     "int64",
    "uint64", "float", "double", "longdouble", "shortstring", "string", "longstring", "datetime",
    "date",   "time",  "char",   "blob",       "zblob",       "object"};

constexpr char URN_PREFIX[] = "urn:vocab:";
constexpr std::size_t URN_PREFIX_LENGTH = sizeof(URN_PREFIX) - 1;

}  // namespace

Vocabulary::Vocabulary() : m_terms(1, std::make_shared<Term>()), m_term_index(10) {}

Vocabulary::Vocabulary(const Vocabulary& other) : Vocabulary() { *this += other; }

Vocabulary& Vocabulary::operator=(const Vocabulary& other) {
    if (this != &other) {
        Vocabulary copy(other);
        m_terms.swap(copy.m_terms);
        m_term_index.swap(copy.m_term_index);
        m_last_term_ref = copy.m_last_term_ref;
    }
    return *this;
}

std::string Vocabulary::transformTermId(const std::string& id) {
    std::string result =
        id.compare(0, URN_PREFIX_LENGTH, URN_PREFIX) == 0 ? id.substr(URN_PREFIX_LENGTH) : id;
    std::replace(result.begin(), result.end(), '#', '.');
    return result;
}

std::string Vocabulary::getDataTypeAsString(DataType type) {
    const auto index = static_cast<std::int64_t>(type);
    if (index < 0 || index >= static_cast<std::int64_t>(DATA_TYPE_NAMES.size())) return std::string();
    return DATA_TYPE_NAMES[static_cast<std::size_t>(index)];
}

bool Vocabulary::isTextType(DataType type) {
    switch (type) {
        case TYPE_SHORT_STRING:
        case TYPE_STRING:
        case TYPE_LONG_STRING:
        case TYPE_CHAR:
        case TYPE_BLOB:
        case TYPE_ZBLOB:
            return true;
        default:
            return false;
    }
}

Vocabulary::DataType Vocabulary::parseDataType(std::string name) {
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (std::size_t i = 0; i < DATA_TYPE_NAMES.size(); ++i) {
        if (name == DATA_TYPE_NAMES[i]) return static_cast<DataType>(i);
    }
    throw UnknownDataTypeException(name);
}

Vocabulary::TermRef Vocabulary::addTerm(const Term& term) {
    const std::string id = transformTermId(term.id);
    // "urn:vocab:" alone would file a term under the empty id.
    if (id.empty()) throw EmptyTermIdException();
    if (m_term_index.find(id) != m_term_index.end()) throw DuplicateTermException(term.id);

    auto added = std::make_shared<Term>(term);
    added->id = id;
    added->ref = m_last_term_ref + 1;
    if (added->type == TYPE_CHAR && added->size == 0) added->size = 1;
    // Grow geometrically: an exact reserve per term made copying a vocabulary quadratic.
    if (m_terms.size() == m_terms.capacity()) m_terms.reserve(std::max<std::size_t>(16, m_terms.size() * 2));
    m_term_index.emplace(id, added);  // may throw: nothing changed yet
    m_terms.push_back(added);         // cannot throw after the reserve
    ++m_last_term_ref;
    return added->ref;
}

void Vocabulary::updateTerm(const Term& term) {
    const auto it = term.id.empty() ? m_term_index.end() : m_term_index.find(transformTermId(term.id));
    if (it == m_term_index.end()) throw TermNotFoundException(term.id);
    const TermPtr present = it->second;
    if (present->type == term.type) {
        present->comment = term.comment;
        present->size = term.size;
        present->format = term.format;
        return;
    }
    // A new type means a new term: values filed under the old number must
    // not be read with the new type.
    const TermRef old_ref = present->ref;
    removeTermNoCheck(present);
    try {
        addTerm(term);
    } catch (...) {
        present->ref = old_ref;
        m_term_index.emplace(present->id, present);
        throw;
    }
}

void Vocabulary::removeTerm(const std::string& id) {
    const auto it = id.empty() ? m_term_index.end() : m_term_index.find(transformTermId(id));
    if (it == m_term_index.end()) throw TermNotFoundException(id);
    removeTermNoCheck(it->second);
}

void Vocabulary::removeTermNoCheck(const TermPtr& term) {
    const TermPtr keep = term;  // the index entry may hold the last owner but one
    m_term_index.erase(keep->id);
    keep->ref = UNDEFINED_TERM_REF;
}

Vocabulary::TermRef Vocabulary::findTerm(const std::string& id) const {
    const auto it = m_term_index.find(transformTermId(id));
    return it == m_term_index.end() ? UNDEFINED_TERM_REF : it->second->ref;
}

void Vocabulary::refreshTerm(Term& term) const {
    const auto it = m_term_index.find(transformTermId(term.id));
    if (it == m_term_index.end()) throw TermNoLongerDefinedException(term.id);
    term = *it->second;
}

Vocabulary& Vocabulary::operator+=(const Vocabulary& other) {
    if (this == &other) return *this;  // every id is present already
    for (TermRef ref = 1; ref <= other.m_last_term_ref; ++ref) {
        const Term& term = *other.m_terms[ref];
        if (term.ref == UNDEFINED_TERM_REF) continue;
        try {
            addTerm(term);
        } catch (...) {
            // An id already present keeps its definition.
        }
    }
    return *this;
}

const Vocabulary::Term& Vocabulary::getTerm(TermRef ref) const {
    return ref > m_last_term_ref ? *m_terms[0] : *m_terms[ref];
}

namespace {
thread_local SharedVocabulary* t_shared_vocabulary = nullptr;
}  // namespace

SharedVocabulary::SharedVocabulary(const Vocabulary& vocabulary)
    : m_source(&vocabulary), m_outer(t_shared_vocabulary) {
    t_shared_vocabulary = this;
}

SharedVocabulary::~SharedVocabulary() { t_shared_vocabulary = m_outer; }

std::shared_ptr<const Vocabulary> shareVocabulary(const Vocabulary& vocabulary) {
    SharedVocabulary* scope = t_shared_vocabulary;
    while (scope != nullptr && scope->m_source != &vocabulary) scope = scope->m_outer;
    if (scope == nullptr) return std::make_shared<const Vocabulary>(vocabulary);
    // The outermost scope for it holds the copy, which the inner ones then share.
    SharedVocabulary* holder = scope;
    for (SharedVocabulary* s = scope->m_outer; s != nullptr; s = s->m_outer)
        if (s->m_source == &vocabulary) holder = s;
    if (!holder->m_copy) holder->m_copy = std::make_shared<const Vocabulary>(vocabulary);
    return holder->m_copy;
}

}  // namespace ferrowind
