// The JSON document of one event, byte for byte, and the values of
// content-extraction fields (openssl dgst is the oracle for the digests).
#include "streams/support/StreamsFixture.hpp"

#include "core/support/LogCapture.hpp"

#include <ferrowind/TimeFacet.hpp>

#include <gtest/gtest.h>
#include <yajl/yajl_gen.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <random>

using namespace ferrowind;
using streamtest::epochPlus;
using streamtest::EventBuilder;
using streamtest::makeRawStream;

namespace {

// Lower-case hex digest of the bytes as `openssl dgst -<algorithm>` prints it.
std::string opensslDigest(const std::string& algorithm, const std::string& bytes) {
    char path[] = "/tmp/mf-digest-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) throw std::runtime_error("mkstemp");
    close(fd);
    std::ofstream(path, std::ios::binary) << bytes;
    const std::string command = "openssl dgst -" + algorithm + " -r " + path;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    char line[512] = {};
    if (!pipe || !fgets(line, sizeof(line), pipe.get())) throw std::runtime_error("openssl dgst failed");
    std::remove(path);
    const std::string text(line);
    return text.substr(0, text.find(' '));
}

std::string fieldsStream(const std::string& fields) {
    return R"J({"id": "s1", "extras": {"eventType": "flow.tcp-event"}, "fields": [)J" + fields + "]}";
}

// A field of test.text, which has a companion MD5 term, unless another is named.
std::string contentField(const std::string& transformation, bool is_list = false,
                         const std::string& term = "test.text") {
    return fieldsStream(R"J({"name": "x", "term": ")J" + term + R"J(", "isList": )J" +
                        std::string(is_list ? "true" : "false") + R"J(, "transformation": {)J" +
                        transformation + "}}");
}

}  // namespace

TEST(Serialize, EnvelopeWithMetadataInOrder) {
    const auto stream = makeRawStream(R"J({"id": "s1", "extras": {"eventType": "flow.tcp-event"}, "fields": [
        {"name": "host", "term": "flow.hostname", "aggType": "key"},
        {"name": "bytes", "term": "flow.cs-bytes"}]})J");
    stream->setHttpInputFormat(true);
    stream->setDefaultIndex("main");
    stream->setHost("agent1");
    const EventPtr event = EventBuilder()
                               .value("time.end-time", epochPlus(1700000000123000LL))
                               .value("time.iso8601", epochPlus(1700000000000000LL))
                               .text("flow.hostname", "h/1")
                               .value("flow.cs-bytes", std::numeric_limits<unsigned long>::max());
    EXPECT_EQ(R"J({"index":"main","source":"stream:s1","sourcetype":"stream:flow","host":"agent1",)J"
              R"J("time":1700000000.1229999065,"event":{"endtime":"2023-11-14T22:13:20.123000Z",)J"
              R"J("timestamp":"2023-11-14T22:13:20Z","host":"h/1","bytes":18446744073709551615}})J",
              stream->serialize(*event));

    // Without an end time there is neither "time" nor "endtime"; the
    // stream's own index wins over the default.
    const auto indexed =
        makeRawStream(R"J({"id": "s2", "index": "idx", "extras": {"eventType": "flow.tcp-event"},
        "fields": [{"name": "host", "term": "flow.hostname"}]})J");
    indexed->setHttpInputFormat(true);
    indexed->setDefaultIndex("main");
    EXPECT_EQ(R"J({"index":"idx","source":"stream:s2","sourcetype":"stream:flow","event":{"host":"h"}})J",
              indexed->serialize(*EventBuilder().text("flow.hostname", "h").get()));

    // Metadata left to the collector's headers: only "event".
    indexed->setHeaderMeta(true);
    EXPECT_EQ(R"J({"event":{"host":"h"}})J",
              indexed->serialize(*EventBuilder().text("flow.hostname", "h").get()));
}

