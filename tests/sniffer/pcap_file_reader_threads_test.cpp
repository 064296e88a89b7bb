// The file reader's chunks and their biased hold count on their own, with the
// holds released on another thread as the processors release them, and the
// reader's use of its slots.
#include <sniffer/FrameChunk.hpp>
#include <sniffer/PcapFileReader.hpp>

#include <gtest/gtest.h>

#include <pcap/pcap.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = boost::filesystem;
using ferrowind::FrameChunk;
using ferrowind::PcapFileReader;

namespace {

// A classic pcap file (microseconds, this machine's byte order) of `count`
// records of `size` bytes, each starting with its index.
fs::path writeCapture(std::size_t count, std::uint32_t size) {
    const fs::path path = fs::temp_directory_path() / fs::unique_path("reader-%%%%-%%%%.pcap");
    std::ofstream out(path.string(), std::ios::binary);
    const std::uint32_t header[6] = {0xa1b2c3d4, 2 | (4u << 16), 0, 0, 65535, 1};
    out.write(reinterpret_cast<const char*>(header), sizeof header);
    std::string bytes(size, 'x');
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t record[4] = {static_cast<std::uint32_t>(i), 0, size, size};
        out.write(reinterpret_cast<const char*>(record), sizeof record);
        std::memcpy(bytes.data(), &i, sizeof i);
        out.write(bytes.data(), size);
    }
    return path;
}

// Sets the captured length of record `index` of a writeCapture() file.
void setCaplen(const fs::path& path, std::size_t index, std::uint32_t size, std::uint32_t caplen) {
    std::fstream file(path.string(), std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(static_cast<std::streamoff>(24 + index * (16 + size) + 8));
    file.write(reinterpret_cast<const char*>(&caplen), sizeof caplen);
}

// Opened as the capture thread opens a file.
void openReader(PcapFileReader& reader, const fs::path& path) {
    ASSERT_TRUE(reader.open(path.string()));
    reader.setSnapshot(65535);
}

}  // namespace

TEST(FrameChunkThreads, HoldsReleasedWhileTheReaderReadsNeverFreeTheChunk) {
    // Packets released on another thread before the reader has counted them
    // back: the bias keeps the count above the reader's own reference.
    auto* chunk = new FrameChunk(64);
    constexpr std::int64_t HOLDS = 5000;
    chunk->startReading();
    std::thread processor([&] {
        for (std::int64_t i = 0; i < HOLDS; ++i) EXPECT_TRUE(FrameChunk::release(chunk, 1));
    });
    processor.join();
    EXPECT_FALSE(chunk->unused());
    chunk->stopReading(HOLDS);
    EXPECT_TRUE(chunk->unused());
    // Read again, held, and the reader goes first: the last packet frees it.
    chunk->startReading();
    chunk->stopReading(2);
    EXPECT_TRUE(FrameChunk::release(chunk, 1));  // the reader's own
    EXPECT_TRUE(FrameChunk::release(chunk, 1));
    EXPECT_FALSE(FrameChunk::release(chunk, 1));  // gone
}

TEST(FrameChunkThreads, ReaderKeepsHeldRecordsIntactWhileAnotherThreadReleasesThem) {
    // Four times round the reader's ring; every record is held and checked
    // on the "processor" thread before its hold is released, as a packet's
    // frame is copied out of its chunk there.
    constexpr std::size_t RECORDS = 40000;
    constexpr std::uint32_t SIZE = 1500;
    const fs::path path = writeCapture(RECORDS, SIZE);
    PcapFileReader reader;
    ASSERT_NO_FATAL_FAILURE(openReader(reader, path));

    struct Held {
        std::size_t index;
        const unsigned char* data;
        FrameChunk* chunk;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Held> queue;
    bool done = false;
    std::size_t checked = 0;
    std::thread processor([&] {
        for (;;) {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return !queue.empty() || done; });
            if (queue.empty()) return;
            std::deque<Held> batch;
            batch.swap(queue);
            lock.unlock();
            for (const Held& h : batch) {
                std::size_t index;
                std::memcpy(&index, h.data, sizeof index);
                EXPECT_EQ(h.index, index) << "a held record was read over";
                EXPECT_EQ('x', h.data[SIZE - 1]);
                FrameChunk::release(h.chunk, 1);
                ++checked;
            }
        }
    });
    pcap_pkthdr* header = nullptr;
    const unsigned char* data = nullptr;
    std::size_t read = 0;
    int status;
    std::vector<Held> pending;
    while ((status = reader.next(header, data)) == 1 || status == 0) {
        if (status == 1) {
            ASSERT_EQ(SIZE, header->caplen);
            pending.push_back({read++, data, reader.holdRecord()});
            if (pending.size() < 64) continue;
        }
        // Handed on in batches, and whenever the reader waits.
        {
            std::lock_guard lock(mutex);
            queue.insert(queue.end(), pending.begin(), pending.end());
        }
        pending.clear();
        changed.notify_all();
    }
    {
        std::lock_guard lock(mutex);
        queue.insert(queue.end(), pending.begin(), pending.end());
        done = true;
    }
    changed.notify_all();
    reader.close();  // chunks still held go with their last packet
    processor.join();
    EXPECT_EQ(-2, status);
    EXPECT_EQ(RECORDS, read);
    EXPECT_EQ(RECORDS, checked);
    fs::remove(path);
}

