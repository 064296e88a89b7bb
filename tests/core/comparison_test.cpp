#include <ferrowind/Comparison.hpp>
#include <ferrowind/RegexBudget.hpp>

#include "core/support/LogCapture.hpp"
#include "core/support/RulesFixture.hpp"

#include <gtest/gtest.h>
#include <boost/regex.hpp>

#include <chrono>
#include <expect_throw.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace ferrowind;
using testsupport::makeEvent;

namespace {

class ComparisonTest : public testing::Test {
protected:
    void SetUp() override { testsupport::useFixedIcuLocale(); }

    Comparison make(const std::string& term_id, const std::string& type, const std::string& value = "",
                    bool match_all = false) {
        Comparison comparison(vocabulary.getTerm(vocabulary.findTerm(term_id)));
        comparison.configure(Comparison::parseComparisonType(type), value, match_all);
        return comparison;
    }
    bool evaluate(const Comparison& comparison, const std::string& term_id,
                  const std::vector<std::string>& values) {
        const EventPtr event = makeEvent(vocabulary, term_id, values);
        return comparison.evaluateRange(event->equal_range(comparison.getTermRef()));
    }

    Vocabulary vocabulary = testsupport::makeRulesVocabulary();
};

struct Case {
    const char* term;
    const char* type;
    const char* value;
    std::vector<std::string> event_values;
    bool match_all;
    bool expected;
};

std::ostream& operator<<(std::ostream& out, const Case& c) {
    out << c.term << " " << c.type << " \"" << c.value << "\" {";
    for (const auto& v : c.event_values) out << "\"" << v << "\" ";
    return out << "} all=" << c.match_all;
}

const std::string DT = "t.datetime";

// Every one of the 54 types at least once, with the edge cases of each family.
const std::vector<Case> CASES = {
    // generic
    {"t.object", "false", "", {}, false, false},
    {"t.object", "true", "", {}, false, true},
    {"t.null", "is-defined", "", {}, false, false},
    {"t.string", "is-defined", "", {"x"}, false, true},
    {"t.string", "is-defined", "", {}, true, false},  // the switch plays no part
    {"t.string", "is-not-defined", "", {}, false, true},
    {"t.string", "is-not-defined", "", {"x"}, true, false},
    // numeric, by the alternative of the stored kind
    {"t.int8", "equals", "5", {"3", "5"}, false, true},
    {"t.int8", "equals", "5", {"3", "5"}, true, false},
    {"t.int8", "equals", "5", {}, false, false},
    {"t.int8", "equals", "5", {}, true, true},
    {"t.int8", "not-equals", "5", {"3", "5"}, false, false},
    {"t.int8", "not-equals", "5", {"3", "5"}, true, true},
    {"t.int8", "not-equals", "5", {}, false, true},
    {"t.int8", "not-equals", "5", {}, true, false},
    {"t.int8", "greater-than", "300", {"301"}, false, true},  // no narrowing to 8 bits
    {"t.int8", "greater-than", "300", {"300"}, false, false},
    {"t.int16", "less-than", "-2", {"-3"}, false, true},
    {"t.uint32", "less-than", "10", {"9"}, false, true},
    {"t.uint32", "less-than", "10", {"10"}, false, false},
    {"t.int64", "greater-or-equal", "-5000000000", {"-5000000000"}, false, true},
    {"t.int64", "greater-or-equal", "-5000000000", {"-5000000001"}, false, false},
    {"t.uint64", "less-or-equal", "18446744073709551615", {"18446744073709551615"}, false, true},
    {"t.uint64", "greater-than", "18446744073709551614", {"18446744073709551615"}, false, true},
    {"t.float", "equals", "1.5", {"1.5"}, false, true},
    {"t.double", "greater-than", "0.1", {"0.2"}, false, true},
    {"t.double", "equals", "nan", {"nan"}, false, false},  // NaN never matches
    {"t.double", "not-equals", "nan", {"nan"}, false, true},
    {"t.double", "less-or-equal", "nan", {"1"}, false, false},
    {"t.longdouble", "less-than", "2", {"1.5"}, false, true},
    // collation at default strength
    {"t.string", "exact-match", "abc", {"abc"}, false, true},
    {"t.string", "exact-match", "abc", {"ABC"}, false, false},
    {"t.string", "exact-match", "Strasse", {"strasse"}, false, false},
    {"t.string", "not-exact-match", "abc", {"abc"}, false, false},
    {"t.string", "not-exact-match", "abc", {"abd"}, false, true},
    {"t.string", "contains", "b", {"abc"}, false, true},
    {"t.string", "contains", "B", {"abc"}, false, false},
    {"t.string", "not-contains", "x", {"abc"}, false, true},
    {"t.string", "starts-with", "ab", {"abc"}, false, true},
    {"t.string", "starts-with", "abcd", {"abc"}, false, false},  // text shorter than the pattern
    {"t.string", "starts-with", "\xF0\x9F\x98\x80", {"\xF0\x9F\x98\x80x"}, false, true},  // a surrogate pair
    {"t.string", "not-starts-with", "b", {"abc"}, false, true},
    {"t.string", "ends-with", "bc", {"abc"}, false, true},
    {"t.string", "ends-with", "\xC3\xA9", {"caf\xC3\xA9"}, false, true},
    {"t.string", "ends-with", "abcd", {"abc"}, false, false},
    {"t.string", "not-ends-with", "bc", {"abc"}, false, false},
    {"t.string", "ordered-before", "b", {"a"}, false, true},
    {"t.string", "ordered-before", "b", {"c"}, false, false},
    {"t.string", "not-ordered-before", "b", {"c"}, false, true},
    {"t.string", "ordered-after", "b", {"c"}, false, true},
    {"t.string", "ordered-after", "b", {"a"}, false, false},
    {"t.string", "not-ordered-after", "b", {"a"}, false, true},
    // primary strength ignores case and accents
    {"t.string", "exact-match-primary", "abc", {"ABC"}, false, true},
    {"t.string",
     "exact-match-primary",
     "abc",
     {"\xC3\xA1"
      "bc"},
     false,
     true},
    {"t.string", "exact-match-primary", "Strasse", {"strasse"}, false, true},
    {"t.string",
     "exact-match-primary",
     "strasse",
     {"Stra\xC3\x9F"
      "e"},
     false,
     true},
    {"t.string", "not-exact-match-primary", "abc", {"ABD"}, false, true},
    {"t.string", "contains-primary", "B", {"abc"}, false, true},
    {"t.string", "not-contains-primary", "B", {"abc"}, false, false},
    {"t.string", "starts-with-primary", "AB", {"abc"}, false, true},
    {"t.string", "not-starts-with-primary", "AB", {"abc"}, false, false},
    {"t.string", "ends-with-primary", "BC", {"abc"}, false, true},
    {"t.string", "not-ends-with-primary", "BC", {"abc"}, false, false},
    {"t.string", "ordered-before-primary", "B", {"a"}, false, true},
    {"t.string", "not-ordered-before-primary", "B", {"a"}, false, false},
    {"t.string", "ordered-after-primary", "B", {"c"}, false, true},
    {"t.string", "not-ordered-after-primary", "B", {"c"}, false, false},
    // the empty pattern and the empty text
    {"t.string", "exact-match", "", {""}, false, true},
    {"t.string", "exact-match", "", {"a"}, false, false},
    {"t.string", "exact-match", "a", {""}, false, false},
    {"t.string", "contains", "", {"a"}, false, true},
    {"t.string", "contains", "", {""}, false, true},
    {"t.string", "contains", "a", {""}, false, false},
    {"t.string", "starts-with", "", {""}, false, true},
    {"t.string", "starts-with", "a", {""}, false, false},
    {"t.string", "ends-with", "", {"x"}, false, true},
    {"t.string", "ends-with", "a", {""}, false, false},
    {"t.string", "ordered-before", "", {"a"}, false, false},
    {"t.string", "ordered-before", "", {""}, false, false},
    {"t.string", "ordered-before", "b", {""}, false, true},
    {"t.string", "ordered-after", "", {"a"}, false, true},
    {"t.string", "ordered-after", "", {""}, false, false},
    {"t.string", "ordered-after", "b", {""}, false, false},
    // every text data type takes the string comparisons
    {"t.shortstring", "contains", "b", {"abc"}, false, true},
    {"t.longstring", "contains", "b", {"abc"}, false, true},
    {"t.char", "exact-match", "ab", {"ab"}, false, true},
    {"t.blob", "starts-with", "a", {"abc"}, false, true},
    {"t.zblob", "ends-with", "c", {"abc"}, false, true},
    // regular expressions are searched, not matched
    {"t.string", "regex", "b", {"abc"}, false, true},
    {"t.string", "regex", "^b$", {"abc"}, false, false},
    {"t.string", "regex", "^abc$", {"abc"}, false, true},
    {"t.string", "regex", "^.$", {"\xC3\xA9"}, false, true},                 // one code point
    {"t.string", "regex", "x", {std::string("abc\0xyz", 7)}, false, false},  // up to the first NUL
    {"t.string", "regex", "a", {"a", "b"}, true, false},
    {"t.string", "not-regex", "z", {"abc"}, false, true},
    {"t.string", "not-regex", "b", {"abc"}, false, false},
    // date-time: the full time stamp
    {DT.c_str(), "same-date-time", "2024-01-02 10:00:00", {"2024-01-02 10:00:00"}, false, true},
    {DT.c_str(), "same-date-time", "2024-01-02 10:00:00", {"2024-01-02 10:00:01"}, false, false},
    {DT.c_str(), "not-same-date-time", "2024-01-02 10:00:00", {"2024-01-02 10:00:01"}, false, true},
    {DT.c_str(), "earlier-date-time", "2024-01-02 10:00:00", {"2024-01-02 09:59:59"}, false, true},
    {DT.c_str(), "earlier-date-time", "2024-01-02 10:00:00", {"2024-01-02 10:00:00"}, false, false},
    {DT.c_str(), "later-date-time", "2024-01-02 10:00:00", {"2024-01-02 10:00:01"}, false, true},
    {DT.c_str(), "same-or-earlier-date-time", "2024-01-02 10:00:00", {"2024-01-02 10:00:00"}, false, true},
    {DT.c_str(), "same-or-earlier-date-time", "2024-01-02 10:00:00", {"2024-01-02 10:00:01"}, false, false},
    {DT.c_str(), "same-or-later-date-time", "2024-01-02 10:00:00", {"2024-01-02 10:00:00"}, false, true},
    {DT.c_str(), "same-or-later-date-time", "2024-01-02 10:00:00", {"2024-01-02 09:00:00"}, false, false},
    // date: the calendar day only
    {DT.c_str(), "same-date", "2024-01-02 10:00:00", {"2024-01-02 23:59:59"}, false, true},
    {DT.c_str(), "same-date", "2024-01-02 10:00:00", {"2024-01-03 00:00:00"}, false, false},
    {DT.c_str(), "not-same-date", "2024-01-02 10:00:00", {"2024-01-03 00:00:00"}, false, true},
    {DT.c_str(), "earlier-date", "2024-01-02 10:00:00", {"2024-01-01 23:00:00"}, false, true},
    {DT.c_str(), "earlier-date", "2024-01-02 10:00:00", {"2024-01-02 00:00:00"}, false, false},
    {DT.c_str(), "later-date", "2024-01-02 10:00:00", {"2024-01-03 00:00:00"}, false, true},
    {DT.c_str(), "same-or-earlier-date", "2024-01-02 10:00:00", {"2024-01-02 23:00:00"}, false, true},
    {DT.c_str(), "same-or-later-date", "2024-01-02 10:00:00", {"2024-01-02 01:00:00"}, false, true},
    {DT.c_str(), "same-or-later-date", "2024-01-02 10:00:00", {"2024-01-01 23:00:00"}, false, false},
    {"t.date", "same-date", "2024-01-02", {"2024-01-02"}, false, true},
    // time: the time of day only
    {DT.c_str(), "same-time", "2024-01-02 12:00:00", {"1999-05-05 12:00:00"}, false, true},
    {DT.c_str(), "not-same-time", "2024-01-02 12:00:00", {"2024-01-02 12:00:01"}, false, true},
    {DT.c_str(), "earlier-time", "2024-01-02 12:00:00", {"2030-05-05 11:59:00"}, false, true},
    {DT.c_str(), "earlier-time", "2024-01-02 12:00:00", {"2000-05-05 12:00:00"}, false, false},
    {DT.c_str(), "later-time", "2024-01-02 12:00:00", {"2000-05-05 12:00:01"}, false, true},
    {DT.c_str(), "same-or-earlier-time", "2024-01-02 12:00:00", {"2000-05-05 12:00:00"}, false, true},
    {DT.c_str(), "same-or-later-time", "2024-01-02 12:00:00", {"2000-05-05 11:00:00"}, false, false},
    {"t.time", "earlier-time", "12:00:00", {"11:59:00"}, false, true},
};

}  // namespace