TEST(Serialize, ValuesByDataType) {
    const auto stream = makeRawStream(fieldsStream(R"J(
        {"name": "i", "term": "test.int32"}, {"name": "d", "term": "test.double"},
        {"name": "u", "term": "flow.cs-bytes"}, {"name": "p", "term": "flow.cs-packets"},
        {"name": "t", "term": "test.date"}, {"name": "s", "term": "test.text"})J"));
    struct Case {
        EventPtr event;
        std::string json;
    };
    const Case cases[] = {
        {EventBuilder().value("test.int32", -5), R"J({"i":-5})J"},
        {EventBuilder().value("test.double", 2.0), R"J({"d":2.0})J"},
        {EventBuilder().value("test.double", 0.1), R"J({"d":0.10000000000000000555})J"},
        {EventBuilder().value("test.double", -3.0), R"J({"d":-3.0})J"},
        {EventBuilder().value("flow.cs-bytes", 18446744073709551615UL), R"J({"u":18446744073709551615})J"},
        {EventBuilder().value("flow.cs-packets", 4000000000U), R"J({"p":4000000000})J"},
        {EventBuilder().value("test.date", epochPlus(1700000000000005LL)),
         R"J({"t":"2023-11-14T22:13:20.000005Z"})J"},
        {EventBuilder().value("test.date", boost::posix_time::ptime()), R"J({"t":"0000-00-00T00:00:00Z"})J"},
        {EventBuilder().text("test.text", std::string("a\"\\/\t\x01\xC3\xA9", 8)),
         R"J({"s":"a\"\\/\t\u0001é"})J"},
        {EventBuilder().text("test.text", ""), R"J({"s":""})J"},
        {EventBuilder(), "{}"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.json, stream->serialize(*c.event));
}

TEST(Serialize, ListsAndSeveralValues) {
    testsupport::LogCapture log("stream.Stream");
    log4cplus::Logger::getInstance("stream.Stream").setLogLevel(log4cplus::DEBUG_LOG_LEVEL);
    const auto stream = makeRawStream(fieldsStream(R"J(
        {"name": "one", "term": "test.int32", "isList": true}, {"name": "two", "term": "test.text"})J"));
    const EventPtr event =
        EventBuilder().value("test.int32", 7).text("test.text", "a").text("test.text", "b");
    EXPECT_EQ(R"J({"one":[7],"two":["a","b"]})J", stream->serialize(*event));
    EXPECT_TRUE(log.contains("DEBUG Field two has multiple values but isList = false (term_id = test.text)"));
}

TEST(Serialize, ManyFieldsOnOneTerm) {
    // More members than the writer keeps on its stack, all of one term.
    std::string fields;
    std::string expected;
    for (int i = 0; i < 70; ++i) {
        fields += std::string(i ? "," : "") + R"J({"name": "f)J" + std::to_string(i) +
                  R"J(", "term": "test.int32"})J";
        expected += std::string(i ? "," : "") + "\"f" + std::to_string(i) + "\":[7,8]";
    }
    const auto stream = makeRawStream(fieldsStream(fields));
    EXPECT_EQ("{" + expected + "}",
              stream->serialize(*EventBuilder().value("test.int32", 7).value("test.int32", 8).get()));
}

TEST(Serialize, MismatchedValueAbandonsTheDocument) {
    const auto stream = makeRawStream(fieldsStream(R"J({"name": "i", "term": "test.int32"})J"));
    const EventPtr event = EventBuilder().value("test.int32", 5UL);
    try {
        stream->serialize(*event);
        FAIL();
    } catch (const Event::TermTypeMismatchException& e) {
        EXPECT_STREQ("Term type mismatch for term 'test.int32': retreived type=uint64", e.what());
    }
    // NaN is not JSON: the generator refuses it.
    const auto doubles = makeRawStream(fieldsStream(R"J({"name": "d", "term": "test.double"})J"));
    EXPECT_THROW(doubles->serialize(*EventBuilder().value("test.double", std::nan("")).get()),
                 YajlGen::YajlGenException);
}

