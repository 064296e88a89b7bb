#include <ferrowind/RuleChain.hpp>
#include <ferrowind/YajlGen.hpp>
#include <ferrowind/YajlParser.hpp>

#include "core/support/RulesFixture.hpp"

#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <memory>
#include <string>

using namespace ferrowind;
using testsupport::makeEvent;

namespace {

class RuleChainTest : public testing::Test {
protected:
    void SetUp() override { testsupport::useFixedIcuLocale(); }

    // Configures `chain` from the children of a <Stream> element.
    void fromXml(RuleChain& chain, const std::string& children) {
        const std::string text = "<Stream>" + children + "</Stream>";
        m_doc.reset(
            xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, XML_PARSE_NOBLANKS));
        ASSERT_TRUE(m_doc);
        chain.setConfig(vocabulary, xmlDocGetRootElement(m_doc.get())->children);
    }
    static void fromJson(RuleChain& chain, const std::string& json, const Vocabulary& vocabulary) {
        const YajlParser parser(json);
        chain.parseConfig(parser.get(), vocabulary);
    }
    static std::string toJson(const RuleChain& chain) {
        YajlGen gen;
        gen.mapOpen();
        chain.emitConfig(gen);
        gen.mapClose();
        const unsigned char* buf = nullptr;
        std::size_t len = 0;
        yajl_gen_get_buf(gen.get(), &buf, &len);
        return std::string(reinterpret_cast<const char*>(buf), len);
    }
    // A comparison that disables itself on its first event.
    static std::string failingRegex() {
        return R"({"term": "t.string", "type": "regex", "value": "(x|xx)+$"})";
    }
    EventPtr stringEvent(const std::string& text) { return makeEvent(vocabulary, "t.string", {text}); }

    Vocabulary vocabulary = testsupport::makeRulesVocabulary();
    std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> m_doc{nullptr, xmlFreeDoc};
};

const std::string LONG_X = std::string(64, 'x') + "y";

}  // namespace

TEST_F(RuleChainTest, XmlConfiguration) {
    RuleChain chain;
    fromXml(
        chain,
        "<Name>ignored</Name>"
        "<MatchAllComparisons>true</MatchAllComparisons>"
        "<Comparison><Term>urn:vocab:t#uint32</Term><Type>Greater-Than</Type><Value>10</Value></Comparison>"
        "<Other/>"
        "<Comparison><Term>t.string</Term><Type>is-defined</Type><MatchAllValues>true</MatchAllValues>"
        "</Comparison>"
        "<Comparison><Term>t.string</Term><Type>contains</Type><Value/>"
        "<MatchAllValues>TRUE</MatchAllValues></Comparison>");
    ASSERT_EQ(3u, chain.getComparisons().size());
    EXPECT_TRUE(chain.getMatchAllComparisons());
    const Comparison& first = chain.getComparisons()[0];
    EXPECT_EQ("t.uint32", first.getTerm().id);
    EXPECT_EQ(Comparison::TYPE_GREATER_THAN, first.getType());
    EXPECT_EQ("10", first.getValue());
    EXPECT_TRUE(chain.getComparisons()[1].getMatchAllValues());
    EXPECT_EQ("", chain.getComparisons()[2].getValue());
    EXPECT_FALSE(chain.getComparisons()[2].getMatchAllValues());  // only "true" itself

    EventPtr event = makeEvent(vocabulary, "t.uint32", {"11"});
    EXPECT_FALSE(chain.matches(event));  // no t.string value
    testsupport::addValue(*event, vocabulary.getTerm(vocabulary.findTerm("t.string")), "x");
    EXPECT_TRUE(chain.matches(event));

    // A new configuration replaces the old one.
    for (const char* flag : {"True", "1", ""}) {
        fromXml(chain, std::string("<MatchAllComparisons>") + flag + "</MatchAllComparisons>");
        EXPECT_FALSE(chain.getMatchAllComparisons()) << flag;
        EXPECT_TRUE(chain.empty());
    }
}