TEST_F(ComparisonTest, EveryTypeEvaluatesAsSpecified) {
    std::set<std::string> covered;
    for (const Case& c : CASES) {
        SCOPED_TRACE(testing::PrintToString(c));
        const Comparison comparison = make(c.term, c.type, c.value, c.match_all);
        EXPECT_EQ(c.expected, evaluate(comparison, c.term, c.event_values));
        covered.insert(Comparison::getComparisonTypeAsString(comparison.getType()));
    }
    for (int type = 0; type < Comparison::TYPE_COUNT; ++type) {
        EXPECT_TRUE(covered.count(
            Comparison::getComparisonTypeAsString(static_cast<Comparison::ComparisonType>(type))))
            << "type " << type << " has no case";
    }
}

TEST_F(ComparisonTest, TypeNamesParseIgnoringCaseAndRoundTrip) {
    EXPECT_EQ(Comparison::TYPE_EQUALS, Comparison::parseComparisonType("Equals"));
    EXPECT_EQ(Comparison::TYPE_EQUALS, Comparison::parseComparisonType("EQUALS"));
    EXPECT_EQ(Comparison::TYPE_SAME_OR_LATER_TIME, Comparison::parseComparisonType("same-or-later-time"));
    EXPECT_THROW_MESSAGE(Comparison::parseComparisonType("EQUAL"), Comparison::UnknownComparisonTypeException,
                         "Could not parse unknown comparison type: equal");
    for (int i = 0; i < Comparison::TYPE_COUNT; ++i) {
        const auto type = static_cast<Comparison::ComparisonType>(i);
        EXPECT_EQ(type, Comparison::parseComparisonType(Comparison::getComparisonTypeAsString(type)));
        EXPECT_EQ(i >= Comparison::TYPE_EQUALS, Comparison::requiresValue(type)) << i;
    }
}