TEST(Serialize, HexAndDigestsAgreeWithOpenssl) {
    const std::string value("abc\x00\xff", 5);
    const EventPtr event = EventBuilder().text("http.cs-content", value).text("http.cs-content", "");
    auto serialize = [&](const std::string& transformation, bool is_list) {
        return makeRawStream(contentField(transformation, is_list, "http.cs-content"))->serialize(*event);
    };

    EXPECT_EQ(R"J({"x":["61626300ff",""]})J", serialize(R"J("type": "hex")J", true));

    const std::string md5 = opensslDigest("md5", value + "s");
    EXPECT_EQ(R"J({"x":")J" + md5.substr(0, 8) + "\"}",
              serialize(R"J("type": "md5_hash", "hashLen": 8, "hashSalt": "s")J", false));

    const std::string sha = opensslDigest("sha512", value);
    EXPECT_EQ(R"J({"x":[")J" + sha + R"J(",""]})J", serialize(R"J("type": "sha512_hash")J", true));
    EXPECT_EQ(R"J({"x":")J" + sha.substr(100, 28) + "\"}",
              serialize(R"J("type": "sha512_hash", "hashOffset": 100)J", false));

    // A digest delivered under the companion term is taken as it is (no salt).
    const EventPtr with_companion =
        EventBuilder().text("test.text", "abc").text("test.text-md5-hash", "0123456789");
    EXPECT_EQ(R"J({"x":"234"})J",
              makeRawStream(contentField(R"J("type": "md5_hash", "hashOffset": 2, "hashLen": 3,
                                                               "hashSalt": "s")J"))
                  ->serialize(*with_companion));
    EXPECT_EQ(R"J({"x":"0123456789"})J",
              makeRawStream(contentField(R"J("type": "md5_hash")J"))->serialize(*with_companion));
    // A companion term the event does not carry: the digest of the content.
    EXPECT_EQ(R"J({"x":")J" + opensslDigest("md5", std::string("abc")) + "\"}",
              makeRawStream(contentField(R"J("type": "md5_hash")J"))
                  ->serialize(*EventBuilder().text("test.text", "abc").get()));
    // A companion shorter than the cut gives what is there.
    EXPECT_EQ(R"J({"x":"89"})J",
              makeRawStream(contentField(R"J("type": "md5_hash", "hashOffset": 8, "hashLen": 20)J"))
                  ->serialize(*with_companion));
}

TEST(Serialize, RegexExtraction) {
    struct Case {
        std::string transformation;
        bool is_list;
        std::vector<std::string> values;
        std::string json;
    };
    const Case cases[] = {
        {R"J("type": "regex", "value": "[0-9]+")J", true, {"a1b22c333"}, R"J({"x":["1","22","333"]})J"},
        {R"J("type": "regex", "value": "[0-9]+")J", false, {"abc", "x42y7"}, R"J({"x":"42"})J"},
        {R"J("type": "regex", "value": "[0-9]+")J", true, {"a1", "b", "2c3"}, R"J({"x":["1","2","3"]})J"},
        {R"J("type": "regex", "value": "([a-z])([0-9])", "format": "$2-$1 ($&)")J",
         true,
         {"a1b2"},
         R"J({"x":["1-a (a1)","2-b (b2)"]})J"},
        // Each search starts where the last match ended, as a new text.
        {R"J("type": "regex", "value": "^[0-9]")J", true, {"123a"}, R"J({"x":["1","2","3"]})J"},
        // Empty matches do not count.
        {R"J("type": "regex", "value": "[0-9]*")J", true, {"ab12c"}, R"J({"x":["12"]})J"},
        {R"J("type": "regex", "value": "z")J", true, {"abc"}, "{}"},
    };
    for (const Case& c : cases) {
        EventBuilder builder;
        for (const std::string& v : c.values) builder.text("test.text", v);
        EXPECT_EQ(c.json, makeRawStream(contentField(c.transformation, c.is_list))->serialize(*builder.get()))
            << c.transformation;
    }

    // Hashed results: SHA-512 of the match and the salt, cut like the digests.
    const EventPtr event = EventBuilder().text("test.text", "user=alice;user=bob");
    const std::string alice = opensslDigest("sha512", "alicepepper");
    const std::string bob = opensslDigest("sha512", "bobpepper");
    EXPECT_EQ(R"J({"x":[")J" + alice.substr(120) + R"J(",")J" + bob.substr(120) + R"J("]})J",
              makeRawStream(contentField(R"J("type": "regex", "value": "user=([a-z]+)", "format": "$1",
                  "hashExtracted": true, "hashExtractedSalt": "pepper", "hashExtractedOffset": 120,
                  "hashExtractedLength": 100)J",
                                         true))
                  ->serialize(*event));
    EXPECT_EQ(
        R"J({"x":")J" + opensslDigest("sha512", "user=alice") + "\"}",
        makeRawStream(contentField(R"J("type": "regex", "value": "user=[a-z]+", "hashExtracted": true)J"))
            ->serialize(*event));
}

