// The packet and extracted-file store: folders, the queue bound, capture files
// read back by tshark with the source's frame bytes, appends, extracted files.
#include "streams/support/StreamsFixture.hpp"

#include "dssl/support/tshark.hpp"
#include "sniffer/support/reactor_support.hpp"

#include <marrowfin/senders/PacketSender.hpp>
#include <sniffer/PacketProcessor.hpp>

#include <dssl/capenv.h>
#include <dssl/packet.h>

#include <core/support/LogCapture.hpp>
#include <core/support/temp_tree.hpp>
#include <expect_throw.hpp>

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

using namespace ferrowind;

namespace {

const std::string kStoreHttpCapture = std::string(MF_SOURCE_DIR) + "/tests/dssl/captures/http.pcap";

struct StoreSourcePacket {
    timeval time;
    std::uint32_t wire_length;
    std::string bytes;
};

std::vector<StoreSourcePacket> storeReadCapture(const std::string& path) {
    char error[PCAP_ERRBUF_SIZE];
    pcap_t* handle = pcap_open_offline(path.c_str(), error);
    if (!handle) throw std::runtime_error(error);
    std::vector<StoreSourcePacket> packets;
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    while (pcap_next_ex(handle, &header, &data) == 1)
        packets.push_back(
            {header->ts, header->len, std::string(reinterpret_cast<const char*>(data), header->caplen)});
    pcap_close(handle);
    return packets;
}

// Packet records as the session library allocates them (record, then frame).
DSSL_Pkt* storePacketChain(const std::vector<StoreSourcePacket>& source, std::size_t from, std::size_t to) {
    DSSL_Pkt* head = nullptr;
    DSSL_Pkt** link = &head;
    for (std::size_t i = from; i < to; ++i) {
        auto* packet = static_cast<DSSL_Pkt*>(std::calloc(1, sizeof(DSSL_Pkt) + source[i].bytes.size()));
        packet->frame = reinterpret_cast<uint8_t*>(packet + 1);
        std::memcpy(packet->frame, source[i].bytes.data(), source[i].bytes.size());
        packet->capture_time = source[i].time;
        packet->captured_length = static_cast<uint32_t>(source[i].bytes.size());
        packet->wire_length = source[i].wire_length;
        packet->link_type = 1;
        *link = packet;
        link = &packet->queue_next;
    }
    return head;
}

std::string storeCommandOutput(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    std::array<char, 4096> buffer{};
    std::size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
    ::pclose(pipe);
    return out;
}

// tshark's view of every frame: time, lengths and the bytes in hex.
std::string storeTsharkFrames(const std::string& path) {
    return dssltest::tsharkRun(path, "-n -T fields -e frame.time_epoch -e frame.len -e frame.cap_len") +
           dssltest::tsharkRun(path, "-n -x");
}

std::string storeTsharkFramesOf(const std::string& path, int first, int last) {
    return dssltest::tsharkRun(path, "-n -Y 'frame.number >= " + std::to_string(first) +
                                         " && frame.number <= " + std::to_string(last) +
                                         "' -T fields -e frame.time_epoch -e frame.len -e frame.cap_len");
}

std::string storeFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An extracted-file value: name length, name, content length, content.
std::string storeExtractedRecord(const std::string& name, const std::string& content, std::uint32_t claimed) {
    std::string record;
    const auto name_length = static_cast<std::uint16_t>(name.size());
    record.append(reinterpret_cast<const char*>(&name_length), 2);
    record += name;
    record.append(reinterpret_cast<const char*>(&claimed), 4);
    record += content;
    return record;
}

Blob storeBlobOf(const std::string& bytes) {
    static DummyEventAllocator allocator;
    return Blob(allocator, bytes.data(), bytes.size());
}

struct StoreReleaseCounter {
    static void release(void* block, size_t, void* data) {
        ++*static_cast<int*>(data);
        std::free(block);
    }
};

}  // namespace