TEST(PcapFileReaderThreads, FastTakerSeesEveryCutRecordAndFewChunksAreUsed) {
    // Records of 1,016 bytes: every chunk ends in the middle of one, whose
    // start goes in front of the next chunk, at times into the very slot it
    // came from (the taker gives chunks back faster than they are read).
    constexpr std::size_t RECORDS = 30000;
    constexpr std::uint32_t SIZE = 1000;
    const fs::path path = writeCapture(RECORDS, SIZE);
    PcapFileReader reader;
    ASSERT_NO_FATAL_FAILURE(openReader(reader, path));
    std::set<const FrameChunk*> chunks;
    ferrowind::ChunkCursor cursor;
    std::size_t read = 0;
    int taken;
    while ((taken = reader.take(cursor, std::chrono::milliseconds(100))) != -2) {
        if (taken == 0) continue;
        pcap_pkthdr* header = nullptr;
        const unsigned char* data = nullptr;
        bool first = true;
        while (cursor.next(header, data) == 1) {
            std::size_t index;
            std::memcpy(&index, data, sizeof index);
            ASSERT_EQ(read, index);
            ASSERT_EQ(SIZE, header->caplen);
            ASSERT_EQ('x', data[SIZE - 1]);
            ++read;
            if (first) {
                // The chunk's identity: held and let go at once.
                FrameChunk* chunk = cursor.holdRecord();
                chunks.insert(chunk);
                FrameChunk::release(chunk, 1);
                first = false;
            }
        }
        ASSERT_EQ("", cursor.error());
        reader.giveBack(cursor);
    }
    EXPECT_EQ(RECORDS, read);
    // The chunks cut ahead and the one being read: the other slots' memory
    // is never touched.
    EXPECT_LE(chunks.size(), PcapFileReader::AHEAD + 1);
    reader.close();
    fs::remove(path);
}

TEST(PcapFileReaderThreads, RecordHeldThroughTheWholeFileNeitherStallsTheReaderNorIsReadOver) {
    // More chunks than slots: the slot of the held record is passed over
    // each time round instead of waited for.
    constexpr std::size_t RECORDS = 24000;
    constexpr std::uint32_t SIZE = 1500;
    const fs::path path = writeCapture(RECORDS, SIZE);
    ASSERT_GT(RECORDS * (SIZE + 16), PcapFileReader::SLOTS * PcapFileReader::CHUNK_BYTES);
    PcapFileReader reader;
    ASSERT_NO_FATAL_FAILURE(openReader(reader, path));
    pcap_pkthdr* header = nullptr;
    const unsigned char* data = nullptr;
    int status;
    while ((status = reader.next(header, data)) == 0) {
    }
    ASSERT_EQ(1, status);
    const unsigned char* held = data;
    FrameChunk* chunk = reader.holdRecord();
    std::size_t read = 1;
    while ((status = reader.next(header, data)) == 1 || status == 0) read += status;
    EXPECT_EQ(-2, status);
    EXPECT_EQ(RECORDS, read);
    std::size_t index;
    std::memcpy(&index, held, sizeof index);
    EXPECT_EQ(0u, index);
    EXPECT_EQ('x', held[SIZE - 1]);
    reader.close();
    FrameChunk::release(chunk, 1);
    fs::remove(path);
}