TEST_F(ComparisonTest, TypesMustFitTheTermDataType) {
    struct Fit {
        const char* term;
        const char* type;
        bool fits;
    };
    const Fit fits[] = {
        {"t.uint32", "contains", false},      {"t.null", "is-defined", true},
        {"t.object", "is-not-defined", true}, {"t.object", "equals", false},
        {"t.null", "exact-match", false},     {"t.string", "equals", false},
        {"t.datetime", "equals", false},      {"t.datetime", "same-time", true},
        {"t.date", "same-date", true},        {"t.date", "same-time", false},
        {"t.date", "same-date-time", false},  {"t.time", "later-time", true},
        {"t.time", "earlier-date", false},    {"t.blob", "regex", true},
        {"t.longdouble", "less-than", true},
    };
    for (const Fit& fit : fits) {
        SCOPED_TRACE(std::string(fit.term) + " " + fit.type);
        Comparison comparison(vocabulary.getTerm(vocabulary.findTerm(fit.term)));
        const auto type = Comparison::parseComparisonType(fit.type);
        EXPECT_EQ(fit.fits, comparison.checkForValidType(type));
        if (!fit.fits) {
            try {
                comparison.configure(type, "1", false);
                ADD_FAILURE();
            } catch (const Comparison::InvalidTypeForTermException& e) {
                EXPECT_EQ("Comparison type " + std::string(fit.type) + " is invalid for Term " + fit.term,
                          e.what());
            }
        }
    }
}

