// The raw stream's cache, its statistics and its configuration written back.
#include "streams/support/StreamsFixture.hpp"

#include <ferrowind/YajlGen.hpp>
#include <ferrowind/YajlParser.hpp>

#include <gtest/gtest.h>

#include <set>

using namespace ferrowind;
using streamtest::epochPlus;
using streamtest::EventBuilder;
using streamtest::makeRawStream;

namespace {

std::shared_ptr<RawEventStream> streamWithMax(int max) {
    return makeRawStream(R"J({"id": "s1", "extras": {"eventType": "flow.tcp-event", "max": )J" +
                         std::to_string(max) + R"J(}, "fields": [{"name": "n", "term": "test.int32"}]})J");
}

EventPtr numbered(int n) {
    return EventBuilder().value("test.int32", n).value("time.end-time", epochPlus(1000000LL * n));
}

std::vector<std::string> documentTexts(const SerializedEvents& events) {
    std::vector<std::string> out;
    for (const SerializedEvent& e : events) out.emplace_back(e.m_json);
    return out;
}

std::string generated(YajlGen& gen) {
    const unsigned char* buffer = nullptr;
    std::size_t length = 0;
    yajl_gen_get_buf(gen.get(), &buffer, &length);
    return std::string(reinterpret_cast<const char*>(buffer), length);
}

std::string stats(Stream& stream, bool reset) {
    YajlGen gen;
    stream.emitStats(gen, reset);
    return generated(gen);
}

std::string config(const Stream& stream) {
    YajlGen gen;
    stream.emitConfig(gen);
    return generated(gen);
}

}  // namespace

TEST(RawStream, MaxOneHandsEachDocumentOutAtOnce) {
    const auto stream = streamWithMax(1);
    SerializedEvents out;  // whatever the sender left in it goes
    for (int i = 0; i < 3; ++i) out.emplace_back(boost::posix_time::ptime(), "left");
    EXPECT_EQ(1u, stream->process(numbered(1), out));
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(R"J({"endtime":"1970-01-01T00:00:01Z","n":1})J", out[0].m_json);
    EXPECT_EQ(epochPlus(1000000), out[0].m_time);
    EXPECT_EQ(0u, stream->getCacheSize());

    const boost::posix_time::ptime before = stream->getLastFlush();
    out.clear();
    EXPECT_EQ(0u, stream->pop(out));
    EXPECT_TRUE(out.empty());
    EXPECT_LE(before, stream->getLastFlush());
}

TEST(RawStream, MaxThreeFlushesOnTheThirdInArrivalOrder) {
    const auto stream = streamWithMax(3);
    SerializedEvents out;
    EXPECT_EQ(0u, stream->process(numbered(1), out));
    EXPECT_EQ(0u, stream->process(numbered(2), out));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(3u, stream->process(numbered(3), out));
    EXPECT_EQ((std::vector<std::string>{R"J({"endtime":"1970-01-01T00:00:01Z","n":1})J",
                                        R"J({"endtime":"1970-01-01T00:00:02Z","n":2})J",
                                        R"J({"endtime":"1970-01-01T00:00:03Z","n":3})J"}),
              documentTexts(out));
    EXPECT_EQ(0u, stream->getCacheSize());
    EXPECT_EQ(0u, stream->getCount());
}

TEST(RawStream, MaxZeroKeepsEverythingForTheTimer) {
    const auto stream = streamWithMax(0);
    SerializedEvents out;
    for (int n = 1; n <= 5; ++n) EXPECT_EQ(0u, stream->process(numbered(n), out));
    EXPECT_EQ(5u, stream->getCacheSize());
    EXPECT_EQ(5u, stream->popAll(out));
    ASSERT_EQ(5u, out.size());
    for (int n = 1; n <= 5; ++n)
        EXPECT_NE(std::string::npos, out[n - 1].m_json.find("\"n\":" + std::to_string(n)));

    // An empty cache: nothing, but the flush time still moves on.
    const boost::posix_time::ptime before = stream->getLastFlush();
    EXPECT_EQ(0u, stream->pop(out));
    EXPECT_TRUE(out.empty());
    EXPECT_LE(before, stream->getLastFlush());
}

