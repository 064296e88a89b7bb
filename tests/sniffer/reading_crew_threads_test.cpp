// Several threads reading one capture file: the chunks are cut at record
// boundaries ahead, decoded by whichever thread takes them, and handed on in
// file order; damage, failures and stops end every member.
#include "support/pcap_support.hpp"

#include <sniffer/ReadingCrew.hpp>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
using ferrowind::ChunkCursor;
using ferrowind::PcapFileReader;
using ferrowind::ReadingCrew;

namespace {

constexpr std::uint32_t BIG = 200000;  // a record that takes a fifth of a chunk

// Record i's length: varied, so that chunk ends cut records anywhere, and
// now and then a big one, which a chunk's end always cuts.
std::uint32_t lengthOf(std::size_t i) {
    return i % 97 == 50 ? BIG : 60 + static_cast<std::uint32_t>((i * 7919) % 3000);
}

// A classic pcap file of `count` records; each starts with its index and is
// filled with the index's low byte after it.
fs::path writeRecords(std::size_t count) {
    const fs::path path = fs::temp_directory_path() / fs::unique_path("crew-%%%%-%%%%.pcap");
    std::ofstream out(path.string(), std::ios::binary);
    const std::uint32_t header[6] = {0xa1b2c3d4, 2 | (4u << 16), 0, 0, 262144, 1};
    out.write(reinterpret_cast<const char*>(header), sizeof header);
    std::string bytes;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t size = lengthOf(i);
        const std::uint32_t record[4] = {static_cast<std::uint32_t>(i), 0, size, size};
        out.write(reinterpret_cast<const char*>(record), sizeof record);
        bytes.assign(size, static_cast<char>(i & 0xff));
        std::memcpy(bytes.data(), &i, sizeof i);
        out.write(bytes.data(), size);
    }
    return path;
}

std::size_t offsetOfRecord(std::size_t index) {
    std::size_t at = 24;
    for (std::size_t i = 0; i < index; ++i) at += 16 + lengthOf(i);
    return at;
}

// Checks a record's bytes and gives its index.
std::size_t indexOf(const pcap_pkthdr* header, const unsigned char* data) {
    std::size_t index = 0;
    std::memcpy(&index, data, sizeof index);
    EXPECT_EQ(lengthOf(index), header->caplen) << index;
    EXPECT_EQ(static_cast<time_t>(index), header->ts.tv_sec);
    for (std::uint32_t b = sizeof index; b < header->caplen; b += 97)
        if (data[b] != static_cast<unsigned char>(index & 0xff)) {
            ADD_FAILURE() << "record " << index << " damaged at byte " << b;
            break;
        }
    return index;
}

struct Shared {
    std::vector<std::size_t> order;  // written only by the turn's holder
    std::vector<std::uint64_t> chunks;
    std::atomic<bool> stop{false};
    std::optional<std::size_t> throw_at;      // a member fails at this record
    std::optional<std::uint64_t> stop_after;  // a stop is requested at this chunk's turn
};

class Collector : public ReadingCrew::Member {
public:
    explicit Collector(Shared& shared) : m_shared(shared) {}
    void decode(ChunkCursor& cursor) override {
        pcap_pkthdr* header = nullptr;
        const unsigned char* data = nullptr;
        while (cursor.next(header, data) == 1) {
            m_mine.push_back(indexOf(header, data));
            if (m_shared.throw_at == m_mine.back()) throw std::runtime_error("decoding failed");
        }
    }
    void handOver(ChunkCursor& cursor) override {
        m_shared.order.insert(m_shared.order.end(), m_mine.begin(), m_mine.end());
        m_mine.clear();
        m_shared.chunks.push_back(cursor.sequence());
        if (m_shared.stop_after == cursor.sequence()) m_shared.stop = true;
    }
    void discard() override { m_mine.clear(); }

private:
    Shared& m_shared;
    std::vector<std::size_t> m_mine;
};

