// Which events a stream gets: event type, the filter's comparisons over the
// event's values, and failures that stay inside the failing stream.
#include "streams/support/StreamsFixture.hpp"

#include "core/support/LogCapture.hpp"

#include <gtest/gtest.h>
#include <unicode/uloc.h>

#include <cmath>

using namespace ferrowind;
using streamtest::epochPlus;
using streamtest::EventBuilder;
using streamtest::makeRawStream;

namespace {

class StreamFilter : public ::testing::Test {
protected:
    void SetUp() override {
        // Collation follows the default locale.
        UErrorCode status = U_ZERO_ERROR;
        uloc_setDefault("en_US", &status);
        ASSERT_TRUE(U_SUCCESS(status));
    }
};

std::shared_ptr<RawEventStream> filtered(const std::string& comparisons, bool match_all = false) {
    return makeRawStream(R"({"id": "f", "extras": {"eventType": "flow.tcp-event", "max": 1},
        "fields": [{"name": "t", "term": "test.text"}],
        "filters": {"matchAllComparisons": )" +
                         std::string(match_all ? "true" : "false") + R"(, "comparisons": [)" + comparisons +
                         "]}}");
}

std::string rule(const std::string& term, const std::string& type, const std::string& value,
                 bool all_values) {
    return R"({"term": ")" + term + R"(", "type": ")" + type + R"(", "value": ")" + value +
           R"(", "matchAllValues": )" + (all_values ? "true" : "false") + "}";
}

EventPtr texts(const std::vector<std::string>& values) {
    EventBuilder builder;
    for (const std::string& v : values) builder.text("test.text", v);
    return builder.get();
}

const std::string HOSTILE = std::string(64, 'x') + "y";
const std::string FAILING_REGEX = R"({"term": "test.text", "type": "regex", "value": "(x|xx)+$"})";

}  // namespace

TEST_F(StreamFilter, EdgeCases) {
    struct Case {
        std::string rule;
        EventPtr event;
        bool expected;
    };
    const EventPtr none = EventBuilder();
    const EventPtr one_two_three =
        EventBuilder().value("test.int32", 1).value("test.int32", 2).value("test.int32", 3);
    const EventPtr nan = EventBuilder().value("test.double", std::nan(""));
    const EventPtr late_evening =
        EventBuilder().value("test.date", epochPlus(1700000000000000LL));  // 22:13:20
    const Case cases[] = {
        // No value: the loop's answer is the all-values switch.
        {rule("test.int32", "equals", "1", false), none, false},
        {rule("test.int32", "equals", "1", true), none, true},
        {rule("test.int32", "not-equals", "1", false), none, true},
        {rule("test.int32", "not-equals", "1", true), none, false},
        {R"({"term": "test.int32", "type": "is-not-defined"})", none, true},
        {R"({"term": "flow.tcp-event", "type": "is-defined"})", none, true},  // the event's own type
        {rule("test.int32", "greater-than", "2", false), one_two_three, true},
        {rule("test.int32", "greater-than", "2", true), one_two_three, false},
        // Negation applies to the whole range.
        {rule("test.text", "not-contains", "abc", false), texts({"xabcx", "zzz"}), false},
        {rule("test.text", "not-contains", "abc", true), texts({"xabcx", "zzz"}), true},
        {rule("test.text", "exact-match-primary", "Strasse", false), texts({"strasse"}), true},
        {rule("test.text", "exact-match", "Strasse", false), texts({"strasse"}), false},
        {rule("test.text", "contains", "", false), texts({"anything"}), true},
        {rule("test.text", "contains", "", false), texts({""}), true},
        {rule("test.text", "ordered-before", "", false), texts({"a"}), false},
        {rule("test.text", "ordered-before", "", false), texts({""}), false},
        {rule("test.text", "ordered-after", "", false), texts({"a"}), true},
        {rule("test.text", "ordered-after", "", false), texts({""}), false},
        {rule("test.text", "starts-with", "abcd", false), texts({"abc"}), false},
        {rule("test.text", "ends-with", "abc", false), texts({"xxabc"}), true},
        {rule("test.text", "regex", "b+", false), texts({"abbbc"}), true},
        {rule("test.text", "regex", "^b", false), texts({"abbbc"}), false},
        {rule("test.text", "not-regex", "^b", false), texts({"abbbc"}), true},
        {rule("test.double", "equals", "1", false), nan, false},
        {rule("test.double", "not-equals", "1", false), nan, true},
        {rule("test.date", "same-date", "2023-11-14 01:00:00", false), late_evening, true},
        {rule("test.date", "same-date", "2023-11-15 22:13:20", false), late_evening, false},
        {rule("test.date", "same-time", "2001-02-03 22:13:20", false), late_evening, true},
        {rule("test.date", "same-time", "2023-11-14 22:13:21", false), late_evening, false},
        {rule("test.date", "earlier-date-time", "2023-11-14 22:13:21", false), late_evening, true},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected, filtered(c.rule)->matches(c.event)) << c.rule;
}

