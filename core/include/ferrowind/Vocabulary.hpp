// The table of typed terms under whose numbers (TermRef) events file values.
#pragma once

#include <ferrowind/Exception.hpp>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace ferrowind {

class Vocabulary {
public:
    // Number of a term within one Vocabulary object; 0 means "no term".
    using TermRef = std::uint64_t;
    static constexpr TermRef UNDEFINED_TERM_REF = 0;

    // The numbers travel in the binary event stream: never renumber.
    enum DataType : std::int32_t {
        TYPE_NULL = 0,
        TYPE_INT8 = 1,
        TYPE_UINT8 = 2,
        TYPE_INT16 = 3,
        TYPE_UINT16 = 4,
        TYPE_INT32 = 5,
        TYPE_UINT32 = 6,
        TYPE_INT64 = 7,
        TYPE_UINT64 = 8,
        TYPE_FLOAT = 9,
        TYPE_DOUBLE = 10,
        TYPE_LONG_DOUBLE = 11,
        TYPE_SHORT_STRING = 12,
        TYPE_STRING = 13,
        TYPE_LONG_STRING = 14,
        TYPE_DATE_TIME = 15,
        TYPE_DATE = 16,
        TYPE_TIME = 17,
        TYPE_CHAR = 18,
        TYPE_BLOB = 19,
        TYPE_ZBLOB = 20,
        TYPE_OBJECT = 21
    };

    struct Term {
        Term() = default;
        explicit Term(const std::string& term_id, DataType term_type = TYPE_NULL)
            : id(term_id), type(term_type) {}

        std::string id;
        TermRef ref = UNDEFINED_TERM_REF;
        std::string comment;
        DataType type = TYPE_NULL;
        std::uint64_t size = 0;  // 0: none given
        std::string format;
    };

    class EmptyTermIdException : public std::exception {
    public:
        const char* what() const noexcept override {
            return "Tried adding a vocabulary term with an empty identifier";
        }
    };
    class DuplicateTermException : public Exception {
    public:
        explicit DuplicateTermException(const std::string& id)
            : Exception("Tried adding a duplicate term to the Vocabulary: ", id) {}
    };
    class TermNotFoundException : public Exception {
    public:
        explicit TermNotFoundException(const std::string& id)
            : Exception("Unable to find Term identifier: ", id) {}
    };
    class TermNoLongerDefinedException : public Exception {
    public:
        explicit TermNoLongerDefinedException(const std::string& id)
            : Exception("Term was removed from Vocabulary while still in-use: ", id) {}
    };
    class UnknownDataTypeException : public Exception {
    public:
        explicit UnknownDataTypeException(const std::string& name)
            : Exception("Could not parse unknown data type: ", name) {}
    };

    Vocabulary();
    // A copy renumbers: live terms get 1, 2, 3 ... in the order of their old
    // numbers, without the gaps of removed terms.
    Vocabulary(const Vocabulary& other);
    Vocabulary& operator=(const Vocabulary& other);
    ~Vocabulary() = default;

    // Drops a leading "urn:vocab:" and turns every '#' into '.'.
    static std::string transformTermId(const std::string& id);
    // The name of a data type; empty for a number outside the table.
    static std::string getDataTypeAsString(DataType type);
    // Case-insensitive (ASCII) name to data type; throws UnknownDataTypeException.
    static DataType parseDataType(std::string name);
    // True for the types whose values are text or bytes (strings, char, blobs).
    static bool isTextType(DataType type);

    TermRef addTerm(const Term& term);
    void updateTerm(const Term& term);
    void removeTerm(const std::string& id);
    TermRef findTerm(const std::string& id) const;
    // Copies the current definition of the copy's id into it.
    void refreshTerm(Term& term) const;

    // Adds every live term of the other vocabulary that is not yet defined
    // here; ids already present keep their definition and number.
    Vocabulary& operator+=(const Vocabulary& other);

    // The term in that slot: the undefined term beyond the last number, a
    // removed term (ref 0) in the slot it had.
    const Term& getTerm(TermRef ref) const;
    TermRef getLastTermRef() const { return m_last_term_ref; }

private:
    using TermPtr = std::shared_ptr<Term>;
    using TermIndex = std::unordered_map<std::string, TermPtr>;

    void removeTermNoCheck(const TermPtr& term);

    std::vector<TermPtr> m_terms;
    TermIndex m_term_index;
    TermRef m_last_term_ref = UNDEFINED_TERM_REF;
};

// While one lives on a thread, the parts configured there with the same
// vocabulary keep one copy of it between them (shareVocabulary): a copy
// each of the whole vocabulary (the protocol plugins, the reactor's
// statistics, the streams) took milliseconds of every start and end. Scopes
// nest; an inner one for the same vocabulary uses the outer's copy.
class SharedVocabulary {
public:
    explicit SharedVocabulary(const Vocabulary& vocabulary);
    ~SharedVocabulary();
    SharedVocabulary(const SharedVocabulary&) = delete;
    SharedVocabulary& operator=(const SharedVocabulary&) = delete;
    // The copy made while this scope lived (none if no part asked for one).
    const std::shared_ptr<const Vocabulary>& copy() const { return m_copy; }

private:
    friend std::shared_ptr<const Vocabulary> shareVocabulary(const Vocabulary&);
    const Vocabulary* m_source;
    std::shared_ptr<const Vocabulary> m_copy;
    SharedVocabulary* m_outer;
};

// A copy of `vocabulary` that does not change: the one of the outermost
// SharedVocabulary made for it on this thread, else a copy of its own.
std::shared_ptr<const Vocabulary> shareVocabulary(const Vocabulary& vocabulary);

}  // namespace ferrowind