TEST(FileStoreInfo, FolderLayoutAndRefusedFlowIds) {
    const FileStoreInfo info("ab12cd34", "/mnt/s", "pk", "capture.pcap");
    EXPECT_EQ("/mnt/s/pk/ab/12/cd34", info.getFolder());
    EXPECT_EQ("/mnt/s/pk/ab/12/cd34/capture.pcap", info.getFullName());

    EXPECT_THROW_MESSAGE(FileStoreInfo("abc", "/mnt/s", "pk", "f"), FileStoreInfo::InvalidFlowIdException,
                         "Flow id cannot name a file-store folder: \"abc\" (fewer than 4 characters)");
    // Ids and folders that would climb out of the store.
    for (const char* id : {"../../etc", "ab/cd/ef", "ab..cd", "abcd/..", "ab\ncd"})
        EXPECT_THROW(FileStoreInfo(id, "/mnt/s", "pk", "f"), FileStoreInfo::InvalidFlowIdException) << id;
    EXPECT_THROW(FileStoreInfo("ab12cd34", "/mnt/s", "..", "f"), FileStoreInfo::InvalidFolderException);
    EXPECT_THROW(FileStoreInfo("ab12cd34", "/mnt/s", "a/b", "f"), FileStoreInfo::InvalidFolderException);
}

TEST(SenderQueue, AcceptsUpToOneMoreThanItsCapacity) {
    SenderQueue<int> queue(2);
    queue.push(1);
    queue.push(2);
    queue.push(3);
    EXPECT_THROW_MESSAGE(queue.push(4), SenderQueue<int>::QueueFullException,
                         "Packet sender queue is full::queue_size:: 3");
    EXPECT_EQ(3u, queue.size());
}

TEST(PacketWriterPool, CaptureFileHoldsTheSourceFramesAndPacketsAreReleased) {
    mf_test::TempTree tree;
    const std::vector<StoreSourcePacket> source = storeReadCapture(kStoreHttpCapture);
    ASSERT_GT(source.size(), 10u);
    CapEnv* environment = nullptr;
    ASSERT_EQ(0, CapEnvCreate(nullptr, 100, 0, 0, 0, 0, 0, nullptr, nullptr, &environment));
    int released = 0;
    environment->free_hook = &StoreReleaseCounter::release;
    environment->alloc_hook_data = &released;

    PacketWriterPool pool(2, tree.path("store"), 100);
    const std::size_t half = source.size() / 2;
    // The flow's packets arrive in two hand-overs: the second appends.
    ASSERT_TRUE(pool.send("ab12cd34ef", "2026-12-17", storePacketChain(source, 0, half), environment));
    EXPECT_EQ(static_cast<int>(half), released);  // copied, given back at once
    pool.drain();
    ASSERT_TRUE(
        pool.send("ab12cd34ef", "2026-12-17", storePacketChain(source, half, source.size()), environment));
    pool.drain();
    EXPECT_EQ(static_cast<int>(source.size()), released);

    const std::string written = tree.path("store/2026-12-17/ab/12/cd34ef/capture.pcap");
    ASSERT_TRUE(std::filesystem::exists(written));
    EXPECT_EQ(
        24 + 16 * source.size() +
            [&] {
                std::size_t bytes = 0;
                for (const StoreSourcePacket& p : source) bytes += p.bytes.size();
                return bytes;
            }(),
        std::filesystem::file_size(written));
    EXPECT_NE(std::string::npos, storeCommandOutput("capinfos -c '" + written + "'")
                                     .find("Number of packets:   " + std::to_string(source.size())));
    const std::string expected = storeTsharkFrames(kStoreHttpCapture);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(expected, storeTsharkFrames(written));
    CapEnvDestroy(environment);
}

