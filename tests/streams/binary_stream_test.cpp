// The binary stream: chunks of the event codec that decode on their own.
#include "streams/support/StreamsFixture.hpp"

#include <marrowfin/streams/BinaryStream.hpp>

#include <ferrowind/EventStream.hpp>
#include <ferrowind/YajlParser.hpp>

#include <gtest/gtest.h>

#include <expect_throw.hpp>

using namespace ferrowind;
using streamtest::epochPlus;
using streamtest::EventBuilder;
using streamtest::ref;
using streamtest::vocabulary;

namespace {

std::shared_ptr<BinaryStream> binaryTestStream(const std::string& extras, const std::string& fields = "") {
    auto stream = std::make_shared<BinaryStream>();
    const YajlParser parser(R"({"id": "capture", "streamType": "binary", "extras": {)" + extras +
                            R"(}, "fields": [)" + fields + "]}");
    stream->parseConfig(parser.get(), vocabulary());
    return stream;
}

EventPtr binaryTestEvent(int n) {
    return EventBuilder()
        .value("test.int32", n)
        .value("test.double", n + 0.5)
        .text("test.text", "text " + std::to_string(n))
        .value("time.end-time", epochPlus(1000000LL * n));
}

// A chunk decoded by a reader that has seen nothing before it.
std::vector<EventPtr> binaryTestDecodeChunk(std::string_view bytes) {
    EventStream reader;
    reader.updateVocabulary(vocabulary());
    std::stringbuf in{std::string(bytes)};
    reader.init(&in);
    std::vector<EventPtr> events;
    for (EventPtr event; reader.read(event); event.reset()) events.push_back(event);
    return events;
}

int binaryTestIntOf(const EventPtr& event) {
    return boost::get<int>(event->equal_range(ref("test.int32")).first->value);
}

}  // namespace

TEST(BinaryStream, EachFlushIsOneChunkThatDecodesAlone) {
    const auto stream = binaryTestStream(R"("eventType": "flow.tcp-event", "max": 3)");
    SerializedEvents out;
    std::vector<std::string> chunks;
    for (int n = 1; n <= 6; ++n) {
        const std::size_t handed = stream->process(binaryTestEvent(n), out);
        if (n % 3 != 0) {
            EXPECT_EQ(0u, handed) << n;
            continue;
        }
        EXPECT_EQ(3u, handed);
        ASSERT_EQ(1u, out.size());
        EXPECT_TRUE(out[0].m_time.is_not_a_date_time());
        chunks.emplace_back(out[0].m_json);
    }
    ASSERT_EQ(2u, chunks.size());
    for (std::size_t c = 0; c < chunks.size(); ++c) {
        // Start bytes and version, then definitions repeated in every chunk.
        EXPECT_EQ(EventStream::PROTOCOL_START_BYTES + '\x02', chunks[c].substr(0, 4));
        EXPECT_NE(std::string::npos, chunks[c].find("test.text"));
        const std::vector<EventPtr> events = binaryTestDecodeChunk(chunks[c]);
        ASSERT_EQ(3u, events.size()) << c;
        for (int i = 0; i < 3; ++i) {
            const int n = static_cast<int>(c) * 3 + i + 1;
            EXPECT_EQ(ref("flow.tcp-event"), events[i]->getType());
            EXPECT_EQ(n, binaryTestIntOf(events[i]));
            std::string text;
            ASSERT_TRUE(events[i]->getBlob(ref("test.text"), text));
            EXPECT_EQ("text " + std::to_string(n), text);
            boost::posix_time::ptime end;
            ASSERT_TRUE(events[i]->getDateTime(ref("time.end-time"), end));
            EXPECT_EQ(epochPlus(1000000LL * n), end);
        }
    }
}

TEST(BinaryStream, MaxZeroWaitsForTheTimerAndAnEmptyFlushChangesNothing) {
    const auto stream = binaryTestStream(R"("eventType": "flow.tcp-event", "max": 0)");
    SerializedEvents out;
    const auto before = stream->getLastFlush();
    EXPECT_EQ(0u, stream->pop(out));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(before, stream->getLastFlush());

    for (int n = 1; n <= 5; ++n) EXPECT_EQ(0u, stream->process(binaryTestEvent(n), out));
    EXPECT_EQ(5u, stream->pop(out));
    ASSERT_EQ(1u, out.size());
    EXPECT_NE(before, stream->getLastFlush());
    EXPECT_EQ(5u, binaryTestDecodeChunk(out[0].m_json).size());
}