TEST(Serialize, DoublesInTheGeneratorsForm) {
    // yajl's own form: "%.20g", then ".0" after a text of digits and minus signs.
    const auto stream = makeRawStream(fieldsStream(R"J({"name": "d", "term": "test.double"})J"));
    const double values[] = {0.0,  -0.0,   1e21, 1e-7, 123456789.0, 1e20, 5e-324, 1.7976931348623157e308,
                             -2.5, 1.0 / 3};
    for (const double v : values) {
        char text[64];
        std::snprintf(text, sizeof(text), "%.20g", v);
        std::string expected = text;
        if (expected.find_first_not_of("0123456789-") == std::string::npos) expected += ".0";
        EXPECT_EQ("{\"d\":" + expected + "}",
                  stream->serialize(*EventBuilder().value("test.double", v).get()))
            << v;
    }
}

TEST(Serialize, RunawayExtractionRegexFailsTheDocumentOnly) {
    // Nested quantifiers on crafted text: the matcher's step budget ends the
    // search instead of holding the thread; the stream counts the failure.
    const auto stream = makeRawStream(R"J({"id": "s1", "extras": {"eventType": "flow.tcp-event", "max": 1},
        "fields": [{"name": "x", "term": "http.cs-content", "transformation": {"type": "regex", "value": "(a+)+$"}}]})J");
    SerializedEvents out;
    EXPECT_EQ(0u, stream->offer(EventBuilder().text("http.cs-content", std::string(30, 'a') + "!"), out));
    EXPECT_EQ(1u, stream->getErrorCount());
    EXPECT_EQ(1u, stream->offer(EventBuilder().text("http.cs-content", "baaa"), out));
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(R"J({"x":"aaa"})J", out[0].m_json);
}

