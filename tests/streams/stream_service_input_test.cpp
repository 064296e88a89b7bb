// Event input of the stream service: batches in the binary event codec,
// plain or gzip, checked against their announced count, cleansed, bounded.
#include <marrowfin/streams/StreamService.hpp>

#include "support/StreamsFixture.hpp"

#include <expect_throw.hpp>

#include <ferrowind/EventStream.hpp>
#include <ferrowind/EventValidator.hpp>

#include <gtest/gtest.h>
#include <yajl/yajl_gen.h>
#include <zlib.h>

#include <fstream>
#include <sstream>

using streamtest::EventBuilder;
using streamtest::ref;

namespace {

std::string encode(const std::vector<ferrowind::EventPtr>& events) {
    std::stringbuf buffer;
    ferrowind::EventStream codec;
    codec.updateVocabulary(streamtest::vocabulary());
    codec.init(&buffer);
    for (const auto& e : events) codec.write(e);
    codec.init(nullptr);
    return buffer.str();
}

std::string gzip(const std::string& data) {
    z_stream zs{};
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&zs, data.size()) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

dozi::http::request post(const std::string& body, const std::string& count, bool compressed = false) {
    dozi::http::request r("/streams/capture");
    r.set_method("POST");
    if (!count.empty()) r.add_header("X-Events", count);
    if (compressed) r.add_header("Content-Encoding", "gzip");
    r.set_content(body);
    return r;
}

struct StreamServiceInput : ::testing::Test {
    StreamServiceInput() {
        stream->setEventsProcessor([this](const std::vector<ferrowind::EventPtr>& events) {
            ++calls;
            for (const auto& e : events) {
                std::string text;
                e->getBlob(ref("test.text"), text);
                seen.push_back(text);
            }
        });
    }
    std::shared_ptr<StreamService::Stream> stream = std::make_shared<StreamService::Stream>("capture");
    std::vector<std::string> seen;
    int calls = 0;
};

}  // namespace

TEST_F(StreamServiceInput, BatchesAreDeliveredWholeAndCountedOnlyWhenTheirCountHolds) {
    const std::string body =
        encode({EventBuilder().text("test.text", "a"), EventBuilder().text("test.text", "b"),
                EventBuilder().text("test.text", "c")});
    EXPECT_THROW_MESSAGE(stream->process(streamtest::vocabulary(), post(body, "4")),
                         StreamService::Stream::EventParsingException, "Event parsing error: capture");
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(stream->getRequestCount(), 0u);

    EXPECT_EQ(stream->process(streamtest::vocabulary(), post(body, "3")), 3u);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
    const std::string packed = gzip(body);
    EXPECT_EQ(stream->process(streamtest::vocabulary(), post(packed, "", true)), 3u);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(stream->getRequestCount(), 2u);
    EXPECT_EQ(stream->getEventCount(), 6u);
    EXPECT_EQ(stream->getByteCount(), body.size() + packed.size());

    // Empty: nothing at all; not empty but no event: refused, nothing counted.
    EXPECT_EQ(stream->process(streamtest::vocabulary(), post("", "")), 0u);
    EXPECT_THROW(stream->process(streamtest::vocabulary(), post("xyz", "")),
                 StreamService::UndecodableBatchException);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(stream->getRequestCount(), 2u);

    ferrowind::YajlGen gen;
    stream->emitConfig(gen);
    const unsigned char* buf = nullptr;
    std::size_t len = 0;
    yajl_gen_get_buf(gen.get(), &buf, &len);
    EXPECT_EQ(
        std::string(reinterpret_cast<const char*>(buf), len),
        R"({"id":"capture","name":"","streamType":"binary","extras":{"interval":1,"max":100,"compressed":true,)"
        R"("numBytes":)" +
            std::to_string(body.size() + packed.size()) + R"(,"numEvents":6,"numRequests":2}})");
}

TEST_F(StreamServiceInput, IllFormedTextIsCleansedAndBombsAreRefused) {
    const std::string bad = "ok\xC3\x28tail";
    EXPECT_EQ(
        stream->process(streamtest::vocabulary(), post(encode({EventBuilder().text("test.text", bad)}), "1")),
        1u);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(ferrowind::EventValidator::isValidUTF8(seen[0].data(), seen[0].size())) << seen[0];
    EXPECT_EQ(seen[0].substr(0, 2), "ok");

    const std::string bomb = gzip(std::string(StreamService::MAX_INFLATED_BYTES + 4096, '\0'));
    EXPECT_THROW(stream->process(streamtest::vocabulary(), post(bomb, "", true)),
                 StreamService::PayloadTooLargeException);
    EXPECT_THROW(stream->process(streamtest::vocabulary(), post("not gzip", "", true)),
                 StreamService::GzipException);
    EXPECT_EQ(stream->getRequestCount(), 1u);
}