TEST(PacketWriterPool, RecordsLongerThan65535BytesRaiseTheSnapLength) {
    mf_test::TempTree tree;
    std::vector<StoreSourcePacket> source = storeReadCapture(kStoreHttpCapture);
    source.resize(3);
    PacketWriterPool pool(1, tree.path("store"), 100);
    ASSERT_TRUE(pool.send("00112233", "b", storePacketChain(source, 0, 1), nullptr));
    pool.drain();
    // A reassembled frame longer than the default snapshot length, appended.
    source[1].bytes.resize(70000, 'x');
    source[1].wire_length = 70000;
    ASSERT_TRUE(pool.send("00112233", "b", storePacketChain(source, 1, 3), nullptr));
    pool.drain();
    const std::string written = tree.path("store/b/00/11/2233/capture.pcap");
    const std::string bytes = storeFileBytes(written);
    ASSERT_GE(bytes.size(), 24u);
    std::uint32_t snaplen = 0;
    std::memcpy(&snaplen, bytes.data() + 16, 4);
    EXPECT_EQ(70000u, snaplen);
    const std::string frames = storeTsharkFramesOf(written, 1, 3);
    EXPECT_NE(std::string::npos, frames.find("\t70000\t70000")) << frames;
    EXPECT_TRUE(dssltest::tsharkRun(written, "-n 2>&1").find("damaged") == std::string::npos);
    EXPECT_EQ(3u, static_cast<std::size_t>(std::count(frames.begin(), frames.end(), '\n'))) << frames;
}

TEST(PacketWriterPool, AFlowSentManyTimesAtOnceKeepsEveryRecord) {
    mf_test::TempTree tree;
    const std::vector<StoreSourcePacket> source = storeReadCapture(kStoreHttpCapture);
    testsupport::LogCapture log("stream.PacketSender");
    PacketWriterPool pool(4, tree.path("store"), 1000);
    // Each hand-over is larger than the writer's buffer, so it takes several writes.
    constexpr std::size_t kSends = 16;
    for (std::size_t i = 0; i < kSends; ++i)
        ASSERT_TRUE(pool.send("feedbeef", "b", storePacketChain(source, 0, source.size()), nullptr));
    pool.drain();
    const std::string written = tree.path("store/b/fe/ed/beef/capture.pcap");
    // Interleaved writers would leave records libpcap cannot walk.
    EXPECT_EQ(kSends * source.size(), storeReadCapture(written).size());
    EXPECT_TRUE(log.lines().empty());
}

TEST(PacketWriterPool, RefusalsReleaseThePackets) {
    mf_test::TempTree tree;
    const std::vector<StoreSourcePacket> source = storeReadCapture(kStoreHttpCapture);
    CapEnv* environment = nullptr;
    ASSERT_EQ(0, CapEnvCreate(nullptr, 100, 0, 0, 0, 0, 0, nullptr, nullptr, &environment));
    int released = 0;
    environment->free_hook = &StoreReleaseCounter::release;
    environment->alloc_hook_data = &released;
    testsupport::LogCapture log("stream.PacketSender");

    {
        PacketWriterPool off(1, "", 10);
        EXPECT_FALSE(off.send("ab12cd34", "b", storePacketChain(source, 0, 2), environment));
        EXPECT_EQ(2, released);
    }
    PacketWriterPool pool(0, tree.path("store"), 1);  // no writer: the queue fills
    EXPECT_FALSE(pool.send("ab12cd34", "b", nullptr, environment));
    EXPECT_TRUE(log.contains("PacketSender::send, invalid packet, unable to send::flow_id:: ab12cd34"));
    EXPECT_TRUE(pool.send("ab12cd34", "b", storePacketChain(source, 0, 1), environment));
    EXPECT_TRUE(pool.send("ab12cd34", "b", storePacketChain(source, 0, 1), environment));
    EXPECT_FALSE(pool.send("ab12cd34", "b", storePacketChain(source, 0, 3), environment));
    EXPECT_TRUE(
        log.contains("PacketSender::send::flow_id::  ab12cd34::Packet sender queue is full::queue_size:: 2"));
    EXPECT_FALSE(pool.send("ab1", "b", storePacketChain(source, 0, 1), environment));
    EXPECT_TRUE(log.contains("PacketSender::send::flow_id::  ab1::Flow id cannot name a file-store folder"));
    EXPECT_EQ(8, released);
    pool.shutdown();
    CapEnvDestroy(environment);
}