TEST_F(ComparisonTest, RuleValuesAreCheckedForTheDataType) {
    const struct {
        const char* term;
        const char* type;
        const char* value;
    } invalid[] = {
        {"t.int8", "greater-than", "abc"},        {"t.int8", "equals", ""},    {"t.double", "equals", "1.5x"},
        {"t.datetime", "same-date", "yesterday"}, {"t.time", "same-time", ""},
    };
    for (const auto& bad : invalid) {
        SCOPED_TRACE(std::string(bad.term) + " " + bad.type + " " + bad.value);
        try {
            make(bad.term, bad.type, bad.value);
            ADD_FAILURE();
        } catch (const Comparison::InvalidValueForTermException& e) {
            EXPECT_EQ(
                "Value \"" + std::string(bad.value) + "\" is invalid for comparison with Term " + bad.term,
                e.what());
        }
    }

    testsupport::LogCapture log("stream.Comparison");
    EXPECT_THROW_MESSAGE(
        make("t.string", "contains", "a\xFF"), Comparison::UnexpectedICUErrorCodeException,
        "Unexpected ICU error code in Comparison: u_strFromUTF8 returned U_INVALID_CHAR_FOUND");
    EXPECT_TRUE(
        log.contains("In Comparison::configure(), u_strFromUTF8() returned unexpected error code "
                     "U_INVALID_CHAR_FOUND; value = a\xFF"));

    // The form without a value.
    Comparison comparison(vocabulary.getTerm(vocabulary.findTerm("t.int8")));
    EXPECT_THROW(comparison.configure(Comparison::TYPE_EQUALS), Comparison::MissingRequiredValueException);
    EXPECT_THROW(
        Comparison(vocabulary.getTerm(vocabulary.findTerm("t.object"))).configure(Comparison::TYPE_EQUALS),
        Comparison::InvalidTypeForTermException);
    comparison.configure(Comparison::TYPE_IS_DEFINED);
    EXPECT_EQ(Comparison::TYPE_IS_DEFINED, comparison.getType());
}