// Below the limit a thread's documents wait in its own batch: they are
// counted in the cache, flushed whole and in order, and a batch the size
// limit hands out never exceeds it.
TEST(RawStream, ThreadBatchCountedFlushedAndWithinTheLimit) {
    const auto stream = streamWithMax(1000);
    SerializedEvents out;
    for (int n = 1; n <= 5; ++n) EXPECT_EQ(0u, stream->process(numbered(n), out));
    EXPECT_EQ(5u, stream->getCacheSize());
    EXPECT_EQ(5u, stream->getCount());
    EXPECT_EQ(5u, stream->popAll(out));
    ASSERT_EQ(5u, out.size());
    for (int n = 1; n <= 5; ++n)
        EXPECT_NE(std::string::npos, out[n - 1].m_json.find("\"n\":" + std::to_string(n)));
    EXPECT_EQ(0u, stream->getCount());

    std::size_t handed = 0, batches = 0;
    for (int n = 1; n <= 2500; ++n) {
        const std::size_t count = stream->process(numbered(n), out);
        if (count == 0) continue;
        EXPECT_LE(count, 1000u);
        EXPECT_EQ(count, out.size());
        handed += count;
        ++batches;
    }
    EXPECT_EQ(2u, batches);
    EXPECT_EQ(2500u, handed + stream->getCacheSize());
    EXPECT_EQ(2500u - handed, stream->popAll(out));
    EXPECT_EQ(0u, stream->getCacheSize());
}

TEST(RawStream, SentBatchesBuffersComeBackForLaterBatches) {
    // Each batch's buffer given back as a sender does once it sent it: the
    // batches go round two buffers (under ASan a fresh one never has an
    // address seen before), and their documents stay as written.
    const auto stream = streamWithMax(3);
    const std::shared_ptr<TextPool> pool = stream->textPool();
    ASSERT_NE(nullptr, pool);
    std::set<const char*> buffers;
    SerializedEvents out;
    int n = 0;
    for (int batch = 0; batch < 8; ++batch) {
        EXPECT_EQ(0u, stream->process(numbered(++n), out));
        EXPECT_EQ(0u, stream->process(numbered(++n), out));
        ASSERT_EQ(3u, stream->process(numbered(++n), out));
        ASSERT_EQ(3u, out.size());
        for (int k = 0; k < 3; ++k) {
            const std::string tail = ",\"n\":" + std::to_string(n - 2 + k) + "}";
            EXPECT_TRUE(out[k].m_json.ends_with(tail)) << batch << ": " << out[k].m_json;
            EXPECT_EQ(epochPlus(1000000LL * (n - 2 + k)), out[k].m_time);
        }
        std::string body = out.takeBody();
        buffers.insert(body.data());
        pool->give(std::move(body));
    }
    EXPECT_EQ(2u, buffers.size());
    EXPECT_EQ(1u, pool->size());

    // Without any given back, every batch still goes out whole.
    const auto other = streamWithMax(2);
    for (int i = 1; i <= 5; ++i) other->process(numbered(i), out);
    EXPECT_EQ(1u, other->popAll(out));
    EXPECT_EQ(R"J({"endtime":"1970-01-01T00:00:05Z","n":5})J", out[0].m_json);
}

TEST(TextPool, KeepsAFewEmptiedBuffersLastGivenFirst) {
    TextPool pool;
    EXPECT_TRUE(pool.take().empty());
    std::vector<const char*> given;
    for (std::size_t i = 0; i <= TextPool::MAX_TEXTS; ++i) {
        std::string text(100 + i, 'x');
        given.push_back(text.data());
        pool.give(std::move(text));
    }
    EXPECT_EQ(TextPool::MAX_TEXTS, pool.size());  // the one past the limit was freed
    std::string big;
    big.reserve(TextPool::MAX_CAPACITY + 1);
    pool.take();
    pool.give(std::move(big));
    EXPECT_EQ(TextPool::MAX_TEXTS - 1, pool.size());  // too large to keep
    pool.give(std::string());
    EXPECT_EQ(TextPool::MAX_TEXTS - 1, pool.size());  // no buffer of its own
    for (std::size_t i = TextPool::MAX_TEXTS - 1; i-- > 0;) {
        const std::string text = pool.take();
        EXPECT_TRUE(text.empty());
        EXPECT_GE(text.capacity(), 100 + i);
        EXPECT_EQ(given[i], text.data());
    }
    EXPECT_EQ(0u, pool.size());
}

TEST(RawStream, ReleasedWithCachedDocuments) {
    // ASan reports the records if the cache does not free them.
    auto stream = streamWithMax(0);
    SerializedEvents out;
    for (int n = 0; n < 10; ++n) stream->process(numbered(n), out);
    stream.reset();
}

TEST(RawStream, FailedSerialisationCachesAndCountsNothing) {
    const auto stream = streamWithMax(0);
    SerializedEvents out;
    EXPECT_THROW(stream->process(EventBuilder().value("test.int32", 1UL), out),
                 Event::TermTypeMismatchException);
    EXPECT_EQ(0u, stream->getCacheSize());
    EXPECT_EQ(0u, stream->getCount());
}

