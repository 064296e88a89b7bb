// Several threads reading one classic pcap file: each takes whole chunks of
// it in turn (PcapFileReader::take) and decodes a chunk on its own, then
// waits for the chunk's turn and hands its packets on. Turns go in file
// order, so every processor gets chunk k's packets after chunk k-1's and
// the order within each flow holds.
#pragma once

#include <sniffer/PcapFileReader.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace ferrowind {

class ReadingCrew {
public:
    // One reading thread's work, made and used on that thread.
    class Member {
    public:
        virtual ~Member() = default;
        // Decodes the cursor's chunk without handing anything on, unless it
        // takes the turn first (awaitTurn) for work that must follow the
        // file's order.
        virtual void decode(ChunkCursor& cursor) = 0;
        // The chunk's turn: hands on all it decoded, in order.
        virtual void handOver(ChunkCursor& cursor) = 0;
        // The crew stops before this member's turn: what it decoded goes.
        virtual void discard() = 0;
    };
    using MemberFactory = std::function<std::unique_ptr<Member>(unsigned index)>;

    // `stop`: the device's stop request, which ends the crew promptly.
    ReadingCrew(PcapFileReader& reader, const std::atomic<bool>& stop) : m_reader(reader), m_stop(stop) {}
    ReadingCrew(const ReadingCrew&) = delete;
    ReadingCrew& operator=(const ReadingCrew&) = delete;

    // Reads the file with `width` members, the calling thread being member
    // 0, until its chunks are all handed on, its records end in damage, a
    // member fails or a stop is requested; every member has ended when it
    // returns. -2 the end of the file (or a stop), -1 its records end in
    // damage (error() says why, in libpcap's words). The first exception of
    // a member is thrown here, once what came before it is handed on.
    int run(unsigned width, const MemberFactory& make);
    const std::string& error() const { return m_error; }

    // Inside Member::decode(): waits until the chunk's turn has come. False
    // when the crew stops first.
    bool awaitTurn(const ChunkCursor& cursor);
    bool holdsTurn(const ChunkCursor& cursor) const {
        return m_turn.load(std::memory_order_acquire) == cursor.sequence();
    }

    // How long a member spins for its turn before it sleeps.
    static constexpr int SPIN_ROUNDS = 2000;

private:
    void work(Member& member);
    void passTurn(std::uint64_t next);
    void halt();
    void fail(std::exception_ptr failure);
    bool halted() const {
        return m_halted.load(std::memory_order_acquire) || m_stop.load(std::memory_order_acquire);
    }

    PcapFileReader& m_reader;
    const std::atomic<bool>& m_stop;
    // The sequence number of the chunk whose packets go on next.
    std::atomic<std::uint64_t> m_turn{0};
    std::atomic<bool> m_halted{false};
    std::mutex m_mutex;
    std::condition_variable m_turn_passed;
    std::exception_ptr m_failure;  // under m_mutex
    std::string m_error;           // written by the last turn's holder
    std::atomic<int> m_status{-2};
};

}  // namespace ferrowind
