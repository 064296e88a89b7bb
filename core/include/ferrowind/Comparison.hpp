// One rule of a rule chain: a vocabulary term, a comparison type, the value
// to compare with and the all-values switch.
#pragma once

#include <ferrowind/Event.hpp>
#include <ferrowind/Exception.hpp>
#include <ferrowind/Vocabulary.hpp>

#include <log4cplus/logger.h>
#include <unicode/regex.h>
#include <unicode/ucol.h>
#include <unicode/usearch.h>

#include <atomic>
#include <exception>
#include <iosfwd>
#include <memory>
#include <string>

namespace ferrowind {

class Comparison {
public:
    // The numbers are the catalogue's order; configuration uses the names.
    enum ComparisonType : int {
        TYPE_FALSE = 0,
        TYPE_TRUE,
        TYPE_IS_DEFINED,
        TYPE_IS_NOT_DEFINED,
        TYPE_EQUALS,
        TYPE_NOT_EQUALS,
        TYPE_GREATER_THAN,
        TYPE_LESS_THAN,
        TYPE_GREATER_OR_EQUAL,
        TYPE_LESS_OR_EQUAL,
        TYPE_EXACT_MATCH,  // 10
        TYPE_NOT_EXACT_MATCH,
        TYPE_CONTAINS,
        TYPE_NOT_CONTAINS,
        TYPE_STARTS_WITH,
        TYPE_NOT_STARTS_WITH,
        TYPE_ENDS_WITH,
        TYPE_NOT_ENDS_WITH,
        TYPE_ORDERED_BEFORE,
        TYPE_NOT_ORDERED_BEFORE,
        TYPE_ORDERED_AFTER,  // 20
        TYPE_NOT_ORDERED_AFTER,
        TYPE_REGEX,
        TYPE_NOT_REGEX,
        TYPE_EXACT_MATCH_PRIMARY,
        TYPE_NOT_EXACT_MATCH_PRIMARY,
        TYPE_CONTAINS_PRIMARY,
        TYPE_NOT_CONTAINS_PRIMARY,
        TYPE_STARTS_WITH_PRIMARY,
        TYPE_NOT_STARTS_WITH_PRIMARY,
        TYPE_ENDS_WITH_PRIMARY,  // 30
        TYPE_NOT_ENDS_WITH_PRIMARY,
        TYPE_ORDERED_BEFORE_PRIMARY,
        TYPE_NOT_ORDERED_BEFORE_PRIMARY,
        TYPE_ORDERED_AFTER_PRIMARY,
        TYPE_NOT_ORDERED_AFTER_PRIMARY,
        TYPE_SAME_DATE_TIME,
        TYPE_NOT_SAME_DATE_TIME,
        TYPE_EARLIER_DATE_TIME,
        TYPE_LATER_DATE_TIME,
        TYPE_SAME_OR_EARLIER_DATE_TIME,  // 40
        TYPE_SAME_OR_LATER_DATE_TIME,
        TYPE_SAME_DATE,
        TYPE_NOT_SAME_DATE,
        TYPE_EARLIER_DATE,
        TYPE_LATER_DATE,
        TYPE_SAME_OR_EARLIER_DATE,
        TYPE_SAME_OR_LATER_DATE,
        TYPE_SAME_TIME,
        TYPE_NOT_SAME_TIME,
        TYPE_EARLIER_TIME,  // 50
        TYPE_LATER_TIME,
        TYPE_SAME_OR_EARLIER_TIME,
        TYPE_SAME_OR_LATER_TIME,
        TYPE_COUNT  // 54: not a type
    };

    using ValuesRange = Event::ValuesRange;

