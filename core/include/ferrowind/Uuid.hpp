// Random version-4 UUIDs and the process-wide seed they start from.
#pragma once

#include <boost/random/mersenne_twister.hpp>
#include <boost/random/uniform_int_distribution.hpp>
#include <boost/random/variate_generator.hpp>

#include <array>
#include <cstdint>
#include <limits>
#include <string>

namespace ferrowind {

class Uuid {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    // A new random identifier from a fresh MT19937 seeded by make_seed().
    Uuid();
    explicit Uuid(const Bytes& bytes) : m_bytes(bytes) {}
    virtual ~Uuid() = default;

    Uuid(const Uuid&) = default;
    Uuid& operator=(const Uuid&) = default;

    // Lays two 64-bit draws out as an identifier (each least significant byte
    // first) and stamps the RFC 4122 variant and version 4.
    static Uuid fromDraws(std::uint64_t first, std::uint64_t second);

    // Draws the two 64-bit values from a generator of 64-bit numbers.
    template <typename Generator64>
    static Uuid generate(Generator64& gen) {
        const std::uint64_t first = gen();
        const std::uint64_t second = gen();
        return fromDraws(first, second);
    }

    // 8-4-4-4-12 lower-case hexadecimal digits.
    std::string to_string() const;

    const Bytes& bytes() const { return m_bytes; }

    bool operator==(const Uuid& other) const { return m_bytes == other.m_bytes; }

    // Next 64-bit seed of the process-wide seed generator (thread-safe).
    static std::uint64_t make_seed();

private:
    Bytes m_bytes{};
};

// Mints identifiers from one long-lived engine; owners that need many
// identifiers keep one as a member. Not locked: one thread at a time.
template <typename Engine>
class UuidGeneratorBase {
public:
    using Distribution = boost::random::uniform_int_distribution<std::uint64_t>;
    using VariateGenerator = boost::random::variate_generator<Engine, Distribution>;

    UuidGeneratorBase()
        : m_engine(static_cast<std::uint32_t>(Uuid::make_seed())),
          m_distribution(0, std::numeric_limits<std::uint64_t>::max()),
          m_variate_generator(m_engine, m_distribution) {}
    virtual ~UuidGeneratorBase() = default;

    Uuid operator()() { return Uuid::generate(m_variate_generator); }

private:
    Engine m_engine;
    Distribution m_distribution;
    VariateGenerator m_variate_generator;
};

using UuidGenerator = UuidGeneratorBase<boost::random::mt19937>;

}  // namespace ferrowind