// A document that fails between others leaves nothing of itself in the batch.
TEST(RawStream, FailedDocumentBetweenOthersLeavesThemWhole) {
    const auto stream = streamWithMax(0);
    SerializedEvents out;
    stream->process(numbered(1), out);
    EXPECT_THROW(stream->process(EventBuilder().value("test.int32", 7).value("test.int32", 1UL), out),
                 Event::TermTypeMismatchException);
    stream->process(numbered(2), out);
    EXPECT_EQ(2u, stream->popAll(out));
    const std::string first = stream->serialize(*numbered(1).get());
    const std::string second = stream->serialize(*numbered(2).get());
    EXPECT_EQ(first + "\n" + second + "\n", out.text());
}

// Offered events are counted as the statistics count them on their own:
// the first of several byte values, none, another type's event not at all,
// a failed document still, a byte value of the wrong kind as an error.
TEST(StreamStats, OfferCountsAsUpdateStats) {
    const EventPtr events[] = {
        EventBuilder().value("flow.cs-bytes", 100UL).value("flow.sc-bytes", 7UL).value("test.int32", 1),
        EventBuilder().value("flow.cs-bytes", 50UL).value("flow.cs-bytes", 1000UL).value("flow.bytes", 3UL),
        EventBuilder(),
        EventBuilder("flow.udp-event").value("flow.cs-bytes", 9UL),
        EventBuilder().value("flow.sc-bytes", 11UL).value("test.int32", 1UL),
        EventBuilder().value("flow.cs-bytes", 5U),
    };
    const auto offered = streamWithMax(0);
    const auto counted = streamWithMax(0);
    SerializedEvents out;
    for (const EventPtr& event : events) {
        offered->offer(event, out);
        if (event->getType() != offered->getEventTermType()) continue;
        try {
            counted->updateStats(event);
        } catch (const boost::bad_get&) {
        }
    }
    // The same figures but the errors (which only the offers count).
    const std::string text = stats(*offered, false);
    const std::string figures = text.substr(0, text.find(",\"errors\""));
    EXPECT_EQ(stats(*counted, false).substr(0, figures.size() + 1), figures + ",");
    EXPECT_NE(std::string::npos,
              text.find(R"J("delta_bytes_in":150,"delta_bytes_out":18,"delta_bytes":3,)J"));
    EXPECT_NE(std::string::npos, text.find(R"J("delta_events":4,)J"));
    // The failed document and the byte value of the wrong kind.
    EXPECT_EQ(2u, offered->getErrorCount());
}

TEST(StreamStats, DeltasTotalsAndReset) {
    const auto stream = streamWithMax(0);
    EXPECT_EQ(
        R"J({"id":"s1","bytes_in":0,"bytes_out":0,"bytes":0,"raw_bytes":0,"events":0,"delta_bytes_in":0,)J"
        R"J("delta_bytes_out":0,"delta_bytes":0,"delta_raw_bytes":0,"delta_events":0,"stats_only":0,"errors":0})J",
        stats(*stream, false));

    stream->updateStats(EventBuilder().value("flow.cs-bytes", 100UL).value("flow.sc-bytes", 7UL));
    stream->updateStats(EventBuilder().value("flow.cs-bytes", 50UL).value("flow.cs-bytes", 1000UL));
    stream->updateStats(EventBuilder().value("flow.bytes", 3UL));
    stream->updateStats(EventBuilder());  // no byte terms: counts as an event only
    stream->addRawBytes(42);

    EXPECT_EQ(
        R"J({"id":"s1","bytes_in":0,"bytes_out":0,"bytes":0,"raw_bytes":0,"events":0,"delta_bytes_in":150,)J"
        R"J("delta_bytes_out":7,"delta_bytes":3,"delta_raw_bytes":42,"delta_events":4,"stats_only":0,"errors":0})J",
        stats(*stream, false));
    EXPECT_EQ(
        R"J({"id":"s1","bytes_in":150,"bytes_out":7,"bytes":3,"raw_bytes":42,"events":4,"delta_bytes_in":150,)J"
        R"J("delta_bytes_out":7,"delta_bytes":3,"delta_raw_bytes":42,"delta_events":4,"stats_only":0,"errors":0})J",
        stats(*stream, true));
    EXPECT_EQ(
        R"J({"id":"s1","bytes_in":150,"bytes_out":7,"bytes":3,"raw_bytes":42,"events":4,"delta_bytes_in":0,)J"
        R"J("delta_bytes_out":0,"delta_bytes":0,"delta_raw_bytes":0,"delta_events":0,"stats_only":0,"errors":0})J",
        stats(*stream, true));

    // A byte term of another kind is an error of the caller's event.
    EXPECT_THROW(stream->updateStats(EventBuilder().value("flow.cs-bytes", 5U)), boost::bad_get);
}

