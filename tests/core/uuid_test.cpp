#include <ferrowind/Uuid.hpp>

#include <gtest/gtest.h>

#include <set>

using ferrowind::Uuid;

TEST(Uuid, TextFormOfZeroBytes) {
    EXPECT_EQ("00000000-0000-0000-0000-000000000000", Uuid(Uuid::Bytes{}).to_string());
}

TEST(Uuid, DrawsAreLaidOutLeastSignificantByteFirstWithVersionAndVariant) {
    const Uuid id = Uuid::fromDraws(0x0706050403020100ULL, 0xffeeddccbbaa9988ULL);
    // byte 6: 0x06 -> 0x46 (version 4); byte 8: 0x88 -> 0x88 (variant 10xx).
    EXPECT_EQ("00010203-0405-4607-8899-aabbccddeeff", id.to_string());
    EXPECT_EQ("ffffffff-ffff-4fff-bfff-ffffffffffff", Uuid::fromDraws(~0ULL, ~0ULL).to_string());
    EXPECT_EQ("00000000-0000-4000-8000-000000000000", Uuid::fromDraws(0, 0).to_string());
}

// The generator's 64-bit draws take two engine outputs, the first as the low half.
TEST(Uuid, GeneratorDrawTakesFirstEngineOutputAsLowHalf) {
    boost::random::mt19937 reference(12345u);
    const std::uint64_t a = reference(), b = reference(), c = reference(), d = reference();

    boost::random::mt19937 engine(12345u);
    ferrowind::UuidGeneratorBase<boost::random::mt19937>::VariateGenerator gen(
        engine, ferrowind::UuidGeneratorBase<boost::random::mt19937>::Distribution(0, ~0ULL));
    EXPECT_EQ(Uuid::fromDraws(a | (b << 32), c | (d << 32)), Uuid::generate(gen));
}

namespace {
// 8-4-4-4-12 lower-case hex digits, "4" as the 13th digit, 8/9/a/b as the 17th.
bool isVersion4Text(const std::string& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = text[i];
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return text[14] == '4' && std::string("89ab").find(text[19]) != std::string::npos;
}
}  // namespace

TEST(Uuid, MintedIdentifiersAreVersion4AndDistinct) {
    ferrowind::UuidGenerator generator;
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string fresh = Uuid().to_string();
        const std::string minted = generator().to_string();
        EXPECT_TRUE(isVersion4Text(fresh)) << fresh;
        EXPECT_TRUE(isVersion4Text(minted)) << minted;
        EXPECT_TRUE(seen.insert(fresh).second);
        EXPECT_TRUE(seen.insert(minted).second);
    }
    EXPECT_NE(Uuid::make_seed(), Uuid::make_seed());
}