TEST_F(ComparisonTest, EmptyPatternsWarnOnceWhenConfigured) {
    testsupport::LogCapture log("stream.Comparison");
    for (const char* type :
         {"exact-match", "contains", "starts-with", "ends-with", "ordered-before", "ordered-after"}) {
        const Comparison comparison = make("t.string", type, "");
        evaluate(comparison, "t.string", {"a", "b"});
    }
    EXPECT_EQ(
        (std::vector<std::string>{
            "WARN A CompareStringContains object was configured with an empty string as the value to search "
            "for.",
            "WARN A CompareStringStartsWith object was configured with an empty string as the value to "
            "compare against.",
            "WARN A CompareStringEndsWith object was configured with an empty string as the value to compare "
            "against.",
            "WARN A CompareStringOrderedBefore object was configured with an empty string as the value to "
            "compare against.",
            "WARN A CompareStringOrderedAfter object was configured with an empty string as the value to "
            "compare against."}),
        log.lines());
}

TEST_F(ComparisonTest, FailedRegexSearchThrowsButLeavesTheComparisonEnabled) {
    // Ambiguous alternatives exhaust the matcher's backtracking memory. Such
    // text comes from traffic: it must not switch the rule off for good, and
    // the caller reports it (rate-limited), so nothing is logged here.
    const Comparison comparison = make("t.string", "regex", "(x|xx)+$");
    testsupport::LogCapture log("stream.Comparison");
    const std::string text = std::string(64, 'x') + "y";
    EXPECT_THROW_MESSAGE(evaluate(comparison, "t.string", {text}), Comparison::RegexFailure, "str = " + text);
    EXPECT_TRUE(comparison.isEnabled());
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(evaluate(comparison, "t.string", {"xxx"}));
}

TEST_F(ComparisonTest, IllFormedTextRaisesConversionFailureWithoutDisabling) {
    const Comparison comparison = make("t.string", "not-regex", "c");
    for (const std::string text : {"ab\xFF"
                                   "c",
                                   "ab\xE2\x82"}) {
        EXPECT_TRUE(mftest::throwsMatching<Comparison::RegexUTF32ConversionFailure>(
            [&] { evaluate(comparison, "t.string", {text}); },
            [&](const Comparison::RegexUTF32ConversionFailure& e) {
                EXPECT_EQ(0u, std::string(e.what()).find("str = Invalid UTF-8")) << e.what();
            }));
    }
    EXPECT_TRUE(comparison.isEnabled());
}

TEST_F(ComparisonTest, MalformedExpressionFailsConfiguration) {
    Comparison comparison(vocabulary.getTerm(vocabulary.findTerm("t.string")));
    EXPECT_THROW(comparison.configure(Comparison::TYPE_REGEX, "(ab", false),
                 Comparison::UnexpectedICUErrorCodeException);
    EXPECT_EQ(Comparison::TYPE_FALSE, comparison.getType());  // the type is not stored
}

TEST_F(ComparisonTest, VocabularyChangesRefreshTheTerm) {
    Comparison comparison = make("t.int32", "equals", "7");
    Vocabulary changed = vocabulary;
    Vocabulary::Term term = changed.getTerm(changed.findTerm("t.int32"));
    term.type = Vocabulary::TYPE_STRING;
    changed.updateTerm(term);  // a new type gets a new reference
    comparison.updateVocabulary(changed);
    EXPECT_EQ(Vocabulary::TYPE_STRING, comparison.getTerm().type);
    EXPECT_EQ(changed.findTerm("t.int32"), comparison.getTermRef());
    // The rule no longer fits its term: evaluation refuses it.
    EventPtr event = makeEvent(vocabulary);
    event->insert(comparison.getTermRef(), Blob(event->getAllocator(), "7", 1));
    EXPECT_THROW(comparison.evaluateRange(event->equal_range(comparison.getTermRef())),
                 Comparison::InvalidComparisonException);

    changed.removeTerm("t.int32");
    EXPECT_THROW(comparison.updateVocabulary(changed), Vocabulary::TermNoLongerDefinedException);
}