namespace {

// Peak resident memory of this process so far, in KiB.
long peakKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// gzip of head, `count` times each, then tail, deflated as it goes: the
// test itself never holds the inflated form.
std::string gzipRepeated(const std::string& head, const std::string& each, std::size_t count,
                         const std::string& tail) {
    z_stream zs{};
    deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    std::string out;
    char block[16384];
    auto feed = [&](const std::string& data, int flush) {
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        zs.avail_in = static_cast<uInt>(data.size());
        do {
            zs.next_out = reinterpret_cast<Bytef*>(block);
            zs.avail_out = sizeof block;
            deflate(&zs, flush);
            out.append(block, sizeof block - zs.avail_out);
        } while (zs.avail_out == 0);
    };
    feed(head, Z_NO_FLUSH);
    std::string run;
    for (std::size_t i = 0; i < 4096; ++i) run += each;
    for (; count >= 4096; count -= 4096) feed(run, Z_NO_FLUSH);
    for (; count > 0; --count) feed(each, Z_NO_FLUSH);
    feed(tail, Z_FINISH);
    deflateEnd(&zs);
    return out;
}

// `count` copies of the event; the codec defines each term once, so every
// copy after the first costs only the event's own bytes.
std::string manyEvents(const ferrowind::EventPtr& event, std::size_t count) {
    const std::string one = encode({event});
    const std::string two = encode({event, event});
    return gzipRepeated(one, two.substr(one.size()), count - 1, "");
}

// One event holding `count` values of one term.
std::string manyValues(std::size_t count) {
    const std::string one = encode({EventBuilder().value("flow.bytes", 1UL)});
    const std::string two = encode({EventBuilder().value("flow.bytes", 1UL).value("flow.bytes", 1UL)});
    // two = one without its end mark, one more value, the end mark
    const std::string each = two.substr(one.size() - 2, two.size() - one.size());
    return gzipRepeated(one.substr(0, one.size() - 2), each, count - 1, one.substr(one.size() - 2));
}

}  // namespace

TEST_F(StreamServiceInput, BatchesThatDoNotDecodeWholeAreRefusedWhole) {
    const std::string body =
        encode({EventBuilder().text("test.text", "a"), EventBuilder().text("test.text", "b")});
    const std::string packed = gzip(body);
    struct Case {
        const char* what;
        std::string body;
        bool compressed;
    };
    const Case cases[] = {
        {"trailing garbage", body + "xyz", false},
        {"cut in an event", body.substr(0, body.size() - 3), false},
        {"an unknown event type", body + std::string("\x7f\x7f\x00\x00", 4), false},
        {"gzip cut short", packed.substr(0, packed.size() - 12), true},
        {"gzip of garbage after the events", gzip(body + "xyz"), true},
    };
    for (const Case& c : cases) {
        EXPECT_THROW(stream->process(streamtest::vocabulary(), post(c.body, "", c.compressed)),
                     StreamService::BadBatchException)
            << c.what;
    }
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(stream->getRequestCount(), 0u);
    // Each decodes whole on its own.
    EXPECT_EQ(stream->process(streamtest::vocabulary(), post(packed, "2", true)), 2u);
}

TEST_F(StreamServiceInput, SmallBodiesThatDecodeToVeryManyEventsOrValuesAreRefusedInBoundedMemory) {
    // Empty events: four bytes each, 16 M of them in 64 MiB that inflate
    // from well under a MiB; and one event of a million small values.
    const std::string empties = manyEvents(EventBuilder().get(), StreamService::MAX_INFLATED_BYTES / 4 - 64);
    const std::string values = manyValues(StreamService::MAX_BATCH_VALUES + 1);
    EXPECT_LT(empties.size(), 1024u * 1024);
    const long before = peakKiB();
    EXPECT_THROW_MESSAGE(stream->process(streamtest::vocabulary(), post(empties, "", true)),
                         StreamService::PayloadTooLargeException,
                         "Event batch holds too many events: capture");
    EXPECT_THROW_MESSAGE(stream->process(streamtest::vocabulary(), post(values, "", true)),
                         StreamService::PayloadTooLargeException,
                         "Event batch holds too many values: capture");
    EXPECT_EQ(calls, 0);
    // What the bounds let a batch cost, the sanitizers' overhead included:
    // far below the GiBs these bodies decoded to before.
    EXPECT_LT(peakKiB() - before, 256 * 1024) << "KiB";

    // At the bounds a batch is taken.
    EXPECT_EQ(stream->process(streamtest::vocabulary(), post(manyEvents(EventBuilder().text("test.text", "x"),
                                                                        StreamService::MAX_BATCH_EVENTS),
                                                             "", true)),
              StreamService::MAX_BATCH_EVENTS);
    EXPECT_EQ(stream->process(streamtest::vocabulary(), post(manyValues(1000), "1", true)), 1u);
}