TEST(StreamConfigOutput, WritesTheConfigurationBackWithoutTheSalt) {
    const auto stream = makeRawStream(R"J({"id": "s1", "index": "main", "expirationDate": 1700000000,
        "extras": {"eventType": "flow.tcp-event", "interval": 5, "max": 0},
        "fields": [
            {"name": "v", "term": "test.int32"},
            {"name": "d", "term": "test.text", "transformation": {"type": "md5_hash", "hashLen": 8,
                                                                   "hashSalt": "SECRETSALT"}},
            {"name": "k", "term": "flow.hostname", "aggType": "key", "isList": true},
            {"name": "a", "term": "flow.bytes", "aggType": ["sum", "max"]},
            {"name": "r", "term": "test.text", "transformation": {"type": "regex", "value": "a(b)",
                "format": "$1", "hashExtracted": true, "hashExtractedSalt": "SECRETSALT"}},
            {"name": "h", "term": "http.cs-content", "transformation": {"type": "hex"}},
            {"name": "s", "term": "test.text", "transformation": {"type": "sha512_hash", "hashOffset": 1}}],
        "filters": {"matchAllComparisons": true,
                    "comparisons": [{"term": "test.int32", "type": "equals", "value": "3"}]}})J");
    const std::string text = config(*stream);
    EXPECT_EQ(std::string::npos, text.find("SECRETSALT"));
    EXPECT_EQ(
        R"J({"id":"s1","streamType":"event","index":"main","source":"stream:s1","sourcetype":"stream:flow",)J"
        R"J("statsOnly":false,"httpInputFormat":false,"expirationDate":1700000000,"fields":[)J"
        R"J({"name":"k","term":"flow.hostname","aggType":"key","isList":true},)J"
        R"J({"name":"d","term":"test.text","aggType":"value","isList":false,)J"
        R"J("transformation":{"type":"md5_hash","hashLen":8,"hashOffset":0,"hashSalt":""}},)J"
        R"J({"name":"r","term":"test.text","aggType":"value","isList":false,"transformation":{"type":"regex",)J"
        R"J("value":"a(b)","format":"$1","hashExtracted":true,"hashSalt":"","hashExtractedLength":128,)J"
        R"J("hashExtractedOffset":0}},)J"
        R"J({"name":"h","term":"http.cs-content","aggType":"value","isList":false,"transformation":{"type":"hex"}},)J"
        R"J({"name":"s","term":"test.text","aggType":"value","isList":false,)J"
        R"J("transformation":{"type":"sha512_hash","hashLen":127,"hashOffset":1}},)J"
        R"J({"name":"v","term":"test.int32","aggType":"value","isList":false},)J"
        R"J({"name":"a","term":"flow.bytes","aggType":["sum","max"],"isList":false}],)J"
        R"J("filters":{"matchAllComparisons":true,"comparisons":[{"term":"test.int32","type":"equals","value":"3",)J"
        R"J("matchAllValues":false}]},"extras":{"interval":5,"max":0,"compressed":false,"eventType":"flow.tcp-event"}})J",
        text);

    // The sender's settings show; no fields, no filter, no event type: none written.
    RawEventStream bare;
    const YajlParser parser(R"J({"id": "b"})J");
    EXPECT_THROW(bare.parseConfig(parser.get(), streamtest::vocabulary()),
                 Stream::EventTypeRequiredException);
    bare.setHttpInputFormat(true);
    EXPECT_EQ(
        R"J({"id":"b","streamType":"event","source":"stream:b","sourcetype":"stream:event","statsOnly":false,)J"
        R"J("httpInputFormat":true,"extras":{"interval":1,"max":10000,"compressed":false}})J",
        config(bare));
}

TEST(StreamConfigOutput, CloneCarriesTheConfiguration) {
    const auto stream = makeRawStream(R"J({"id": "s1", "source": "src", "statsOnly": true,
        "extras": {"eventType": "flow.tcp-event", "max": 7, "interval": 9},
        "fields": [{"name": "v", "term": "test.int32"}],
        "filters": {"comparisons": [{"term": "test.int32", "type": "equals", "value": "3"}]}})J");
    stream->setHttpInputFormat(true);
    RawEventStream copy;
    stream->cloneStreamConfig(copy);
    EXPECT_EQ(config(*stream), config(copy));
    SerializedEvents out;
    EXPECT_TRUE(copy.matches(numbered(3)));
    EXPECT_FALSE(copy.matches(numbered(4)));
    // The copy writes the same envelope and fields.
    const EventPtr plain = EventBuilder().value("test.int32", 3);
    EXPECT_EQ(R"J({"source":"src","sourcetype":"stream:flow","event":{"v":3}})J", copy.serialize(*plain));
    EXPECT_EQ(stream->serialize(*plain), copy.serialize(*plain));
}
