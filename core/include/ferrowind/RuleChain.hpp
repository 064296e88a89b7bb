// The filter of one event stream: an ordered list of comparisons and whether
// an event must satisfy all of them or any one.
#pragma once

#include <ferrowind/Comparison.hpp>
#include <ferrowind/Event.hpp>
#include <ferrowind/Vocabulary.hpp>

#include <libxml/tree.h>
#include <yajl/yajl_tree.h>

#include <exception>
#include <string>
#include <vector>

namespace ferrowind {

class YajlGen;

class RuleChain {
public:
    class EmptyTermException : public std::exception {
    public:
        const char* what() const noexcept override {
            return "Comparison rule configuration is missing a term identifier";
        }
    };
    class EmptyTypeException : public std::exception {
    public:
        const char* what() const noexcept override {
            return "Comparison rule configuration does not include a comparison type";
        }
    };
    class EmptyValueException : public std::exception {
    public:
        const char* what() const noexcept override {
            return "Comparison rule configuration is missing a required comparison value";
        }
    };
    class UnknownTermException : public Exception {
    public:
        explicit UnknownTermException(const std::string& term_id)
            : Exception("Unable to find required Vocabulary term for Comparison rule: ", term_id) {}
    };

    static const std::string MATCH_ALL_COMPARISONS_ELEMENT_NAME;  // "MatchAllComparisons"
    static const std::string COMPARISON_ELEMENT_NAME;             // "Comparison"
    static const std::string TERM_ELEMENT_NAME;                   // "Term"
    static const std::string TYPE_ELEMENT_NAME;                   // "Type"
    static const std::string VALUE_ELEMENT_NAME;                  // "Value"
    static const std::string MATCH_ALL_VALUES_ELEMENT_NAME;       // "MatchAllValues"

    RuleChain() = default;
    virtual ~RuleChain() = default;

    // From the XML child list of the owner's element. Replaces the content;
    // a failure leaves the comparisons built before it.
    virtual void setConfig(const Vocabulary& vocabulary, xmlNode* config);
    // From the JSON "filters" object. A value that is not an object throws
    // YajlParser::JSONParseException before anything changes.
    virtual void parseConfig(yajl_val config, const Vocabulary& vocabulary);
    // Writes "matchAllComparisons" and "comparisons" into the open object.
    virtual void emitConfig(YajlGen& gen) const;
    // Refreshes every comparison's term; a term that left the vocabulary throws.
    virtual void updateVocabulary(const Vocabulary& vocabulary);

    // Whether the event passes. Safe to call from many threads at once.
    bool matches(const EventPtr& event) const;

    const std::vector<Comparison>& getComparisons() const { return m_comparisons; }
    bool getMatchAllComparisons() const { return m_match_all_comparisons; }
    bool empty() const { return m_comparisons.empty(); }

private:
    bool evaluate(const Comparison& comparison, const Event& event) const;

    std::vector<Comparison> m_comparisons;
    bool m_match_all_comparisons = false;
};

}  // namespace ferrowind