TEST_F(ComparisonTest, ValueOfAnotherAlternativeRaisesBadGet) {
    const Comparison numeric = make("t.uint32", "equals", "7");
    const Comparison text = make("t.string", "contains", "7");
    EventPtr event = makeEvent(vocabulary);
    event->insert(numeric.getTermRef(), 7);  // int, not unsigned int
    event->insert(text.getTermRef(), 7u);
    EXPECT_THROW(numeric.evaluateRange(event->equal_range(numeric.getTermRef())), boost::bad_get);
    EXPECT_THROW(text.evaluateRange(event->equal_range(text.getTermRef())), boost::bad_get);
}

TEST_F(ComparisonTest, CatalogueXml) {
    std::ostringstream out;
    Comparison::writeComparisonsXML(out);
    std::istringstream in(out.str());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(54u, lines.size());
    EXPECT_EQ(
        "<Comparison id=\"false\"><Arity>1</Arity><Category>generic</Category><Category>numeric</Category>"
        "<Category>string</Category><Category>date_time</Category><Category>date</Category>"
        "<Category>time</Category></Comparison>",
        lines[0]);
    EXPECT_EQ(
        "<Comparison id=\"same-date\"><Arity>2</Arity><Category>date_time</Category><Category>date</Category>"
        "</Comparison>",
        lines[42]);
}

TEST_F(ComparisonTest, ContainsGivesFreshAnswersWhenUsedAgain) {
    const Comparison comparison = make("t.string", "contains-primary", "needle");
    const std::pair<const char*, bool> texts[] = {
        {"a NEEDLE here", true}, {"nothing", false},  {"needl", false},
        {"needle", true},        {"xx nEEdle", true}, {"", false},
    };
    for (int round = 0; round < 3; ++round) {
        for (const auto& [text, expected] : texts)
            EXPECT_EQ(expected, evaluate(comparison, "t.string", {text})) << text;
    }
    EXPECT_TRUE(evaluate(comparison, "t.string", {"no", "two needles"}));
}

// The time all matches of a scope take is bounded too: past the budget, a match fails at once
// instead of running, and a scope inside another has at most what the outer one has left.
// Many values of slow text under one budget: once it is spent, the next value fails at once.
TEST_F(ComparisonTest, SlowMatchesStopAtTheirScopesBudget) {
    const Comparison comparison = make("t.string", "regex", "(a|aa)+c");
    const std::string slow(26, 'a');  // each match runs until the matcher's own time limit
    const ferrowind::RegexBudget::Scope budget(std::chrono::milliseconds(1));
    std::size_t tried = 0;
    for (; tried < 1000 && !ferrowind::RegexBudget::spent(); ++tried) {
        try {
            evaluate(comparison, "t.string", {slow});
        } catch (const Comparison::RegexFailure&) {
        }
    }
    EXPECT_TRUE(ferrowind::RegexBudget::spent());
    EXPECT_LT(tried, 1000u);
    EXPECT_THROW_MESSAGE(evaluate(comparison, "t.string", {slow}), Comparison::RegexFailure,
                         "str = time budget spent before matching " + slow);
}

TEST(RegexBudgetTest, MatchesShareTheirScopesTime) {
    using ferrowind::RegexBudget;
    EXPECT_FALSE(RegexBudget::spent());  // no scope: no budget
    {
        const RegexBudget::Scope outer(std::chrono::milliseconds(10));
        EXPECT_FALSE(RegexBudget::spent());
        {
            const RegexBudget::Scope inner(std::chrono::seconds(5));  // at most the outer's 10 ms
            RegexBudget::charge(std::chrono::milliseconds(6));
            EXPECT_FALSE(RegexBudget::spent());
            RegexBudget::charge(std::chrono::milliseconds(6));
            EXPECT_TRUE(RegexBudget::spent());
        }
        EXPECT_TRUE(RegexBudget::spent());  // the inner scope's spending was the outer's
    }
    EXPECT_FALSE(RegexBudget::spent());
}
