#include <sniffer/ReadingCrew.hpp>

#include <chrono>
#include <thread>
#include <vector>

namespace ferrowind {

namespace {

// How long a member waits for a chunk, or sleeps for its turn, before it
// looks at the stop request again.
constexpr auto LOOK_AGAIN = std::chrono::milliseconds(1);

}  // namespace

int ReadingCrew::run(unsigned width, const MemberFactory& make) {
    if (width == 0) width = 1;
    std::vector<std::thread> others;
    others.reserve(width - 1);
    const auto body = [this, &make](unsigned index) {
        try {
            std::unique_ptr<Member> member = make(index);
            work(*member);
        } catch (...) {
            fail(std::current_exception());
        }
    };
    for (unsigned i = 1; i < width; ++i) {
        try {
            others.emplace_back(body, i);
        } catch (...) {
            // Fewer threads read it: the turns still go round.
            break;
        }
    }
    body(0);
    for (auto& t : others) t.join();
    if (m_failure) std::rethrow_exception(m_failure);
    return m_status.load(std::memory_order_relaxed);
}

void ReadingCrew::work(Member& member) {
    ChunkCursor cursor;
    struct GiveBack {
        PcapFileReader& reader;
        ChunkCursor& cursor;
        ~GiveBack() { reader.giveBack(cursor); }
    } give_back{m_reader, cursor};
    while (!halted()) {
        const int taken = m_reader.take(cursor, LOOK_AGAIN);
        if (taken == 0) continue;
        if (taken < 0) return;
        try {
            member.decode(cursor);
        } catch (...) {
            // What the chunk gave before the failure goes on in order.
            if (awaitTurn(cursor)) {
                try {
                    member.handOver(cursor);
                } catch (...) {
                }
            } else {
                member.discard();
            }
            fail(std::current_exception());
            return;
        }
        if (!awaitTurn(cursor)) {
            member.discard();
            return;
        }
        try {
            member.handOver(cursor);
        } catch (...) {
            fail(std::current_exception());
            return;
        }
        if (!cursor.error().empty()) {
            // The file's records end here: nothing after this chunk is read.
            m_error = cursor.error();
            m_status.store(-1, std::memory_order_relaxed);
            halt();
            return;
        }
        const std::uint64_t next = cursor.sequence() + 1;
        m_reader.giveBack(cursor);
        // A stop during the hand-over: the next chunk's packets stay back.
        if (halted()) return;
        passTurn(next);
    }
}

bool ReadingCrew::awaitTurn(const ChunkCursor& cursor) {
    const std::uint64_t mine = cursor.sequence();
    for (int i = 0; i < SPIN_ROUNDS; ++i) {
        if (halted()) return false;
        if (m_turn.load(std::memory_order_acquire) == mine) return true;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (halted()) return false;
        if (m_turn.load(std::memory_order_acquire) == mine) return true;
        m_turn_passed.wait_for(lock, LOOK_AGAIN);
    }
}

void ReadingCrew::passTurn(std::uint64_t next) {
    {
        std::lock_guard lock(m_mutex);
        m_turn.store(next, std::memory_order_release);
    }
    m_turn_passed.notify_all();
}

void ReadingCrew::halt() {
    {
        std::lock_guard lock(m_mutex);
        m_halted.store(true, std::memory_order_release);
    }
    m_turn_passed.notify_all();
}

void ReadingCrew::fail(std::exception_ptr failure) {
    {
        std::lock_guard lock(m_mutex);
        if (!m_failure) m_failure = std::move(failure);
        m_halted.store(true, std::memory_order_release);
    }
    m_turn_passed.notify_all();
}

}  // namespace ferrowind
