// Attribute records, attribute functions and the conversion of attribute values
// into term values, as tables of cases.
#include "sniffer/support/flow_support.hpp"

#include <qosmos/DnsProtocolHandler.hpp>
#include <qosmos/ProtocolHandler.hpp>
#include <qosmos/QosmosAttr.hpp>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/lexical_cast.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>

namespace values_test {

using namespace qosmos::handlers;

using boost::posix_time::ptime;
using boost::posix_time::time_from_string;

// The values stay for the whole program, as the engine's result does while it is dispatched.
QosmosAttrInfo attrOf(int type, const std::string& value, int proto = 32, int id = 9) {
    static std::deque<std::string> kept;
    const std::string& bytes = kept.emplace_back(value);
    QosmosAttrInfo a;
    a.dataType = static_cast<std::uint8_t>(type);
    a.value = bytes.empty() ? nullptr : bytes.data();
    a.valueLen = static_cast<int>(bytes.size());
    a.protoId = proto;
    a.attrId = id;
    return a;
}

template <class V>
std::string bytesOf(V v) {
    return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

std::string timeValue(std::int64_t seconds, std::int64_t micros) {
    return bytesOf(seconds) + bytesOf(micros);
}

// The values the conversion leaves on a fresh event, as "kind:value" texts.
std::vector<std::string> convert(const QosmosAttrInfo& a) {
    ferrowind::EventFactory factory;
    ferrowind::EventPtr event;
    factory.create(event, flowtest::term("dns.event"));
    const TermRef term = flowtest::term("dns.query");
    setEventTermData(event, term, &a);
    std::vector<std::string> out;
    auto range = event->equal_range(term);
    for (auto it = range.first; it != range.second; ++it) {
        const auto& v = it->value;
        switch (v.which()) {
            case 0:
                out.push_back("int:" + std::to_string(boost::get<int>(v)));
                break;
            case 1:
                out.push_back("unsigned:" + std::to_string(boost::get<unsigned>(v)));
                break;
            case 3:
                out.push_back("ulong:" + std::to_string(boost::get<unsigned long>(v)));
                break;
            case 4:
                out.push_back("float:" + boost::lexical_cast<std::string>(boost::get<float>(v)));
                break;
            case 7:
                out.push_back("time:" + boost::posix_time::to_iso_extended_string(boost::get<ptime>(v)));
                break;
            case 8: {
                const auto& blob = boost::get<ferrowind::Event::BlobType>(v);
                out.push_back("blob:" + std::string(blob.get(), blob.size()));
                break;
            }
            default:
                out.push_back("other");
        }
    }
    return out;
}

TEST(AttributeValueConversion, EachDataTypeGivesItsValueKind) {
    struct Case {
        const char* what;
        QosmosAttrInfo attr;
        std::vector<std::string> expected;
    };
    const std::string abcNul("abc\0", 4), counted = bytesOf<std::uint32_t>(2) + "xyz",
                                          ff4("\xff\xff\xff\xff", 4);
    const std::string two32plus5 = bytesOf<std::uint64_t>(4294967301ull), ipv4("\x0a\x00\x00\x05", 4);
    const std::string oneAndHalf = timeValue(1, 500000), minusOne = timeValue(-1, 500000);
    const std::string num("1.5\0", 4), bad("1e\0", 3), nan("nan\0", 4), bin("\x01\xff", 2), empty;
    const Case cases[] = {
        {"uint8", attrOf(1, "\x07"), {"unsigned:7"}},
        {"uint16", attrOf(2, bytesOf<std::uint16_t>(513)), {"unsigned:513"}},
        {"uint32 all ones", attrOf(3, ff4), {"unsigned:4294967295"}},
        {"uint64", attrOf(4, two32plus5), {"ulong:4294967301"}},
        {"string with NUL", attrOf(6, abcNul), {"blob:abc"}},
        {"string without NUL", attrOf(6, "abc"), {"blob:abc"}},
        {"empty string", attrOf(6, empty), {}},
        {"time", attrOf(11, oneAndHalf), {"time:1970-01-01T00:00:01.500000"}},
        {"negative time", attrOf(11, minusOne), {"time:1969-12-31T23:59:58.500000"}},
        {"counted bytes", attrOf(12, counted), {"blob:xy"}},
        {"counted bytes of length 0", attrOf(12, bytesOf<std::uint32_t>(0)), {"blob:"}},
        {"raw bytes", attrOf(13, bin), {"blob:\x01\xff"}},
        {"float text", attrOf(22, num), {"float:1.5"}},
        {"no value", attrOf(25, "x"), {}},
        {"low 32 bits as int", attrOf(30, two32plus5), {"int:5"}},
        {"int32", attrOf(31, ff4), {"int:-1"}},
        {"formatted by the engine", attrOf(7, ipv4, 32, 10), {"blob:10.0.0.5"}},
        {"binary without a row of its own", attrOf(9, bin, 67, 530), {"blob:01ff"}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected, convert(c.attr)) << c.what;
    EXPECT_TRUE(std::isnan(std::stof(convert(attrOf(22, nan)).at(0).substr(6))));
    EXPECT_THROW(convert(attrOf(22, bad)), boost::bad_lexical_cast);
}

TEST(AttributeFunctions, ExtractorKeysByProtocol) {
    struct Case {
        int proto, parent, flags, direction, key;
    };
    for (const Case& c : {Case{190, 0, 0, 1, 0}, Case{190, 0, QMDPI_AFLAG_END, 1, 190},
                          Case{190, 0, QMDPI_AFLAG_END, 2, 190 | 0x10000000}, Case{182, 31, 0, 2, 31},
                          Case{182, 31, 0, 1, 31}, Case{32, 0, 0, 1, 32}, Case{32, 9, 0, 2, 32 | 0x10000000},
                          Case{9, 4, 0, 1, 9}}) {
        QosmosAttrInfo a;
        a.protoId = c.proto;
        a.parentId = c.parent;
        a.flags = c.flags;
        a.direction = c.direction;
        EXPECT_EQ(c.key, getExtractorKey(a)) << c.proto << "/" << c.parent << "/" << c.direction;
    }
}

TEST(AttributeFunctions, TextAndTimeOfValues) {
    EXPECT_EQ("ab", makeAttrString("ab\0", 3));
    EXPECT_EQ("ab", makeAttrString("ab", 2));
    EXPECT_EQ("", makeAttrString(nullptr, 4));
    EXPECT_EQ("", getAttrValueAsString(attrOf(12, bytesOf<std::uint32_t>(0))));
    EXPECT_EQ("", getAttrValueAsString(attrOf(12, "")));
    EXPECT_EQ("7879", getAttrValueAsString(attrOf(12, bytesOf<std::uint32_t>(2) + "xyz")));
    // A count beyond the value stops at its end.
    EXPECT_EQ("78", getAttrValueAsString(attrOf(12, bytesOf<std::uint32_t>(900) + "x")));
    EXPECT_EQ("01ff", getAttrValueAsString(attrOf(13, "\x01\xff")));
    EXPECT_EQ("513", getAttrValueAsString(attrOf(2, bytesOf<std::uint16_t>(513), 32, 6)));
    EXPECT_EQ(time_from_string("1970-01-01 00:00:01.5"), attrTimeToPtime(timeValue(1, 500000).data()));
    EXPECT_EQ(time_from_string("1969-12-31 23:59:58.5"), attrTimeToPtime(timeValue(-1, 500000).data()));
}

TEST(DnsExtractor, NamesOfCodesAndTypes) {
    EXPECT_STREQ("NXDomain", DnsTermExtractor::getReplyCodeString(3));
    EXPECT_STREQ("Unassigned", DnsTermExtractor::getReplyCodeString(12));
    EXPECT_STREQ("BADTRUNC", DnsTermExtractor::getReplyCodeString(22));
    EXPECT_STREQ("unknown", DnsTermExtractor::getReplyCodeString(30));
    const std::pair<std::uint32_t, const char*> types[] = {{28, "AAAA"}, {255, "*"},     {0, "unknown"},
                                                           {65, "65"},   {32769, "DLV"}, {53, "53"}};
    for (const auto& [type, name] : types) EXPECT_EQ(name, DnsTermExtractor::getQueryTypeString(type));
}

}  // namespace values_test
