// Streams built from the configuration application's JSON: defaults, the
// lenient readers, and every refusal with its message.
#include "streams/support/StreamsFixture.hpp"

#include <marrowfin/streams/StreamFactory.hpp>

#include <ferrowind/YajlParser.hpp>

#include "core/support/LogCapture.hpp"

#include <gtest/gtest.h>

using namespace ferrowind;
using streamtest::makeRawStream;
using streamtest::rawStreamError;
using streamtest::ref;

namespace {

// A raw stream that writes nothing but what the test adds.
std::string withType(const std::string& members) {
    return R"({"id": "s1", "extras": {"eventType": "flow.tcp-event"})" + members + "}";
}

std::string oneField(const std::string& field) { return withType(R"(, "fields": [)" + field + "]"); }

const char* const UNKNOWN = "Stream configuration references an unknown event type: ";
const char* const UNKNOWN_TERM = "Stream configuration references an unknown term: ";
const char* const EXTRACTION = "Stream configuration using an invalid content extraction - ";

}  // namespace

TEST(StreamConfig, IdOnlyObjectTakesEveryDefault) {
    // The base reads it; the raw kind then wants an event type.
    RawEventStream stream;
    const YajlParser parser(R"({"id": "s1"})");
    try {
        stream.parseConfig(parser.get(), streamtest::vocabulary());
        FAIL();
    } catch (const Stream::EventTypeRequiredException& e) {
        EXPECT_STREQ("Stream configuration missing required eventType", e.what());
    }
    EXPECT_EQ(1, stream.getInterval());
    EXPECT_EQ(10000u, stream.getMax());
    EXPECT_FALSE(stream.isCompressed());
    EXPECT_EQ(Vocabulary::UNDEFINED_TERM_REF, stream.getEventTermType());
    EXPECT_EQ("stream:s1", stream.getSource());
    EXPECT_EQ("stream:event", stream.getSourcetype());
    EXPECT_EQ("", stream.getIndex());
    EXPECT_EQ(0, stream.getExpirationTime());
    EXPECT_FALSE(stream.hasExpired(2000000000));
    EXPECT_EQ("/streams/s1", stream.generateResource());
    // Without fields the stream needs the whole vocabulary but its object terms.
    const Vocabulary& v = streamtest::vocabulary();
    std::set<unsigned long> terms;
    stream.collectAllTerms(terms);
    for (Vocabulary::TermRef r = 1; r <= v.getLastTermRef(); ++r) {
        EXPECT_EQ(v.getTerm(r).type != Vocabulary::TYPE_OBJECT, terms.count(r) == 1) << v.getTerm(r).id;
    }
}

TEST(StreamConfig, ExtrasAreReadLeniently) {
    struct Case {
        std::string extras;
        int interval;
        std::uint64_t max;
        bool compressed;
    };
    const Case cases[] = {
        {R"("interval": 0)", 1, 10000, false},
        {R"("interval": 65536)", 1, 10000, false},
        {R"("interval": 65537)", 1, 10000, false},
        {R"("interval": 1.5)", 1, 10000, false},
        {R"("interval": "30")", 1, 10000, false},
        {R"("interval": 30, "max": 0, "compressed": true)", 30, 0, true},
        {R"("max": "10", "compressed": "true")", 1, 10000, false},
        {R"("max": 1)", 1, 1, false},
    };
    for (const Case& c : cases) {
        const auto stream =
            makeRawStream(R"({"id": "s1", "extras": {"eventType": "flow.tcp-event", )" + c.extras + "}}");
        EXPECT_EQ(c.interval, stream->getInterval()) << c.extras;
        EXPECT_EQ(c.max, stream->getMax()) << c.extras;
        EXPECT_EQ(c.compressed, stream->isCompressed()) << c.extras;
    }
}