TEST(PacketWriterPool, ExtractedFilesKeepTheirBytesUnderSafeNames) {
    mf_test::TempTree tree;
    testsupport::LogCapture log("stream.PacketSender");
    std::string content;
    for (int i = 0; i < 100000; ++i) content.push_back(static_cast<char>(i * 7));
    const std::string source_path = tree.path("source.bin");
    std::ofstream(source_path, std::ios::binary) << content;

    PacketWriterPool pool(2, tree.path("store"), 100);
    ASSERT_TRUE(pool.send("ab12cd34", "b", "../../etc/x",
                          storeBlobOf(storeExtractedRecord("x", content, content.size()))));
    ASSERT_TRUE(pool.send("ab12cd34", "b", "bad", storeBlobOf(storeExtractedRecord("bad", "abc", 4000))));
    pool.drain();
    const std::string written = tree.path("store/b/ab/12/cd34/x");
    ASSERT_TRUE(std::filesystem::exists(written));
    const auto sha = [](const std::string& path) { return storeCommandOutput("sha256sum < '" + path + "'"); };
    EXPECT_EQ(sha(source_path), sha(written));
    EXPECT_FALSE(std::filesystem::exists(tree.path("store/b/ab/12/cd34/bad")));
    EXPECT_TRUE(log.contains("File info is corrupt for extracted content , FlowID::File:: ab12cd34::" +
                             tree.path("store/b/ab/12/cd34/bad") + " not saved"));
}

TEST(PacketWriterPool, NothingIsWrittenAfterShutdown) {
    mf_test::TempTree tree;
    const std::vector<StoreSourcePacket> source = storeReadCapture(kStoreHttpCapture);
    PacketWriterPool pool(2, tree.path("store"), 100);
    pool.shutdown();
    EXPECT_TRUE(pool.send("ab12cd34", "b", storePacketChain(source, 0, 2), nullptr));
    pool.drain();
    EXPECT_FALSE(std::filesystem::exists(tree.path("store/b")));
}

// The stop waits, within its bound, for what is queued: with writers it is
// written; without any the wait ends at the bound and the count says what is left.
TEST(PacketWriterPool, BoundedDrainWritesWhatIsQueued) {
    mf_test::TempTree tree;
    for (const unsigned threads : {1u, 0u}) {
        SCOPED_TRACE(threads);
        const std::string store = tree.path("store" + std::to_string(threads));
        PacketWriterPool pool(threads, store, 100);
        for (const char* flow : {"ab12cd01", "ab12cd02", "ab12cd03"})
            ASSERT_TRUE(pool.send(flow, "b", "f", storeBlobOf(storeExtractedRecord("f", "abc", 3))));
        const bool drained =
            pool.drainFor(std::chrono::seconds(threads ? 20 : 0) + std::chrono::milliseconds(50));
        EXPECT_EQ(drained, threads != 0);
        EXPECT_EQ(pool.pending(), threads ? 0u : 3u);
        EXPECT_EQ(std::filesystem::exists(store + "/b/ab/12/cd03/f"), threads != 0);
        pool.shutdown();
    }
}