    class UnknownComparisonTypeException : public Exception {
    public:
        explicit UnknownComparisonTypeException(const std::string& name)
            : Exception("Could not parse unknown comparison type: ", name) {}
    };
    class InvalidTypeForTermException : public Exception {
    public:
        InvalidTypeForTermException(const std::string& type_name, const std::string& term_id)
            : Exception("Comparison type " + type_name + " is invalid for Term " + term_id) {}
    };
    class MissingRequiredValueException : public Exception {
    public:
        MissingRequiredValueException(const std::string& type_name, const std::string& term_id)
            : Exception("Value is required for comparison type " + type_name + " (Term = " + term_id + ")") {}
    };
    class InvalidValueForTermException : public Exception {
    public:
        InvalidValueForTermException(const std::string& value, const std::string& term_id)
            : Exception("Value \"" + value + "\" is invalid for comparison with Term " + term_id) {}
    };
    class UnexpectedICUErrorCodeException : public Exception {
    public:
        UnexpectedICUErrorCodeException(const std::string& function, const std::string& error_name)
            : Exception("Unexpected ICU error code in Comparison: " + function + " returned " + error_name) {}
    };
    class BadAllocException : public Exception {
    public:
        explicit BadAllocException(const std::string& detail)
            : Exception("std::bad_alloc in Comparison: ", detail) {}
    };
    class RegexFailure : public Exception {
    public:
        explicit RegexFailure(const std::string& text) : Exception("str = ", text) {}
    };
    class RegexUTF32ConversionFailure : public Exception {
    public:
        explicit RegexUTF32ConversionFailure(const std::string& text) : Exception("str = ", text) {}
    };
    class InvalidComparisonException : public std::exception {
    public:
        const char* what() const noexcept override { return "An invalid comparison was attempted"; }
    };

    // String matchers: the verdict of one text type on one event value (a
    // Blob; another alternative raises boost::bad_get). Immutable once built,
    // so many threads may share one.
    class ComparisonFunctor {
    public:
        virtual ~ComparisonFunctor();
        ComparisonFunctor(const ComparisonFunctor&) = delete;
        ComparisonFunctor& operator=(const ComparisonFunctor&) = delete;

        virtual bool operator()(const ParameterValue& value) const = 0;

        int getPatternLength() const { return m_pattern_buf_len; }

    protected:
        // Opens the default locale's collator, sets the strength unless it is
        // UCOL_DEFAULT, and converts the pattern to UTF-16.
        ComparisonFunctor(const log4cplus::Logger& logger, const std::string& pattern,
                          UColAttributeValue strength);

        // Collates the UTF-8 text with the pattern: all of it, or only its last
        // `from_end` UTF-16 units when that is not negative.
        // Errors are logged (naming `class_name`) and reported as `ok` false.
        UCollationResult collate(const char* text, std::size_t length, int from_end, const char* class_name,
                                 bool& ok) const;
        // Writes a WARN record when the pattern is empty.
        void warnIfEmpty(const char* message) const;

        int m_pattern_buf_len = 0;
        UChar* m_pattern_buf = nullptr;
        UCollator* m_collator = nullptr;
        log4cplus::Logger m_logger;
    };

    class CompareStringExactMatch : public ComparisonFunctor {
    public:
        CompareStringExactMatch(const log4cplus::Logger& logger, const std::string& pattern,
                                UColAttributeValue strength);
        bool operator()(const ParameterValue& value) const override;
    };
    class CompareStringContains : public ComparisonFunctor {
    public:
        CompareStringContains(const log4cplus::Logger& logger, const std::string& pattern,
                              UColAttributeValue strength);
        ~CompareStringContains() override;
        bool operator()(const ParameterValue& value) const override;