struct CrewResult {
    int status = 0;
    std::string error;
    std::vector<std::size_t> order;
};

// `readers`: the threads that read the file ahead of the crew.
CrewResult readWithCrew(const fs::path& path, unsigned width, Shared& shared, unsigned readers = 1) {
    PcapFileReader reader;
    EXPECT_TRUE(reader.open(path.string()));
    reader.setSnapshot(262144);
    reader.setReadingThreads(readers);
    ReadingCrew crew(reader, shared.stop);
    CrewResult result;
    result.status = crew.run(width, [&](unsigned) { return std::make_unique<Collector>(shared); });
    result.error = crew.error();
    result.order = shared.order;
    reader.close();
    return result;
}

CrewResult readAlone(const fs::path& path) {
    PcapFileReader reader;
    EXPECT_TRUE(reader.open(path.string()));
    reader.setSnapshot(262144);
    CrewResult result;
    pcap_pkthdr* header = nullptr;
    const unsigned char* data = nullptr;
    while ((result.status = reader.next(header, data)) >= 0)
        if (result.status == 1) result.order.push_back(indexOf(header, data));
    if (result.status == -1) result.error = reader.error();
    reader.close();
    return result;
}

std::vector<std::size_t> upTo(std::size_t n) {
    std::vector<std::size_t> all(n);
    for (std::size_t i = 0; i < n; ++i) all[i] = i;
    return all;
}

}  // namespace

TEST(ReadingCrew, RecordsCutByChunkEndsComeWholeAndInFileOrderWithAnyNumberOfReaders) {
    constexpr std::size_t RECORDS = 9000;  // about 25 chunks, twice round the reader's ring
    const fs::path path = writeRecords(RECORDS);
    ASSERT_GT(fs::file_size(path), 2 * PcapFileReader::SLOTS * PcapFileReader::CHUNK_BYTES / 2);
    EXPECT_EQ(readAlone(path).order, upTo(RECORDS));
    for (unsigned width : {1u, 2u, 3u})
        for (unsigned readers : {1u, 2u}) {
            SCOPED_TRACE(std::to_string(width) + " taking, " + std::to_string(readers) + " reading ahead");
            Shared shared;
            const CrewResult got = readWithCrew(path, width, shared, readers);
            EXPECT_EQ(got.status, -2);
            EXPECT_EQ(got.order, upTo(RECORDS));
            for (std::size_t i = 0; i < shared.chunks.size(); ++i) ASSERT_EQ(shared.chunks[i], i);
        }
    fs::remove(path);
}