// The process-wide service as the controller starts it: the packet cache and
// the streams reach the same store.
TEST(PacketSender, PacketCacheAndStreamsReachTheStore) {
    mf_test::TempTree tree;
    const std::vector<StoreSourcePacket> source = storeReadCapture(kStoreHttpCapture);
    PacketSender::init(2, tree.path("store"), "fs-9", 100);
    EXPECT_EQ("fs-9", PacketSender::getFileServerId());

    PacketCache cache;
    cache.setEnvironment(nullptr, 0);
    DSSL_Pkt* chain = storePacketChain(source, 0, 5);
    while (chain != nullptr) {
        DSSL_Pkt* next = chain->queue_next;
        chain->queue_next = nullptr;
        cache.add("cafe0001", chain);
        chain = next;
    }
    cache.send("cafe0001", "bucket");

    const std::string content(5000, 'z');
    std::string record;
    const std::uint16_t name_length = 9;
    const auto content_length = static_cast<std::uint32_t>(content.size());
    record.append(reinterpret_cast<const char*>(&name_length), 2);
    record += "page.html";
    record.append(reinterpret_cast<const char*>(&content_length), 4);
    record += content;
    const auto stream = streamtest::makeRawStream(
        R"({"id": "x", "extras": {"eventType": "flow.tcp-event", "max": 1}, "fields": [)"
        R"({"name": "f", "term": "flow.request-extracted-file"}]})");
    SerializedEvents out;
    ASSERT_EQ(1u, stream->process(streamtest::EventBuilder()
                                      .text("flow.flow-id", "cafe0001")
                                      .text("flow.capture-bucket-date", "bucket")
                                      .text("flow.request-extracted-file", record),
                                  out));
    EXPECT_EQ(R"({"extracted_file":["page.html"],"file_server_id":"fs-9","capture_bucket_date":"bucket"})",
              out[0].m_json);

    // The writers are asynchronous: wait (bounded) for both files to be complete.
    const std::string pcap = tree.path("store/bucket/ca/fe/0001/capture.pcap");
    const std::string page = tree.path("store/bucket/ca/fe/0001/page.html");
    std::size_t pcap_size = 24;
    for (std::size_t i = 0; i < 5; ++i) pcap_size += 16 + source[i].bytes.size();
    for (int i = 0; i < 1000; ++i) {
        std::error_code ignored;
        if (std::filesystem::file_size(pcap, ignored) == pcap_size &&
            std::filesystem::file_size(page, ignored) == content.size())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(5u, storeReadCapture(pcap).size());
    EXPECT_EQ(content, storeFileBytes(page));

    // A capture replayed through the reactor: every flow it marks reaches the
    // store, and the flows' files together hold the source's frames.
    {
        reactortest::ReactorFixture f;
        f.reactor.setPacketStreamCount(1);
        f.on_event = [](const EventPtr& e) { e->m_store_packets = 1; };
        f.configure(
            "<GenerateFlowEvents>true</GenerateFlowEvents><MaxFlowPacketsToCache>100000</"
            "MaxFlowPacketsToCache>");
        f.run({reactortest::capture("http.pcap")});
        std::set<std::string> files;
        for (const reactortest::Collected& c : f.events()) {
            if (c.flow_id.size() < 4) continue;
            files.insert(tree.path("store/" + c.bucket + "/" + c.flow_id.substr(0, 2) + "/" +
                                   c.flow_id.substr(2, 2) + "/" + c.flow_id.substr(4) + "/capture.pcap"));
        }
        EXPECT_EQ(2u, files.size());
        std::size_t expected_size = 0;
        for (const StoreSourcePacket& p : source) expected_size += 16 + p.bytes.size();
        for (int i = 0; i < 1000; ++i) {
            std::size_t size = 0;
            for (const std::string& file : files) {
                std::error_code ignored;
                const auto one = std::filesystem::file_size(file, ignored);
                size += ignored ? 0 : one - 24;
            }
            if (size == expected_size) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const auto frames = [](const std::string& path) {
            return dssltest::tsharkRun(path,
                                       "-n -o frame.generate_md5_hash:TRUE -T fields -e frame.time_epoch -e "
                                       "frame.len -e frame.md5_hash");
        };
        std::vector<std::string> written;
        for (const std::string& file : files) {
            std::istringstream lines(frames(file));
            for (std::string line; std::getline(lines, line);) written.push_back(line);
        }
        std::vector<std::string> expected;
        std::istringstream lines(frames(kStoreHttpCapture));
        for (std::string line; std::getline(lines, line);) expected.push_back(line);
        std::sort(written.begin(), written.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(source.size(), expected.size());
        EXPECT_EQ(expected, written);
    }

    PacketSender::shutdown();
    PacketSender::shutdown();  // a second call changes nothing
    // The process-wide hooks go, so later tests run without a store.
    PacketSender::init(0, "", "", 100);
    PacketCache::setPacketWriter(nullptr);
}