TEST(PcapFileReaderThreads, SeveralReadingThreadsGiveLibpcapsRecordsAndEnd) {
    // Records of 1,500 bytes over four chunks, each chunk cutting one:
    // damage in a middle chunk and in the last, a last record cut in its
    // bytes or its header, a file ending where a chunk does, and no records.
    constexpr std::uint32_t SIZE = 1500;
    constexpr std::size_t CHUNK = PcapFileReader::CHUNK_BYTES;
    constexpr std::size_t RECORDS = 4 * CHUNK / (16 + SIZE);
    struct Case {
        const char* name;
        std::size_t records;
        std::size_t damaged;    // the record whose length is impossible, or none
        std::uint64_t cut = 0;  // bytes taken off the end
    };
    const Case cases[] = {
        {"damage in the second chunk", RECORDS, CHUNK / (16 + SIZE) + 300},
        {"damage in the last chunk", RECORDS, RECORDS - 2},
        {"last record cut in its bytes", RECORDS, RECORDS, 700},
        {"last record cut in its header", RECORDS, RECORDS, SIZE + 10},
        {"ends with a chunk", 3 * CHUNK / (16 + SIZE), 3 * CHUNK / (16 + SIZE)},
        {"no records", 0, 0},
    };
    for (const Case& c : cases) {
        const fs::path path = writeCapture(c.records, SIZE);
        if (c.damaged < c.records) setCaplen(path, c.damaged, SIZE, 300000);
        if (c.cut != 0) fs::resize_file(path, fs::file_size(path) - c.cut);
        char error[PCAP_ERRBUF_SIZE];
        pcap_t* pcap = pcap_open_offline(path.c_str(), error);
        ASSERT_NE(pcap, nullptr);
        pcap_pkthdr* header = nullptr;
        const unsigned char* data = nullptr;
        std::size_t expected = 0;
        int expected_status;
        while ((expected_status = pcap_next_ex(pcap, &header, &data)) == 1) ++expected;
        const std::string expected_error = expected_status == -1 ? pcap_geterr(pcap) : "";
        pcap_close(pcap);
        std::string one_thread_error;
        for (const unsigned readers : {1u, 2u, 3u}) {
            SCOPED_TRACE(std::string(c.name) + ", reading threads " + std::to_string(readers));
            PcapFileReader reader;
            ASSERT_NO_FATAL_FAILURE(openReader(reader, path));
            reader.setReadingThreads(readers);
            std::size_t read = 0;
            int status;
            while ((status = reader.next(header, data)) == 1 || status == 0) {
                if (status == 0) continue;
                std::size_t index;
                std::memcpy(&index, data, sizeof index);
                ASSERT_EQ(read, index);
                ASSERT_EQ(SIZE, header->caplen);
                ++read;
            }
            EXPECT_EQ(expected_status, status);
            EXPECT_EQ(expected, read);
            const std::string reason = status == -1 ? reader.error() : "";
            // libpcap words damage by the file's snapshot length, the reader
            // as it did before it had several threads.
            if (c.damaged >= c.records) EXPECT_EQ(expected_error, reason);
            if (readers == 1) one_thread_error = reason;
            EXPECT_EQ(one_thread_error, reason);
            if (c.damaged < c.records) EXPECT_NE("", reason);
            reader.close();
        }
        fs::remove(path);
    }
}

TEST(PcapFileReaderThreads, SeveralReadingThreadsPrepareOneRecordAtATimeInFileOrder) {
    // Chunks of tiny records (more than are prepared) between chunks of
    // larger ones: the preparer, called on each reading thread in turn, must
    // never run on two at once, and must come to each record after the
    // taker has read every unprepared record before it.
    constexpr std::uint32_t RECORDS = 156000;
    const fs::path path = fs::temp_directory_path() / fs::unique_path("reader-%%%%-%%%%.pcap");
    {
        std::ofstream out(path.string(), std::ios::binary);
        const std::uint32_t header[6] = {0xa1b2c3d4, 2 | (4u << 16), 0, 0, 65535, 1};
        out.write(reinterpret_cast<const char*>(header), sizeof header);
        for (std::uint32_t i = 0; i < RECORDS; ++i) {
            const std::uint32_t size = i % 53000 >= 50000 ? 600 : 8;
            const std::uint32_t record[4] = {i, 0, size, size};
            out.write(reinterpret_cast<const char*>(record), sizeof record);
            out.write(std::string(size, 'y').data(), size);
        }
    }
    for (const unsigned readers : {2u, 3u}) {
        SCOPED_TRACE(readers);
        PcapFileReader reader;
        ASSERT_NO_FATAL_FAILURE(openReader(reader, path));
        reader.setReadingThreads(readers);
        std::mutex mutex;
        std::vector<long> order;  // the seconds of the prepared and the unprepared records
        std::atomic<int> inside{0};
        std::set<std::thread::id> threads;
        reader.setPreparer([&](const pcap_pkthdr& h, const unsigned char*, ferrowind::PreparedRecord& out,
                               std::vector<unsigned char>&) {
            EXPECT_EQ(0, inside++);
            {
                std::lock_guard lock(mutex);
                order.push_back(h.ts.tv_sec);
                threads.insert(std::this_thread::get_id());
            }
            out.sec = h.ts.tv_sec;
            --inside;
        });
        reader.start();
        pcap_pkthdr* header = nullptr;
        const unsigned char* data = nullptr;
        const ferrowind::PreparedRecord* form = nullptr;
        long expected = 0;
        std::size_t forms = 0;
        int status;
        while ((status = reader.next(header, data, &form)) == 1 || status == 0) {
            if (status == 0) continue;
            if (form == nullptr) {
                std::lock_guard lock(mutex);
                order.push_back(header->ts.tv_sec);
                ASSERT_EQ(expected++, header->ts.tv_sec);
                continue;
            }
            ++forms;
            ASSERT_EQ(expected++, form->sec);
        }
        EXPECT_EQ(-2, status);
        EXPECT_EQ(RECORDS, expected);
        EXPECT_GT(forms, 6000u);
        EXPECT_LT(forms, RECORDS - 50000);
        EXPECT_EQ(RECORDS, order.size());
        EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
        EXPECT_GT(threads.size(), 1u);  // the file's chunks went to several
        reader.close();
    }
    fs::remove(path);
}