TEST_F(RuleChainTest, XmlErrors) {
    struct Bad {
        const char* xml;
        const char* message;
    };
    const Bad cases[] = {
        {"<Comparison><Type>true</Type></Comparison>",
         "Comparison rule configuration is missing a term identifier"},
        {"<Comparison><Term></Term><Type>true</Type></Comparison>",
         "Comparison rule configuration is missing a term identifier"},
        {"<Comparison><Term>urn:vocab:t#nothing</Term><Type>true</Type></Comparison>",
         "Unable to find required Vocabulary term for Comparison rule: urn:vocab:t#nothing"},
        {"<Comparison><Term>t.int8</Term></Comparison>",
         "Comparison rule configuration does not include a comparison type"},
        {"<Comparison><Term>t.int8</Term><Type>equals</Type></Comparison>",
         "Comparison rule configuration is missing a required comparison value"},
        {"<Comparison><Term>t.int8</Term><Type>equals</Type><Value></Value></Comparison>",
         "Value \"\" is invalid for comparison with Term t.int8"},
        {"<Comparison><Term>t.int8</Term><Type>equal</Type><Value>1</Value></Comparison>",
         "Could not parse unknown comparison type: equal"},
    };
    for (const Bad& bad : cases) {
        RuleChain chain;
        try {
            fromXml(chain, bad.xml);
            ADD_FAILURE() << bad.xml;
        } catch (const std::exception& e) {
            EXPECT_STREQ(bad.message, e.what()) << bad.xml;
        }
    }
    // A failure keeps what was built before it.
    RuleChain chain;
    EXPECT_THROW(fromXml(chain,
                         "<MatchAllComparisons>true</MatchAllComparisons>"
                         "<Comparison><Term>t.int8</Term><Type>is-defined</Type></Comparison>"
                         "<Comparison><Term>t.int8</Term><Type>equals</Type></Comparison>"),
                 RuleChain::EmptyValueException);
    EXPECT_EQ(1u, chain.getComparisons().size());
    EXPECT_TRUE(chain.getMatchAllComparisons());
}

TEST_F(RuleChainTest, JsonConfigurationWritesBackIdentically) {
    RuleChain chain;
    fromJson(chain, R"({"matchAllComparisons": true, "comparisons": [
        {"term": "urn:vocab:t#string", "type": "CONTAINS", "value": "b", "matchAllValues": true},
        {"term": "t.object", "type": "is-defined", "value": "ignored"},
        {"term": "t.int64", "type": "less-than", "value": "-3", "matchAllValues": "true"},
        {"term": "t.string", "type": "exact-match"}
    ]})",
             vocabulary);
    const std::string expected =
        R"({"matchAllComparisons":true,"comparisons":[)"
        R"({"term":"t.string","type":"contains","value":"b","matchAllValues":true},)"
        R"({"term":"t.object","type":"is-defined","value":"","matchAllValues":false},)"
        R"({"term":"t.int64","type":"less-than","value":"-3","matchAllValues":false},)"
        R"({"term":"t.string","type":"exact-match","value":"","matchAllValues":false}]})";
    EXPECT_EQ(expected, toJson(chain));

    RuleChain again;
    fromJson(again, expected, vocabulary);
    EXPECT_EQ(expected, toJson(again));
}

TEST_F(RuleChainTest, JsonLeniencyAndErrors) {
    RuleChain chain;
    for (const char* json : {R"({})", R"({"comparisons": {}})", R"({"matchAllComparisons": "true"})"}) {
        fromJson(chain, json, vocabulary);
        EXPECT_TRUE(chain.empty()) << json;
        EXPECT_FALSE(chain.getMatchAllComparisons()) << json;
        EXPECT_TRUE(chain.matches(makeEvent(vocabulary))) << json;
    }

    struct Bad {
        const char* json;
        const char* message;
    };
    const Bad cases[] = {
        {R"([])", "JSON parsing error"},
        {R"("filters")", "JSON parsing error"},
        {R"({"comparisons": [{"term": "urn:vocab:t#nothing", "type": "true"}]})",
         "Unable to find Term identifier: urn:vocab:t#nothing"},
        {R"({"comparisons": [{"type": "true"}]})", "Unable to find Term identifier: "},
        {R"({"comparisons": [7]})", "Unable to find Term identifier: "},
        {R"({"comparisons": [{"term": "t.int8", "type": ""}]})",
         "Comparison rule configuration does not include a comparison type"},
        {R"({"comparisons": [{"term": "t.int8", "type": "equals"}]})",
         "Value \"\" is invalid for comparison with Term t.int8"},
        {R"({"comparisons": [{"term": "t.uint32", "type": "contains", "value": "x"}]})",
         "Comparison type contains is invalid for Term t.uint32"},
    };
    for (const Bad& bad : cases) {
        fromJson(chain, R"({"comparisons": [{"term": "t.int8", "type": "true"}]})", vocabulary);
        try {
            fromJson(chain, bad.json, vocabulary);
            ADD_FAILURE() << bad.json;
        } catch (const std::exception& e) {
            EXPECT_STREQ(bad.message, e.what()) << bad.json;
        }
    }
    // A configuration that is not an object changes nothing.
    fromJson(chain, R"({"comparisons": [{"term": "t.int8", "type": "true"}]})", vocabulary);
    EXPECT_THROW(fromJson(chain, "[]", vocabulary), YajlParser::JSONParseException);
    EXPECT_EQ(1u, chain.getComparisons().size());
    EXPECT_THROW(chain.parseConfig(nullptr, vocabulary), YajlParser::JSONParseException);
}

