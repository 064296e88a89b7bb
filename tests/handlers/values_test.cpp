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
        {"binary without a row of its own", attrOf(9, bin, 32, -15), {"blob:01ff"}},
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

// The TXT strings of a raw response, read in the extractor's event.
class DnsTxtTest : public ::testing::Test {
protected:
    void SetUp() override {
        DnsProtocolHandler::setVocabulary(flowtest::vocabulary());
        extractor.init([] {
            ferrowind::EventPtr e;
            ferrowind::EventFactory().create(e, flowtest::term("dns.event"));
            return e;
        }());
    }
    std::vector<std::string> txt(const std::string& msg) {
        std::uint16_t id, qd, an;
        if (!DnsTermExtractor::decodeDNSResponseHeader(msg.data(), static_cast<unsigned>(msg.size()), id, qd,
                                                       an))
            return {"no header"};
        extractor.m_event->clear();
        extractor.decodeDnsTxtValues(msg.data(), static_cast<unsigned>(msg.size()), qd, an,
                                     flowtest::term("dns.txt-values"));
        return flowtest::texts(*extractor.m_event, "dns.txt-values");
    }
    static std::string header(std::uint16_t flags, int qd, int an) {
        return std::string{'\x12', '\x34', char(flags >> 8), char(flags), 0, char(qd), 0, char(an), 0, 0,
                           0,      0};
    }
    static std::string question(std::uint16_t type) {
        return std::string(
                   "\x07"
                   "example\x04test\x00",
                   14) +
               char(type >> 8) + char(type) + std::string("\x00\x01", 2);
    }
    static std::string answer(const std::string& name, std::uint16_t type, const std::string& data) {
        return name + char(type >> 8) + char(type) + std::string("\x00\x01\x00\x00\x00\x3c", 6) +
               char(data.size() >> 8) + char(data.size()) + data;
    }
    DnsTermExtractor extractor{DnsProtocolHandler::m_term_map};
};

TEST_F(DnsTxtTest, StringsOfTxtAnswers) {
    const std::string pointer("\xc0\x0c", 2);
    struct Case {
        const char* what;
        std::string msg;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"two strings, compressed name",
         header(0x8180, 1, 1) + question(16) +
             answer(pointer, 16,
                    "\x03"
                    "abc\x05"
                    "defgh"),
         {"abc", "defgh"}},
        {"a string cut short is left out",
         header(0x8180, 1, 1) + question(16) +
             answer(pointer, 16,
                    "\x02"
                    "ab\x09"
                    "cd"),
         {"ab"}},
        {"other records are skipped",
         header(0x8180, 1, 2) + question(16) + answer(pointer, 5, "\xc0\x0c") +
             answer(pointer, 16,
                    "\x02"
                    "ok"),
         {"ok"}},
        {"an A question is not read",
         header(0x8180, 1, 1) + question(1) +
             answer(pointer, 16,
                    "\x02"
                    "no"),
         {}},
        {"a query is not a response",
         header(0x0100, 1, 1) + question(16) +
             answer(pointer, 16,
                    "\x02"
                    "no"),
         {"no header"}},
        {"a record longer than the message",
         header(0x8180, 1, 1) + question(16) +
             answer(pointer, 16,
                    "\x02"
                    "ok")
                 .substr(0, 14),
         {}},
        {"a label running past the end",
         header(0x8180, 1, 1) + std::string("\x3f"
                                            "abc",
                                            4),
         {}},
        {"a name of reserved label type",
         header(0x8180, 1, 1) + std::string("\x80\x01\x02\x03\x04\x05", 6),
         {}},
        {"too short for a header", std::string("\x12\x34\x81", 3), {"no header"}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected, txt(c.msg)) << c.what;
}

}  // namespace values_test