TEST(ReadingCrew, DamageEndsTheRecordsAfterAllThatCameBeforeItWithLibpcapsWords) {
    constexpr std::size_t RECORDS = 3000, DAMAGED = 2500;  // the damage lies several chunks in
    const std::size_t at = offsetOfRecord(DAMAGED), end = offsetOfRecord(RECORDS);
    const std::uint32_t last = lengthOf(RECORDS - 1);
    struct Case {
        const char* name;
        std::size_t cut_to;     // the file's length (0: whole)
        std::uint32_t caplen;   // written into the damaged record's header (0: kept)
        std::size_t delivered;  // records before the damage
        std::string error;
    } cases[] = {
        {"impossible length", 0, 300000, DAMAGED,
         "invalid packet capture length 300000, bigger than maximum of 262144"},
        {"cut in the last record", end - 5, 0, RECORDS - 1,
         "truncated dump file; tried to read " + std::to_string(last) + " captured bytes, only got " +
             std::to_string(last - 5)},
        {"cut in the last header", end - last - 9, 0, RECORDS - 1,
         "truncated dump file; tried to read 16 header bytes, only got 7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = writeRecords(RECORDS);
        if (c.caplen != 0) {
            std::fstream file(path.string(), std::ios::binary | std::ios::in | std::ios::out);
            file.seekp(static_cast<std::streamoff>(at + 8));
            file.write(reinterpret_cast<const char*>(&c.caplen), sizeof c.caplen);
        }
        if (c.cut_to != 0) fs::resize_file(path, c.cut_to);
        const CrewResult alone = readAlone(path);
        EXPECT_EQ(alone.status, -1);
        EXPECT_EQ(alone.error, c.error);
        EXPECT_EQ(alone.order, upTo(c.delivered));
        for (unsigned readers : {1u, 3u}) {
            Shared shared;
            const CrewResult crew = readWithCrew(path, 3, shared, readers);
            EXPECT_EQ(crew.status, -1);
            EXPECT_EQ(crew.error, c.error);
            EXPECT_EQ(crew.order, upTo(c.delivered));
        }
        fs::remove(path);
    }
}

TEST(ReadingCrew, AFailingMemberOrAStopEndsEveryMemberAfterWhatCameBefore) {
    constexpr std::size_t RECORDS = 9000;
    const fs::path path = writeRecords(RECORDS);
    {
        // The failure surfaces once the records before it are handed on.
        Shared shared;
        shared.throw_at = 4321;
        PcapFileReader reader;
        ASSERT_TRUE(reader.open(path.string()));
        ReadingCrew crew(reader, shared.stop);
        EXPECT_THROW(crew.run(3, [&](unsigned) { return std::make_unique<Collector>(shared); }),
                     std::runtime_error);
        EXPECT_EQ(shared.order, upTo(4322));
        reader.close();
    }
    {
        // A stop at one chunk's turn: nothing after that chunk is handed on.
        Shared shared;
        shared.stop_after = 3;
        const CrewResult got = readWithCrew(path, 3, shared);
        EXPECT_EQ(got.status, -2);
        ASSERT_EQ(shared.chunks, (std::vector<std::uint64_t>{0, 1, 2, 3}));
        ASSERT_FALSE(got.order.empty());
        EXPECT_EQ(got.order, upTo(got.order.back() + 1));
        EXPECT_LT(got.order.size(), RECORDS / 2);
    }
    fs::remove(path);
}

// ---------------------------------------------------------------- through the device

namespace {

// Rewrites both addresses of an IPv4 frame (Ethernet, perhaps one VLAN tag)
// alike, so that copy c of a conversation is a conversation of its own.
void moveAddresses(std::vector<unsigned char>& frame, std::size_t c) {
    std::size_t ip = 14;
    if (frame.size() > 18 && frame[12] == 0x81 && frame[13] == 0x00) ip = 18;
    if (frame.size() < ip + 20 || frame[ip - 2] != 0x08 || frame[ip - 1] != 0x00) return;
    for (std::size_t a : {ip + 12, ip + 16}) {
        frame[a + 1] ^= static_cast<unsigned char>(c >> 8);
        frame[a + 2] ^= static_cast<unsigned char>(c & 0xff);
    }
}

// A small unfragmented echo reply to the echo request whose first fragment
// is `request`: it follows the datagram, in the same flow.
std::vector<unsigned char> replyTo(const std::vector<unsigned char>& request) {
    const std::size_t ip = request[12] == 0x81 ? 18 : 14;
    const std::size_t header = (request[ip] & 0x0f) * 4u;
    std::vector<unsigned char> reply(request.begin(), request.begin() + static_cast<long>(ip + header + 8));
    for (std::size_t b = 0; b < 4; ++b) std::swap(reply[ip + 12 + b], reply[ip + 16 + b]);
    reply[ip + 6] = reply[ip + 7] = 0;  // no more fragments, offset 0
    const std::size_t total = header + 8 + 32;
    reply[ip + 2] = static_cast<unsigned char>(total >> 8);
    reply[ip + 3] = static_cast<unsigned char>(total & 0xff);
    reply[ip + header] = 0;  // echo reply
    reply.resize(ip + total, 0x61);
    return reply;
}

std::vector<std::string> eventsOf(const std::string& file, const std::string& bits_per_second,
                                  std::uint64_t* captured = nullptr, const std::string& extra = "") {
    pcaptest::PcapFixture f;
    f.configure("<Capture><Interface>" + file + "</Interface><Offline>true</Offline><BitsPerSecond>" +
                    bits_per_second + "</BitsPerSecond>" + extra + "</Capture>",
                "<ProcessingThreads>13</ProcessingThreads>");
    f.runToEnd();
    if (captured != nullptr) *captured = f.captureStrategy().getDevices().at(0)->getCapturedPackets();
    return f.signatures();
}

}  // namespace

TEST(ReadingCrew, DeviceGivesTheEventsOfOneReaderForFlowsAndFragmentsAcrossManyChunks) {
    // Copies of an HTTP conversation, of a fragmented ping (with a VLAN tag)
    // and its short reply, and of DNS, interleaved frame by frame: every
    // flow and many datagrams span chunk boundaries, and each processor gets
    // packets of every chunk. A reassembled request goes before its reply.
    const auto http = pcaptest::readFrames(flowtest::sourceFile("tests/dssl/captures/http.pcap"));
    auto fragments = pcaptest::readFrames(flowtest::sourceFile("tests/captures/frag_vlan.pcap"));
    ASSERT_EQ(fragments.size(), 6u);
    fragments.resize(3);  // the request's fragments
    fragments.push_back(replyTo(fragments[0]));
    const auto& frag = fragments;
    const auto dns = pcaptest::readFrames(flowtest::sourceFile("tests/dssl/captures/dns.pcap"));
    constexpr std::size_t COPIES = 36;
    std::vector<std::vector<unsigned char>> frames;
    std::vector<std::int64_t> times;
    for (std::size_t j = 0; j < http.size(); ++j)
        for (std::size_t c = 0; c < COPIES; ++c)
            for (const auto* source : {&http, &frag, &dns}) {
                if (j >= source->size()) continue;
                frames.push_back((*source)[j]);
                moveAddresses(frames.back(), c);
                times.push_back(1600000000LL * 1000000 + static_cast<std::int64_t>(frames.size()) * 20);
            }
    const fs::path path = fs::temp_directory_path() / fs::unique_path("crew-flows-%%%%.pcap");
    pcaptest::writePcap(path.string(), frames, times);
    ASSERT_GT(fs::file_size(path), 5 * PcapFileReader::CHUNK_BYTES);

    // Below CREW_BITS_PER_SECOND one thread reads the file; at the largest
    // rate two do, for thirteen processors.
    ASSERT_EQ(ferrowind::PcapNetworkDevice::readersFor(13), 2u);
    const auto one = eventsOf(path.string(), "1000000000");
    std::uint64_t captured = 0;
    const auto crew = eventsOf(path.string(), "10737418240", &captured);
    EXPECT_EQ(captured, frames.size());
    ASSERT_GT(one.size(), 3 * COPIES);
    EXPECT_EQ(one, crew);

    // A directory of two such files: a crew per file, each file's packets
    // all with the processors before the next one's.
    const fs::path dir = fs::temp_directory_path() / fs::unique_path("crew-dir-%%%%");
    fs::create_directories(dir);
    fs::copy_file(path, dir / "a.pcap");
    fs::copy_file(path, dir / "b.pcap");
    // The events name their file.
    const auto unnamed = [](std::vector<std::string> events) {
        for (auto& e : events)
            if (const auto at = e.find(" flow.interface-name="); at != std::string::npos)
                e.erase(at, e.find(' ', at + 1) - at);
        std::sort(events.begin(), events.end());
        return events;
    };
    auto twice = one;
    twice.insert(twice.end(), one.begin(), one.end());
    EXPECT_EQ(unnamed(eventsOf(dir.string(), "10737418240", nullptr, "<AfterIngest>stop</AfterIngest>")),
              unnamed(twice));
    fs::remove_all(dir);
    fs::remove(path);
}
