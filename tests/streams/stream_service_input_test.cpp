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

    // Empty: nothing at all; not empty but no event: one request, no call.
    EXPECT_EQ(stream->process(streamtest::vocabulary(), post("", "")), 0u);
    EXPECT_EQ(stream->process(streamtest::vocabulary(), post("xyz", "")), 0u);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(stream->getRequestCount(), 3u);

    ferrowind::YajlGen gen;
    stream->emitConfig(gen);
    const unsigned char* buf = nullptr;
    std::size_t len = 0;
    yajl_gen_get_buf(gen.get(), &buf, &len);
    EXPECT_EQ(
        std::string(reinterpret_cast<const char*>(buf), len),
        R"({"id":"capture","name":"","streamType":"binary","extras":{"interval":1,"max":100,"compressed":true,)"
        R"("numBytes":)" +
            std::to_string(body.size() + packed.size() + 3) + R"(,"numEvents":6,"numRequests":3}})");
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