TEST(BinaryStream, ValueFieldsLimitTheWrittenTerms) {
    const auto filtered =
        binaryTestStream(R"("eventType": "flow.tcp-event", "max": 1)",
                         R"({"name": "n", "term": "test.int32"}, {"name": "t", "term": "test.text"})");
    const auto whole = binaryTestStream(R"("eventType": "flow.tcp-event", "max": 1)");
    SerializedEvents out;
    ASSERT_EQ(1u, filtered->process(binaryTestEvent(7), out));
    std::vector<EventPtr> events = binaryTestDecodeChunk(out[0].m_json);
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(7, binaryTestIntOf(events[0]));
    EXPECT_TRUE(events[0]->isDefined(ref("test.text")));
    EXPECT_FALSE(events[0]->isDefined(ref("test.double")));
    EXPECT_FALSE(events[0]->isDefined(ref("time.end-time")));

    ASSERT_EQ(1u, whole->process(binaryTestEvent(7), out));
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(epochPlus(7000000), out[0].m_time);  // max 1: each item carries its end time
    events = binaryTestDecodeChunk(out[0].m_json);
    ASSERT_EQ(1u, events.size());
    EXPECT_TRUE(events[0]->isDefined(ref("test.double")));
    EXPECT_TRUE(events[0]->isDefined(ref("time.end-time")));
}

TEST(BinaryStream, ValuesOfObjectTermsAreLeftOutAndTheEventIsKept) {
    // A handler may give its own event term a value (DNS does); the codec cannot encode it.
    for (const char* max : {"1", "2"}) {
        const auto stream = binaryTestStream(std::string(R"("eventType": "flow.tcp-event", "max": )") + max);
        SerializedEvents out;
        EventPtr event = binaryTestEvent(7);
        event->insert(ref("flow.tcp-event"), 1u);
        event->insert(ref("test.object"), 2u);
        std::size_t handed = stream->process(event, out);
        if (std::string(max) == "2") handed = stream->process(binaryTestEvent(8), out);
        ASSERT_EQ(std::stoul(max), handed) << max;
        const std::vector<EventPtr> events = binaryTestDecodeChunk(out[0].m_json);
        ASSERT_EQ(std::stoul(max), events.size()) << max;
        EXPECT_EQ(7, binaryTestIntOf(events[0]));
        EXPECT_FALSE(events[0]->isDefined(ref("flow.tcp-event")));
        EXPECT_FALSE(events[0]->isDefined(ref("test.object")));
        EXPECT_TRUE(event->isDefined(ref("flow.tcp-event")));  // the event handed in is left as it was
    }
}

TEST(BinaryStream, WithoutEventTypeEveryEventTypeIsTaken) {
    const auto stream = binaryTestStream(R"("max": 10)", R"({"name": "n", "term": "test.int32"})");
    const auto& terms = stream->getTerms();
    EXPECT_TRUE(terms.count(ref("flow.tcp-event")));
    EXPECT_TRUE(terms.count(ref("test.object")));
    EXPECT_TRUE(terms.count(ref("test.int32")));
    EXPECT_FALSE(terms.count(ref("test.double")));
    const auto typed =
        binaryTestStream(R"("eventType": "flow.tcp-event")", R"({"name": "n", "term": "test.int32"})");
    EXPECT_FALSE(typed->getTerms().count(ref("test.object")));
}

TEST(BinaryStream, FilterCannotChangeWhileAChunkIsOpen) {
    const std::string fields = R"({"name": "n", "term": "test.int32"})";
    const auto stream = binaryTestStream(R"("eventType": "flow.tcp-event", "max": 10)", fields);
    SerializedEvents out;
    stream->process(binaryTestEvent(1), out);
    const YajlParser parser(R"({"id": "capture", "extras": {"eventType": "flow.tcp-event"}, "fields": [)" +
                            fields + "]}");
    EXPECT_THROW_MESSAGE(stream->parseConfig(parser.get(), vocabulary()), EventStream::TermFilterException,
                         "Unable to modify term filter after writing has begun");
    // After the flush the chunk is closed and the configuration applies again.
    EXPECT_EQ(1u, stream->flushCache(out));
    EXPECT_NO_THROW(stream->parseConfig(parser.get(), vocabulary()));
}