    private:
        // Opening a search prepares the pattern, which costs far more than the
        // search itself; searches are kept here for reuse. A thread takes one
        // out of a slot (or opens a new one) and puts it back when done, so no
        // two threads ever share a search at the same time.
        static constexpr std::size_t SEARCH_SLOTS = 8;
        UStringSearch* takeSearch(const UChar* text, int32_t length, UErrorCode& status) const;
        void giveBackSearch(UStringSearch* search) const;
        mutable std::atomic<UStringSearch*> m_searches[SEARCH_SLOTS] = {};
    };
    class CompareStringStartsWith : public ComparisonFunctor {
    public:
        CompareStringStartsWith(const log4cplus::Logger& logger, const std::string& pattern,
                                UColAttributeValue strength);
        bool operator()(const ParameterValue& value) const override;
    };
    class CompareStringEndsWith : public ComparisonFunctor {
    public:
        CompareStringEndsWith(const log4cplus::Logger& logger, const std::string& pattern,
                              UColAttributeValue strength);
        bool operator()(const ParameterValue& value) const override;
    };
    class CompareStringOrderedBefore : public ComparisonFunctor {
    public:
        CompareStringOrderedBefore(const log4cplus::Logger& logger, const std::string& pattern,
                                   UColAttributeValue strength);
        bool operator()(const ParameterValue& value) const override;
    };
    class CompareStringOrderedAfter : public ComparisonFunctor {
    public:
        CompareStringOrderedAfter(const log4cplus::Logger& logger, const std::string& pattern,
                                  UColAttributeValue strength);
        bool operator()(const ParameterValue& value) const override;
    };

    explicit Comparison(const Vocabulary::Term& term);
    Comparison(const Comparison& other);
    Comparison& operator=(const Comparison& other);
    virtual ~Comparison() = default;

    // Upper-case ASCII letters are lowered, then the catalogue names are
    // matched exactly; throws UnknownComparisonTypeException.
    static ComparisonType parseComparisonType(std::string name);
    static std::string getComparisonTypeAsString(ComparisonType type);
    // Whether the type takes a value.
    static bool requiresValue(ComparisonType type);
    // The catalogue as XML, one Comparison element per line.
    static void writeComparisonsXML(std::ostream& out);

    // Whether the type fits the data type of the comparison's term.
    bool checkForValidType(ComparisonType type) const;

    // Checks the value for the term's data type and prepares it once
    // (number, time, matcher or compiled expression).
    void configure(ComparisonType type, const std::string& value, bool match_all_values);
    void configure(ComparisonType type);

    // Takes the term's current definition; throws when it left the vocabulary.
    void updateVocabulary(const Vocabulary& vocabulary);

    // The verdict over the values of the term in one event (empty range: the
    // event has none).
    bool evaluateRange(const ValuesRange& range) const;

    ComparisonType getType() const { return m_type; }
    const Vocabulary::Term& getTerm() const { return m_term; }
    Vocabulary::TermRef getTermRef() const { return m_term.ref; }
    const std::string& getValue() const { return m_str_value; }
    bool getMatchAllValues() const { return m_match_all_values; }
    bool isEnabled() const { return m_enabled.load(std::memory_order_relaxed); }

private:
    bool evaluateValues(ComparisonType base_type, const ValuesRange& range) const;
    bool matchValue(ComparisonType base_type, const ParameterValue& value) const;
    bool matchNumber(ComparisonType base_type, const ParameterValue& value) const;
    bool matchTime(ComparisonType base_type, const ParameterValue& value) const;
    bool matchRegex(const ParameterValue& value) const;

    Vocabulary::Term m_term;
    ComparisonType m_type = TYPE_FALSE;
    ParameterValue m_value;
    std::string m_str_value;
    std::shared_ptr<ComparisonFunctor> m_comparison_func;
    // Compiled once; each search runs on its own matcher with these limits
    // (match-engine steps of about a millisecond; bytes of backtracking stack).
    static constexpr int32_t REGEX_TIME_LIMIT = 20;
    static constexpr int32_t REGEX_STACK_LIMIT = 1 << 20;
    std::shared_ptr<icu::RegexPattern> m_regex;
    bool m_match_all_values = false;
    // Kept for callers that switch a rule off; evaluation never clears it
    // (a failed search on one value says nothing about the next).
    mutable std::atomic<bool> m_enabled{true};
    log4cplus::Logger m_logger;
};

}  // namespace ferrowind