TEST_F(StreamFilter, MatchAllComparisonsOrAny) {
    const std::string a = rule("test.text", "contains", "a", false);
    const std::string b = rule("test.text", "contains", "b", false);
    EXPECT_TRUE(filtered(a + "," + b, true)->matches(texts({"ab"})));
    EXPECT_FALSE(filtered(a + "," + b, true)->matches(texts({"a"})));
    EXPECT_TRUE(filtered(a + "," + b, false)->matches(texts({"b"})));
    EXPECT_FALSE(filtered(a + "," + b, false)->matches(texts({"c"})));
    // No comparison: every event of the type.
    EXPECT_TRUE(filtered("")->matches(texts({"c"})));
}

TEST_F(StreamFilter, EventTypeGatesWhateverTheFilter) {
    const auto stream = filtered(R"({"term": "test.text", "type": "true"})");
    EXPECT_TRUE(stream->matches(EventBuilder("flow.tcp-event")));
    EXPECT_FALSE(stream->matches(EventBuilder("flow.udp-event")));
    SerializedEvents out;
    EXPECT_EQ(0u, stream->offer(EventBuilder("flow.udp-event"), out));
    EXPECT_TRUE(out.empty());
}

TEST_F(StreamFilter, FailedRegexIsPassedOverForThatEventOnly) {
    testsupport::LogCapture log("stream.Stream");
    // Alone in an "any" chain: the hostile event does not pass...
    const auto any = filtered(FAILING_REGEX);
    EXPECT_FALSE(any->matches(texts({HOSTILE})));
    EXPECT_EQ(1u, any->getErrorCount());
    // ...and the rule still judges the next events (crafted traffic cannot
    // switch the filter off).
    EXPECT_TRUE(any->matches(texts({"xxx"})));
    EXPECT_FALSE(any->matches(texts({"abc"})));

    // In an "all" chain the failed rule does not stop the event.
    const auto all = filtered(FAILING_REGEX + "," + rule("test.text", "starts-with", "x", false), true);
    EXPECT_TRUE(all->matches(texts({HOSTILE})));
    EXPECT_FALSE(all->matches(texts({"abc"})));
    // Nested quantifiers that backtrack without end are stopped by the
    // matcher's time limit rather than holding the processing thread.
    const auto nested = filtered(R"({"term": "test.text", "type": "regex", "value": "^(\\w+\\s?)*$"})");
    EXPECT_FALSE(nested->matches(texts({std::string(10000, 'a') + "!"})));
    EXPECT_EQ(1u, nested->getErrorCount());
    EXPECT_TRUE(nested->matches(texts({"hello world"})));
    EXPECT_TRUE(log.contains("ERROR Stream f: regular expression search failed: str = " + HOSTILE +
                             " (0 more errors since the last report)"));
}

TEST_F(StreamFilter, OneStreamsFailureStaysInThatStream) {
    testsupport::LogCapture log("stream.Stream");
    // The value under test.int32 is of the wrong kind: the filter of one
    // stream, the document of another and the statistics of a third fail.
    const EventPtr bad =
        EventBuilder().value("test.int32", 5UL).value("flow.cs-bytes", 9U).text("test.text", "ok");
    const auto by_filter = filtered(rule("test.int32", "equals", "5", false));
    const auto by_document = makeRawStream(R"({"id": "d", "extras": {"eventType": "flow.tcp-event", "max": 1},
        "fields": [{"name": "n", "term": "test.int32"}]})");
    const auto healthy = makeRawStream(R"({"id": "h", "extras": {"eventType": "flow.tcp-event", "max": 1},
        "fields": [{"name": "t", "term": "test.text"}]})");
    const StreamCollection streams = {by_filter, by_document, healthy};
    std::vector<std::size_t> handed_out;
    std::vector<std::string> documents;
    for (int i = 0; i < 3; ++i) {
        for (const StreamPtr& stream : streams) {
            SerializedEvents out;
            EXPECT_NO_THROW(handed_out.push_back(stream->offer(bad, out)));
            for (const SerializedEvent& e : out) documents.emplace_back(e.m_json);
        }
    }
    EXPECT_EQ((std::vector<std::size_t>{0, 0, 1, 0, 0, 1, 0, 0, 1}), handed_out);
    EXPECT_EQ(std::vector<std::string>(3, R"({"t":"ok"})"), documents);
    EXPECT_EQ(3u, by_filter->getErrorCount());
    EXPECT_EQ(6u, by_document->getErrorCount());  // the document, then the byte term
    EXPECT_EQ(3u, healthy->getErrorCount());      // its document went out; its statistics failed
    // Rate-limited: one record per stream for all its failures.
    const std::vector<std::string> lines = log.lines();
    EXPECT_EQ(3u, lines.size());
    for (const std::string& line : lines) EXPECT_EQ(0u, line.find("ERROR Stream ")) << line;
}