TEST_F(RuleChainTest, MatchAllAndMatchAny) {
    const std::string contains_a = R"({"term": "t.string", "type": "contains", "value": "a"})";
    const std::string contains_b = R"({"term": "t.string", "type": "contains", "value": "b"})";
    struct Case {
        bool all;
        const char* text;
        bool expected;
    };
    const Case cases[] = {{true, "ab", true},  {true, "a", false}, {true, "c", false},
                          {false, "ab", true}, {false, "b", true}, {false, "c", false}};
    for (const Case& c : cases) {
        RuleChain chain;
        fromJson(chain,
                 std::string("{\"matchAllComparisons\": ") + (c.all ? "true" : "false") +
                     ", \"comparisons\": [" + contains_a + "," + contains_b + "]}",
                 vocabulary);
        EXPECT_EQ(c.expected, chain.matches(stringEvent(c.text))) << c.all << " " << c.text;
    }
}

TEST_F(RuleChainTest, EventTypeTermIsDefinedByTheEventItself) {
    RuleChain chain;
    fromJson(chain, R"({"comparisons": [{"term": "t.event", "type": "is-defined"}]})", vocabulary);
    const EventPtr event = makeEvent(vocabulary);  // of type t.event, no values
    EXPECT_TRUE(chain.matches(event));
    fromJson(chain, R"({"comparisons": [{"term": "t.event", "type": "is-not-defined"}]})", vocabulary);
    EXPECT_FALSE(chain.matches(event));
    // Another object term is judged by the values.
    fromJson(chain, R"({"comparisons": [{"term": "t.object", "type": "is-not-defined"}]})", vocabulary);
    EXPECT_TRUE(chain.matches(event));
}

TEST_F(RuleChainTest, FailedRegexIsPassedOverForThatEventOnly) {
    // "all": the failed comparison counts as passed for that event; later
    // events are judged by it again.
    RuleChain all;
    fromJson(all, R"({"matchAllComparisons": true, "comparisons": [)" + failingRegex() + "]}", vocabulary);
    EXPECT_TRUE(all.matches(stringEvent(LONG_X)));
    EXPECT_TRUE(all.getComparisons()[0].isEnabled());
    EXPECT_FALSE(all.matches(stringEvent("anything")));
    EXPECT_TRUE(all.matches(stringEvent("xxx")));

    // "any": the failed comparison does not match; the next one still decides.
    RuleChain any;
    fromJson(any,
             R"({"comparisons": [)" + failingRegex() +
                 R"(, {"term": "t.string", "type": "starts-with", "value": "x"}]})",
             vocabulary);
    EXPECT_TRUE(any.matches(stringEvent(LONG_X)));
    EXPECT_FALSE(any.matches(stringEvent("y")));
    EXPECT_TRUE(any.matches(stringEvent("xxx")));

    RuleChain only;
    fromJson(only, R"({"comparisons": [)" + failingRegex() + "]}", vocabulary);
    EXPECT_FALSE(only.matches(stringEvent(LONG_X)));
    EXPECT_TRUE(only.matches(stringEvent("xxx")));  // crafted text did not turn the filter off
}

TEST_F(RuleChainTest, IllFormedTextLeavesTheChain) {
    RuleChain chain;
    fromJson(chain, R"({"comparisons": [{"term": "t.string", "type": "regex", "value": "a"}]})", vocabulary);
    EXPECT_THROW(chain.matches(stringEvent("\xFF"
                                           "a")),
                 Comparison::RegexUTF32ConversionFailure);
    EXPECT_TRUE(chain.getComparisons()[0].isEnabled());
}

TEST_F(RuleChainTest, VocabularyUpdatesReachEveryComparison) {
    RuleChain chain;
    fromJson(chain,
             R"({"comparisons": [{"term": "t.string", "type": "is-defined"},
                                 {"term": "t.int8", "type": "equals", "value": "1"}]})",
             vocabulary);
    Vocabulary changed = vocabulary;
    changed.removeTerm("t.null");  // renumbered copy: every later term moves down
    const Vocabulary renumbered = changed;
    chain.updateVocabulary(renumbered);
    EXPECT_EQ(renumbered.findTerm("t.string"), chain.getComparisons()[0].getTermRef());
    EXPECT_EQ(renumbered.findTerm("t.int8"), chain.getComparisons()[1].getTermRef());
    EXPECT_NE(vocabulary.findTerm("t.int8"), renumbered.findTerm("t.int8"));

    changed.removeTerm("t.int8");
    EXPECT_THROW(chain.updateVocabulary(changed), Vocabulary::TermNoLongerDefinedException);
}