namespace {

// The document as the rules read, written by yajl itself with a lookup per
// term: the reference the stream's own writer is held to.
std::string referenceDocument(const Stream& stream, const Event& event) {
    const Vocabulary& v = streamtest::vocabulary();
    yajl_gen gen = yajl_gen_alloc(nullptr);
    auto text = [&](const std::string& s) {
        yajl_gen_string(gen, reinterpret_cast<const unsigned char*>(s.data()), s.size());
    };
    auto value = [&](const ParameterValue& held, Vocabulary::DataType type) {
        char buffer[32];
        switch (type) {
            case Vocabulary::TYPE_INT8:
            case Vocabulary::TYPE_INT16:
            case Vocabulary::TYPE_INT32:
                yajl_gen_integer(gen, boost::get<int>(held));
                break;
            case Vocabulary::TYPE_UINT8:
            case Vocabulary::TYPE_UINT16:
            case Vocabulary::TYPE_UINT32:
                yajl_gen_integer(gen, boost::get<unsigned int>(held));
                break;
            case Vocabulary::TYPE_INT64:
                yajl_gen_integer(gen, boost::get<long>(held));
                break;
            case Vocabulary::TYPE_UINT64: {
                const std::string digits = std::to_string(boost::get<unsigned long>(held));
                yajl_gen_number(gen, digits.data(), digits.size());
                break;
            }
            case Vocabulary::TYPE_FLOAT:
                yajl_gen_double(gen, boost::get<float>(held));
                break;
            case Vocabulary::TYPE_DOUBLE:
                yajl_gen_double(gen, boost::get<double>(held));
                break;
            case Vocabulary::TYPE_LONG_DOUBLE:
                yajl_gen_double(gen, static_cast<double>(boost::get<long double>(held)));
                break;
            case Vocabulary::TYPE_DATE_TIME:
            case Vocabulary::TYPE_DATE:
            case Vocabulary::TYPE_TIME:
                text(std::string(buffer, static_cast<std::size_t>(TimeFacet::to_iso_8601(
                                             buffer, boost::get<boost::posix_time::ptime>(held)))));
                break;
            default: {
                const Blob& blob = boost::get<Blob>(held);
                text(std::string(blob.get(), blob.size()));
            }
        }
    };
    auto member = [&](const std::string& name, const Vocabulary::Term& term, bool is_list) {
        const Event::ValuesRange range = event.equal_range(term.ref);
        const auto count = std::distance(range.first, range.second);
        if (count == 0) return;
        text(name);
        if (count > 1 || is_list) yajl_gen_array_open(gen);
        for (auto it = range.first; it != range.second; ++it) value(it->value, term.type);
        if (count > 1 || is_list) yajl_gen_array_close(gen);
    };
    const Vocabulary::Term end_time = v.getTerm(v.findTerm("time.end-time"));
    yajl_gen_map_open(gen);
    if (stream.getHttpInputFormat()) {
        if (!stream.getHeaderMeta()) {
            const std::string& index =
                stream.getIndex().empty() ? stream.getDefaultIndex() : stream.getIndex();
            if (!index.empty()) text("index"), text(index);
            text("source"), text(stream.getSource());
            text("sourcetype"), text(stream.getSourcetype());
            if (!stream.getHost().empty()) text("host"), text(stream.getHost());
            const Event::ValuesRange end = event.equal_range(end_time.ref);
            if (end.first != end.second) {
                text("time");
                yajl_gen_double(
                    gen, TimeFacet::to_epoch_ms(boost::get<boost::posix_time::ptime>(end.first->value)));
            }
        }
        text("event");
        yajl_gen_map_open(gen);
    }
    member("endtime", end_time, false);
    member("timestamp", v.getTerm(v.findTerm("time.iso8601")), false);
    for (const auto& field : stream.getKeyFields()) member(field->m_name, field->m_term, field->m_is_list);
    for (const auto& field : stream.getValueFields()) member(field->m_name, field->m_term, field->m_is_list);
    if (stream.getHttpInputFormat()) yajl_gen_map_close(gen);
    yajl_gen_map_close(gen);
    const unsigned char* buffer = nullptr;
    std::size_t length = 0;
    yajl_gen_get_buf(gen, &buffer, &length);
    std::string document(reinterpret_cast<const char*>(buffer), length);
    yajl_gen_free(gen);
    return document;
}

}  // namespace

