// Packet streams (limits, expiry, the file-server members) and extracted
// files queued with the file store in place of their values.
#include "streams/support/StreamsFixture.hpp"

#include <marrowfin/streams/FileStore.hpp>
#include <marrowfin/streams/PacketStream.hpp>

#include <ferrowind/YajlGen.hpp>
#include <ferrowind/YajlParser.hpp>

#include <gtest/gtest.h>

#include <expect_throw.hpp>

using namespace ferrowind;
using streamtest::EventBuilder;
using streamtest::ref;
using streamtest::vocabulary;

namespace {

// Installs a store whose file queue records what it is given.
class FakeFileStore {
public:
    struct Sent {
        std::string flow_id, bucket, name, bytes;
    };
    explicit FakeFileStore(const std::string& mount_point, std::size_t accept = 1000) {
        FileStoreSettings settings;
        settings.mount_point = mount_point;
        settings.file_server_id = "fs-7";
        settings.send_file = [this, accept](const std::string& flowId, const std::string& bucket,
                                            const std::string& name, const Blob& file) {
            if (sent.size() >= accept) return false;
            sent.push_back({flowId, bucket, name, std::string(file.get(), file.size())});
            return true;
        };
        FileStore::install(std::move(settings));
    }
    ~FakeFileStore() { FileStore::install(FileStoreSettings{}); }
    std::vector<Sent> sent;
};

std::shared_ptr<PacketStream> packetStream(const std::string& members, const std::string& fields = "") {
    auto stream = std::make_shared<PacketStream>();
    const YajlParser parser(R"({"id": "p1", "isPacketStream": true, )" + members +
                            R"(, "extras": {"eventType": "flow.tcp-event", "max": 1}, "fields": [)" +
                            (fields.empty() ? R"({"name": "n", "term": "test.int32"})" : fields) + "]}");
    stream->parseConfig(parser.get(), vocabulary());
    return stream;
}

std::string packetStreamError(const std::string& members) {
    try {
        packetStream(members);
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

EventPtr flowEvent(const std::string& flow_id, unsigned int cs_packets, unsigned int sc_packets,
                   unsigned long bytes = 0) {
    return EventBuilder()
        .value("test.int32", 1)
        .text("flow.flow-id", flow_id)
        .text("flow.capture-bucket-date", "2026-12-17")
        .value("flow.cs-packets", cs_packets)
        .value("flow.sc-packets", sc_packets)
        .value("flow.bytes", bytes);
}

std::string packetStreamConfig(const PacketStream& stream, bool only_save) {
    YajlGen gen;
    stream.emitConfig(gen, only_save);
    const unsigned char* buffer = nullptr;
    std::size_t length = 0;
    yajl_gen_get_buf(gen.get(), &buffer, &length);
    return std::string(reinterpret_cast<const char*>(buffer), length);
}

std::string extractedValue(const std::string& name, const std::string& content) {
    std::string record;
    const auto name_length = static_cast<std::uint16_t>(name.size());
    const auto content_length = static_cast<std::uint32_t>(content.size());
    record.append(reinterpret_cast<const char*>(&name_length), 2);
    record += name;
    record.append(reinterpret_cast<const char*>(&content_length), 4);
    record += content;
    return record;
}

std::shared_ptr<RawEventStream> extractingStream() {
    return streamtest::makeRawStream(
        R"({"id": "x", "extras": {"eventType": "flow.tcp-event", "max": 1}, "fields": [)"
        R"({"name": "n", "term": "test.int32"}, {"name": "f", "term": "flow.response-extracted-file"}]})");
}

}  // namespace

TEST(PacketStream, ConfigurationRefusals) {
    const std::string prefix = "Invalid packet stream configuration - ";
    const std::pair<const char*, std::string> cases[] = {
        {R"("maxPacketsCaptured": 10)", prefix + "maxPacketsCaptured > 0 requires latestEnableTime > 0."},
        {R"("maxElapsedTime": 5)", prefix + "maxElapsedTime > 0 requires latestEnableTime > 0."},
        {R"("absoluteLatestTime": -1)", prefix + "absoluteLatestTime must not be negative."},
        {R"("latestEnableTime": 1000, "maxBytesCaptured": -5)",
         prefix + "maxBytesCaptured must not be negative."},
        {R"("latestEnableTime": 1000, "maxFlowsCaptured": 2, "onlySavePcap": "yes")", ""},
    };
    for (const auto& [members, message] : cases) EXPECT_EQ(message, packetStreamError(members)) << members;

    auto untyped = std::make_shared<PacketStream>();
    const YajlParser parser(R"({"id": "p1", "isPacketStream": true})");
    EXPECT_THROW_MESSAGE(untyped->parseConfig(parser.get(), vocabulary()), Stream::EventTypeRequiredException,
                         "Stream configuration missing required eventType");
}

TEST(PacketStream, PacketLimitTakesTheEventThatPassesItThenRefuses) {
    const auto stream = packetStream(R"("latestEnableTime": 1000, "maxPacketsCaptured": 10)");
    SerializedEvents out;
    EXPECT_EQ(1u, stream->process(flowEvent("f1", 4, 1), out));  // 5
    EXPECT_EQ(1u, stream->process(flowEvent("f1", 4, 1), out));  // 10
    EXPECT_FALSE(stream->hasExpired(1001));
    EXPECT_EQ(1u, stream->process(flowEvent("f1", 0, 1), out));  // 11: taken
    EXPECT_EQ(0u, stream->process(flowEvent("f1", 0, 1), out));  // refused, not counted
    EXPECT_EQ(11, stream->getPacketsCaptured());
    EXPECT_TRUE(stream->hasExpired(1001));

    // A newer enable time starts counting again.
    const YajlParser parser(
        R"({"id": "p1", "latestEnableTime": 2000, "maxPacketsCaptured": 10, "extras": {"eventType": "flow.tcp-event", "max": 1}})");
    stream->parseConfig(parser.get(), vocabulary());
    EXPECT_EQ(0, stream->getPacketsCaptured());
    EXPECT_EQ(1u, stream->process(flowEvent("f1", 1, 1), out));
}

TEST(PacketStream, FlowLimitCountsDistinctFlowIds) {
    const auto stream =
        packetStream(R"("latestEnableTime": 1000, "maxFlowsCaptured": 2, "maxBytesCaptured": 1000)");
    SerializedEvents out;
    EXPECT_EQ(1u, stream->process(flowEvent("a", 1, 0, 10), out));
    EXPECT_EQ(1u, stream->process(flowEvent("a", 1, 0, 10), out));
    EXPECT_EQ(1u, stream->process(flowEvent("b", 1, 0, 10), out));
    EXPECT_EQ(1u, stream->process(flowEvent("c", 1, 0, 10), out));  // the third flow is taken once
    EXPECT_EQ(0u, stream->process(flowEvent("a", 1, 0, 10), out));
    EXPECT_EQ(40, stream->getBytesCaptured());
}

TEST(PacketStream, OnlySavePcapMarksTheFlowWithoutADocument) {
    const auto stream = packetStream(R"("onlySavePcap": true)");
    SerializedEvents out;
    const EventPtr unmarked = flowEvent("f1", 1, 1);
    EXPECT_EQ(0u, stream->process(unmarked, out));  // no store: not marked either
    EXPECT_EQ(0, unmarked->m_store_packets.load());

    const FakeFileStore store("/store");
    const EventPtr event = flowEvent("f1", 1, 1);
    EXPECT_EQ(0u, stream->process(event, out));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(1, event->m_store_packets.load());
    EXPECT_EQ(4, stream->getPacketsCaptured());
}

TEST(PacketStream, DocumentNamesTheStoreAfterTheValueFields) {
    const auto stream = packetStream(R"("latestEnableTime": 1000)");
    SerializedEvents out;
    const EventPtr plain = flowEvent("f1", 1, 1);
    ASSERT_EQ(1u, stream->process(plain, out));
    EXPECT_EQ(R"({"n":1})", out[0].m_json);
    EXPECT_EQ(0, plain->m_store_packets.load());

    const FakeFileStore store("/store");
    const EventPtr event = flowEvent("f1", 1, 1);
    ASSERT_EQ(1u, stream->process(event, out));
    EXPECT_EQ(R"({"n":1,"file_server_id":"fs-7","capture_bucket_date":"2026-12-17","pcapsaved":"T"})",
              out[0].m_json);
    EXPECT_EQ(1, event->m_store_packets.load());
    std::string server;
    ASSERT_TRUE(event->getBlob(ref("flow.file-server-id"), server));
    EXPECT_EQ("fs-7", server);

    const EventPtr undated = EventBuilder().value("test.int32", 1);
    ASSERT_EQ(1u, stream->process(undated, out));
    EXPECT_EQ(R"({"n":1,"file_server_id":"fs-7","capture_bucket_date":"","pcapsaved":"T"})", out[0].m_json);
}

TEST(PacketStream, ExpirationFromTheTimeLimits) {
    struct Case {
        const char* members;
        std::int64_t expiration;
        long now;
        bool expired;
    };
    const Case cases[] = {
        {R"("absoluteLatestTime": 2000, "latestEnableTime": 1000, "maxElapsedTime": 500)", 1500, 1499, false},
        {R"("absoluteLatestTime": 2000, "latestEnableTime": 1000, "maxElapsedTime": 500)", 1500, 1500, true},
        {R"("absoluteLatestTime": 1200, "latestEnableTime": 1000, "maxElapsedTime": 500)", 1200, 1200, true},
        {R"("absoluteLatestTime": 2000)", 2000, 1999, false},
        {R"("latestEnableTime": 1000)", 1000, 99999, false},  // only the volume limits end it
        {R"("latestEnableTime": 1000, "maxElapsedTime": 60)", 1060, 1060, true},
        {R"("onlySavePcap": false)", 0, 99999, false},
    };
    for (const Case& c : cases) {
        const auto stream = packetStream(c.members);
        EXPECT_EQ(c.expiration, stream->getExpirationTime()) << c.members;
        EXPECT_EQ(c.expired, stream->hasExpired(c.now)) << c.members;
    }
}

TEST(PacketStream, ConfigurationWrittenBack) {
    const auto stream =
        packetStream(R"("latestEnableTime": 1000, "maxPacketsCaptured": 10, "onlySavePcap": true)");
    const std::string own = packetStreamConfig(*stream, false);
    EXPECT_EQ(0u,
              own.find(R"({"isPacketStream":true,"latestEnableTime":1000,"maxPacketsCaptured":10,"id":"p1")"))
        << own;
    EXPECT_EQ(std::string::npos, own.find("onlySavePcap"));
    EXPECT_NE(std::string::npos,
              packetStreamConfig(*stream, true).find(R"("maxPacketsCaptured":10,"onlySavePcap":true,"id")"));
}

TEST(ExtractedFiles, QueuedInOrderAndNamedInTheDocument) {
    const auto stream = extractingStream();
    const EventPtr event = EventBuilder()
                               .value("test.int32", 1)
                               .text("flow.flow-id", "ab12cd34")
                               .text("flow.capture-bucket-date", "2026-12-17")
                               .text("flow.response-extracted-file", extractedValue("index.html", "<html>"))
                               .text("flow.response-extracted-file", extractedValue("../../etc/x", "x"));
    SerializedEvents out;
    {
        // No store: nothing queued, no members.
        ASSERT_EQ(1u, stream->process(event, out));
        EXPECT_EQ(R"({"n":1})", out[0].m_json);
    }
    FakeFileStore store("/store");
    ASSERT_EQ(1u, stream->process(event, out));
    EXPECT_EQ(
        R"({"n":1,"extracted_file":["index.html","x"],"file_server_id":"fs-7","capture_bucket_date":"2026-12-17"})",
        out[0].m_json);
    ASSERT_EQ(2u, store.sent.size());
    EXPECT_EQ("ab12cd34", store.sent[0].flow_id);
    EXPECT_EQ("2026-12-17", store.sent[0].bucket);
    EXPECT_EQ("index.html", store.sent[0].name);
    EXPECT_EQ(extractedValue("index.html", "<html>"), store.sent[0].bytes);
    EXPECT_EQ("x", store.sent[1].name);
}

TEST(ExtractedFiles, ARefusedFileEndsTheTermAndShortValuesGetAGeneratedName) {
    const auto stream = extractingStream();
    FakeFileStore store("/store", 2);
    const EventPtr event = EventBuilder()
                               .value("test.int32", 1)
                               .text("flow.flow-id", "ab12cd34")
                               .text("flow.response-extracted-file", std::string("\x05\0abc", 5))
                               .text("flow.response-extracted-file", extractedValue("b", "2"))
                               .text("flow.response-extracted-file", extractedValue("c", "3"));
    SerializedEvents out;
    ASSERT_EQ(1u, stream->process(event, out));
    ASSERT_EQ(2u, store.sent.size());
    EXPECT_EQ(0u, store.sent[0].name.rfind("extracted_file_", 0)) << store.sent[0].name;
    EXPECT_EQ(R"({"n":1,"extracted_file":[")" + store.sent[0].name +
                  R"(","b"],"file_server_id":"fs-7","capture_bucket_date":""})",
              out[0].m_json);
}

TEST(ExtractedFiles, NamesFromTrafficBecomeOneSafeComponent) {
    const std::pair<std::string, std::string> cases[] = {
        {"../../etc/x", "x"},
        {"/etc/passwd", "passwd"},
        {"C:\\Windows\\win.ini", "win.ini"},
        {std::string("a\0b.txt", 7), "a_b.txt"},
        {"line\nbreak", "line_break"},
        {".hidden", "hidden"},
        {"report..final.pdf", "report..final.pdf"},
        {std::string(300, 'n'), std::string(200, 'n')},
        {std::string(199, 'n') + "\xc3\xa9", std::string(199, 'n')},  // not cut inside a character
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(expected, safeFileName(name)) << name;
    for (const char* empty : {"", "..", "dir/", "...", "/"}) {
        const std::string generated = safeFileName(empty);
        EXPECT_EQ(0u, generated.rfind("extracted_file_", 0)) << empty;
    }
    EXPECT_NE(safeFileName(""), safeFileName(""));
}