TEST(StreamConfig, PlacementAndExpiry) {
    const auto stream = makeRawStream(withType(
        R"(, "index": "main", "source": "", "sourcetype": "", "expirationDate": 1700000000, "statsOnly": true)"));
    EXPECT_EQ("main", stream->getIndex());
    EXPECT_EQ("stream:s1", stream->getSource());
    EXPECT_EQ("stream:flow", stream->getSourcetype());  // from the event type's prefix
    EXPECT_TRUE(stream->isStatsOnly());
    EXPECT_FALSE(stream->hasExpired(1699999999));
    EXPECT_TRUE(stream->hasExpired(1700000000));

    const auto named = makeRawStream(withType(R"(, "source": "src", "sourcetype": "st", "statsOnly": 1)"));
    EXPECT_EQ("src", named->getSource());
    EXPECT_EQ("st", named->getSourcetype());
    EXPECT_FALSE(named->isStatsOnly());
}

TEST(StreamConfig, RefusalsAndTheirMessages) {
    const std::pair<std::string, std::string> cases[] = {
        {"[]", "JSON parsing error"},
        {R"({"extras": {"eventType": "flow.tcp-event"}})", "JSON parsing error"},
        {R"({"id": "", "extras": {"eventType": "flow.tcp-event"}})", "JSON parsing error"},
        {R"({"id": 7, "extras": {"eventType": "flow.tcp-event"}})", "JSON parsing error"},
        {R"({"id": "s1", "extras": {"eventType": "no.such-event"}})", std::string(UNKNOWN) + "no.such-event"},
        {R"({"id": "s1", "fields": [{"name": "a", "term": "flow.hostname"}]})",
         "Stream configuration missing required eventType"},
        {oneField(R"({"term": "flow.hostname"})"), "JSON parsing error"},
        {oneField(R"({"name": "a"})"), UNKNOWN_TERM},
        {oneField(R"({"name": "a", "term": "no.term"})"), std::string(UNKNOWN_TERM) + "no.term"},
        {oneField(R"({"name": "a", "term": "flow.hostname", "aggType": "avg"})"), "Invalid aggType - avg"},
        {oneField(R"({"name": "a", "term": "flow.hostname", "aggType": 3})"),
         "Invalid aggType - Must be a string or an array"},
        {oneField(R"({"name": "a", "term": "flow.hostname", "aggType": ["sum", 2]})"), "JSON parsing error"},
        {oneField(R"({"name": "a", "term": "test.object"})"), "Term test.object is not a valid field term."},
        {oneField(R"({"name": "a", "term": "time.end-time", "aggType": ["max"]})"),
         "Invalid aggType - Term time.end-time can't be aggregated."},
        {withType(R"(, "filters": {"comparisons": [{"term": "no.term", "type": "true"}]})"),
         "Unable to find Term identifier: no.term"},
    };
    for (const auto& [json, message] : cases) EXPECT_EQ(message, rawStreamError(json)) << json;
}

