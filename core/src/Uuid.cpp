#include <ferrowind/Uuid.hpp>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <ctime>
#include <mutex>

namespace ferrowind {

namespace {

// A 64-bit draw from a 32-bit engine: the first output is the low half.
std::uint64_t draw64(boost::random::mt19937& engine) {
    const std::uint64_t low = engine();
    const std::uint64_t high = engine();
    return (high << 32) | low;
}

std::uint32_t initialSeed() {
    const auto since_midnight = static_cast<std::uint64_t>(
        boost::posix_time::microsec_clock::local_time().time_of_day().total_microseconds());
    const std::uint64_t seed64 = static_cast<std::uint64_t>(std::time(nullptr)) * 1000000ULL + since_midnight;
    return static_cast<std::uint32_t>(seed64 ^ (seed64 >> 32));
}

}  // namespace

std::uint64_t Uuid::make_seed() {
    static std::mutex mutex;
    static boost::random::mt19937 engine(initialSeed());
    std::lock_guard<std::mutex> lock(mutex);
    return draw64(engine);
}

Uuid::Uuid() {
    boost::random::mt19937 engine(static_cast<std::uint32_t>(make_seed()));
    const std::uint64_t first = draw64(engine);
    const std::uint64_t second = draw64(engine);
    *this = fromDraws(first, second);
}

Uuid Uuid::fromDraws(std::uint64_t first, std::uint64_t second) {
    Bytes bytes{};
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<std::uint8_t>(first >> (8 * i));
        bytes[8 + i] = static_cast<std::uint8_t>(second >> (8 * i));
    }
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    return Uuid(bytes);
}

std::string Uuid::to_string() const {
    // Every flow takes one: written in place rather than grown a character at a time.
    static constexpr char digits[] = "0123456789abcdef";
    char text[36];
    char* out = text;
    for (std::size_t i = 0; i < m_bytes.size(); ++i) {
        *out++ = digits[m_bytes[i] >> 4];
        *out++ = digits[m_bytes[i] & 0x0F];
        if (i == 3 || i == 5 || i == 7 || i == 9) *out++ = '-';
    }
    return std::string(text, sizeof(text));
}

}  // namespace ferrowind