TEST(Serialize, RandomStreamsAndEventsAgreeWithYajl) {
    // Terms of every written type (extracted files left out), the time terms among them.
    const Vocabulary& v = streamtest::vocabulary();
    std::vector<Vocabulary::Term> pool;
    std::map<Vocabulary::DataType, int> per_type;
    for (Vocabulary::TermRef r = 1; r <= v.getLastTermRef(); ++r) {
        const Vocabulary::Term& term = v.getTerm(r);
        if (term.type == Vocabulary::TYPE_NULL || term.type == Vocabulary::TYPE_OBJECT ||
            term.id.find("extracted-file") != std::string::npos)
            continue;
        if (per_type[term.type]++ < 3 || term.id == "time.end-time" || term.id == "time.iso8601")
            pool.push_back(term);
    }
    ASSERT_GT(pool.size(), 20u);
    std::mt19937_64 random(5);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    const std::string name_bytes[] = {"a", "b", "-", ".", "\"", "\\", "/", "\t", "\x01", "\xc3\xa9", " "};
    for (int round = 0; round < 300; ++round) {
        std::string fields;
        const std::size_t field_count = pick(12);
        for (std::size_t i = 0; i < field_count; ++i) {
            std::string name = "f" + std::to_string(i);
            for (std::size_t n = pick(4); n > 0; --n) name += name_bytes[pick(std::size(name_bytes))];
            // JSON text of the name for the configuration.
            JsonWriter quoted;
            quoted.string(name);
            fields += std::string(i ? "," : "") + R"({"name": )" + quoted.str() + R"(, "term": ")" +
                      pool[pick(pool.size())].id + R"(", "aggType": ")" + (pick(3) ? "value" : "key") +
                      R"(", "isList": )" + (pick(3) ? "false" : "true") + "}";
        }
        const auto stream = makeRawStream(R"J({"id": "r", "extras": {"eventType": "flow.tcp-event"},)J" +
                                          std::string(pick(2) ? R"J("index": "i\"1",)J" : "") +
                                          R"J("fields": [)J" + fields + "]}");
        stream->setHttpInputFormat(pick(2));
        stream->setHeaderMeta(pick(4) == 0);
        stream->setHost(pick(2) ? "h\x02" : "");
        stream->setDefaultIndex(pick(2) ? "main" : "");

        for (int e = 0; e < 20; ++e) {
            EventBuilder builder;
            for (std::size_t n = pick(30); n > 0; --n) {
                const Vocabulary::Term& term = pool[pick(pool.size())];
                const ferrowind::EventPtr& event = builder.get();
                switch (term.type) {
                    case Vocabulary::TYPE_INT8:
                    case Vocabulary::TYPE_INT16:
                    case Vocabulary::TYPE_INT32:
                        event->insert(term.ref, static_cast<int>(random()));
                        break;
                    case Vocabulary::TYPE_UINT8:
                    case Vocabulary::TYPE_UINT16:
                    case Vocabulary::TYPE_UINT32:
                        event->insert(term.ref, static_cast<unsigned int>(random()));
                        break;
                    case Vocabulary::TYPE_INT64:
                        event->insert(term.ref, static_cast<long>(random()));
                        break;
                    case Vocabulary::TYPE_UINT64:
                        event->insert(term.ref, static_cast<unsigned long>(random() >> pick(64)));
                        break;
                    case Vocabulary::TYPE_FLOAT:
                        event->insert(term.ref, static_cast<float>(random() % 100000) / 64.0f);
                        break;
                    case Vocabulary::TYPE_DOUBLE:
                        event->insert(term.ref, static_cast<double>(random() % 10000000) / 1000.0 - 5000.0);
                        break;
                    case Vocabulary::TYPE_LONG_DOUBLE:
                        event->insert(term.ref, static_cast<long double>(random() % 1000) / 7.0L);
                        break;
                    case Vocabulary::TYPE_DATE_TIME:
                    case Vocabulary::TYPE_DATE:
                    case Vocabulary::TYPE_TIME: {
                        // Whole seconds too, which end in Z without a fraction.
                        const auto micros = static_cast<long long>(random() % 4'000'000'000'000'000ULL);
                        event->insert(term.ref, epochPlus(pick(2) ? micros : micros / 1'000'000 * 1'000'000));
                    } break;
                    default: {
                        std::string bytes(pick(30), '\0');
                        for (char& c : bytes) c = static_cast<char>(pick(4) ? 'a' + pick(26) : pick(256));
                        builder.text(term.id, bytes);
                    }
                }
            }
            ASSERT_EQ(referenceDocument(*stream, *builder.get()), stream->serialize(*builder.get()))
                << "round " << round << " event " << e;
        }
    }
}