TEST(StreamConfig, TransformationRefusals) {
    auto transform = [](const std::string& term, const std::string& body) {
        return oneField(R"({"name": "x", "term": ")" + term + R"(", "transformation": {)" + body + "}}");
    };
    const std::pair<std::string, std::string> cases[] = {
        {transform("test.text", R"("type": "sha512")"),
         std::string(EXTRACTION) +
             "invalid transformation type: \"sha512\" -- valid types are regex, md5_hash, or hex"},
        {transform("test.text", R"("value": "x")"),
         std::string(EXTRACTION) +
             "invalid transformation type: \"\" -- valid types are regex, md5_hash, or hex"},
        {transform("test.text", R"("type": "md5_hash", "hashOffset": 30, "hashLen": 3)"),
         std::string(EXTRACTION) + "transformation.hashOffset + transformation.hashLen must be <= 32"},
        {transform("test.text", R"("type": "md5_hash", "hashLen": 0)"),
         std::string(EXTRACTION) + "transformation.hashLen must be positive."},
        {transform("test.text", R"("type": "md5_hash", "hashLen": 33)"),
         std::string(EXTRACTION) + "transformation.hashLen must be <= 32"},
        {transform("test.text", R"("type": "sha512_hash", "hashLen": "4")"),
         std::string(EXTRACTION) + "transformation.hashLen must be an integer."},
        {transform("test.text", R"("type": "md5_hash", "hashOffset": 32)"),
         std::string(EXTRACTION) + "transformation.hashOffset must be < 32"},
        {transform("test.text", R"("type": "md5_hash", "hashOffset": -1)"),
         std::string(EXTRACTION) + "transformation.hashOffset must be non-negative."},
        {transform("test.text", R"("type": "md5_hash", "hashOffset": 1.5)"),
         std::string(EXTRACTION) + "transformation.hashOffset must be an integer."},
        {transform("test.text", R"("type": "md5_hash", "hashSalt": ")" + std::string(33, 's') + "\""),
         std::string(EXTRACTION) + "transformation.hashSalt must be < 32"},
        {transform("test.text", R"("type": "md5_hash", "hashSalt": 5)"),
         std::string(EXTRACTION) + "transformation.hashSalt must be a string."},
        {transform("test.text", R"("type": "regex")"), "JSON parsing error"},
        {transform("test.int32", R"("type": "regex", "value": "1")"),
         std::string(EXTRACTION) + "term type not allowed for content extraction: test.int32"},
        {transform("time.end-time", R"("type": "hex")"),
         std::string(EXTRACTION) + "term type not allowed for content extraction: time.end-time"},
        {transform("test.text",
                   R"("type": "regex", "value": "a", "hashExtracted": true, "hashExtractedOffset": 128)"),
         std::string(EXTRACTION) + "transformation.hashOffset must be < 128"},
    };
    for (const auto& [json, message] : cases) EXPECT_EQ(message, rawStreamError(json)) << json;

    const std::string bad_regex = rawStreamError(transform("test.text", R"("type": "regex", "value": "(")"));
    EXPECT_EQ(0u, bad_regex.find(std::string(EXTRACTION) + "invalid content extraction regex: ( -- "))
        << bad_regex;

    // Accepted at the limits.
    EXPECT_EQ("", rawStreamError(transform(
                      "test.text", R"("type": "md5_hash", "hashSalt": ")" + std::string(32, 's') + "\"")));
    EXPECT_EQ("", rawStreamError(transform("test.text", R"("type": "md5_hash", "hashOffset": 30)")));
    // A regex result may be cut anywhere: offset plus length is not bounded here.
    EXPECT_EQ("",
              rawStreamError(transform("test.text", R"("type": "regex", "value": "a", "hashExtracted": true,
                                                             "hashExtractedOffset": 100, "hashExtractedLength": 100)")));
}

TEST(StreamConfig, FieldsAreSortedSkippedAndCollected) {
    testsupport::LogCapture log("stream.Stream");
    const auto stream = makeRawStream(withType(R"(, "fields": [
        {"name": "host", "term": "flow.hostname", "aggType": "key"},
        {"name": "timestamp", "term": "no.such-term"},
        {"enabled": false},
        {"name": "content", "term": "http.cs-content", "aggType": "value", "isList": true},
        {"name": "digest", "term": "test.text", "transformation": {"type": "md5_hash", "hashOffset": 30}},
        {"name": "total", "term": "flow.bytes", "aggType": "sum"},
        {"name": "both", "term": "flow.cs-bytes", "aggType": ["sum", "", "max"]},
        {"name": "req", "term": "flow.request-extracted-file", "transformation": "ignored"}
    ])"));
    ASSERT_EQ(1u, stream->getKeyFields().size());
    EXPECT_EQ("host", stream->getKeyFields()[0]->m_name);
    ASSERT_EQ(4u, stream->getValueFields().size());
    EXPECT_TRUE(stream->getValueFields()[0]->m_is_list);
    EXPECT_EQ(std::vector<std::string>{"sum"}, stream->getValueFields()[1]->m_agg_functions);
    EXPECT_EQ(Stream::AGGREGATED, stream->getValueFields()[2]->m_agg_type);
    EXPECT_EQ((std::vector<std::string>{"sum", "max"}), stream->getValueFields()[2]->m_agg_functions);
    ASSERT_EQ(1u, stream->getContentFields().size());
    EXPECT_EQ(2u, stream->getContentFields()[0]->m_transformation->m_hash_len);
    EXPECT_TRUE(stream->hasRequestFileExtraction());
    EXPECT_FALSE(stream->hasResponseFileExtraction());
    const std::vector<std::string> lines = log.lines();
    EXPECT_EQ(1, std::count(lines.begin(), lines.end(),
                            "WARN Received configuration data from an older version of Ondrell App (legacy "
                            "aggregation model); consider upgrading"));

    // The term set: times, event type, every field term, the companion hash term.
    std::set<unsigned long> terms;
    stream->collectAllTerms(terms);
    const std::set<unsigned long> expected = {ref("time.iso8601"),       ref("time.end-time"),
                                              ref("flow.tcp-event"),     ref("flow.hostname"),
                                              ref("http.cs-content"),    ref("test.text"),
                                              ref("test.text-md5-hash"), ref("flow.bytes"),
                                              ref("flow.cs-bytes"),      ref("flow.request-extracted-file")};
    EXPECT_EQ(expected, terms);
}

TEST(StreamConfig, TimestampAsOnlyFieldMeansNoFields) {
    const auto stream = makeRawStream(oneField(R"({"name": "timestamp", "term": "flow.hostname"})"));
    EXPECT_TRUE(stream->getValueFields().empty());
    std::set<unsigned long> terms;
    stream->collectAllTerms(terms);
    EXPECT_EQ(1u, terms.count(ref("http.cs-content")));
    EXPECT_EQ(0u, terms.count(ref("flow.udp-event")));
}

TEST(StreamConfig, FilterTermsJoinTheTermSet) {
    const auto stream = makeRawStream(withType(R"(, "fields": [{"name": "h", "term": "flow.hostname"}],
        "filters": {"comparisons": [{"term": "test.int32", "type": "equals", "value": "3"}]})"));
    std::set<unsigned long> terms;
    stream->collectAllTerms(terms);
    EXPECT_EQ(1u, terms.count(ref("test.int32")));
    EXPECT_EQ(1u, stream->getFilter().getComparisons().size());
}

TEST(StreamConfig, VocabularyWithoutByteTermsRejectsEveryStream) {
    Vocabulary small;
    small.addTerm(Vocabulary::Term("flow.tcp-event", Vocabulary::TYPE_OBJECT));
    small.addTerm(Vocabulary::Term("flow.cs-bytes", Vocabulary::TYPE_UINT64));
    RawEventStream stream;
    const YajlParser parser(withType(""));
    try {
        stream.parseConfig(parser.get(), small);
        FAIL();
    } catch (const Stream::UnknownTermException& e) {
        EXPECT_EQ(std::string(UNKNOWN_TERM) + "flow.sc-bytes", e.what());
    }
}

TEST(StreamConfig, FactoryChoosesTheKind) {
    StreamFactory factory;
    auto kind = [](const std::string& json) {
        const YajlParser parser(json);
        return StreamFactory::kindOf(parser.get());
    };
    EXPECT_EQ("event", kind(R"({"streamType": "event"})"));
    EXPECT_EQ("packet", kind(R"({"streamType": "agg_event", "isPacketStream": true})"));
    EXPECT_EQ("agg_event", kind(R"({"streamType": "agg_event", "isPacketStream": "true"})"));
    EXPECT_EQ("", kind(R"({"id": "x"})"));
    const StreamPtr stream = factory.create("event");
    ASSERT_TRUE(stream);
    EXPECT_STREQ("event", stream->getType());
    EXPECT_FALSE(factory.create("later_kind"));

    // Later kinds plug in without touching the callers.
    factory.registerKind("later_kind",
                         [](const StreamFactory::Options&) { return std::make_shared<RawEventStream>(); });
    EXPECT_TRUE(factory.knows("later_kind"));
}
