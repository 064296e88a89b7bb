#include <ferrowind/EventStream.hpp>

#include "core/support/RulesFixture.hpp"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <atomic>
#include <cmath>
#include <expect_throw.hpp>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

// The sanitizer runtimes report every allocation to an installed hook; the
// test of allocation sizes runs in the sanitizer builds.
#if defined(__SANITIZE_ADDRESS__)
#define MF_HAVE_ALLOC_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MF_HAVE_ALLOC_HOOKS 1
#endif
#endif
#ifdef MF_HAVE_ALLOC_HOOKS
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             std::size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

using namespace ferrowind;
using boost::posix_time::ptime;

namespace {

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : bytes) {
        if (!out.empty()) out.push_back(' ');
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string hexOf(const std::string& text) { return hex(text); }

std::string blobText(const ParameterValue& value) {
    const Blob& blob = boost::get<Blob>(value);
    return std::string(blob.get(), blob.size());
}

// Writes events with one codec and reads them with another.
struct Pipe {
    explicit Pipe(const Vocabulary& writer_vocabulary, const Vocabulary& reader_vocabulary) {
        writer.updateVocabulary(writer_vocabulary);
        reader.updateVocabulary(reader_vocabulary);
        writer.init(&out);
    }
    std::vector<EventPtr> readAll(const std::string& bytes) {
        in.str(bytes);
        reader.init(&in);
        std::vector<EventPtr> events;
        for (EventPtr event; reader.read(event); event.reset()) events.push_back(event);
        return events;
    }
    EventStream writer;
    EventStream reader;
    std::stringbuf out;
    std::stringbuf in;
};

class EventStreamTest : public testing::Test {
protected:
    Vocabulary vocabulary = testsupport::makeRulesVocabulary();
    Vocabulary::TermRef ref(const std::string& id) const { return vocabulary.findTerm(id); }
};

}  // namespace

TEST_F(EventStreamTest, ByteExactStream) {
    Vocabulary v;
    for (const char* filler : {"f1", "f2", "f3", "f4"})
        v.addTerm(Vocabulary::Term(filler, Vocabulary::TYPE_STRING));
    Vocabulary::Term type("example", Vocabulary::TYPE_OBJECT);
    type.size = 1;
    ASSERT_EQ(5u, v.addTerm(type));
    v.addTerm(Vocabulary::Term("f6", Vocabulary::TYPE_STRING));
    Vocabulary::Term u16("u16", Vocabulary::TYPE_UINT16);
    u16.size = 1;
    ASSERT_EQ(7u, v.addTerm(u16));

    EventStream codec;
    codec.updateVocabulary(v);
    std::stringbuf out;
    codec.init(&out);
    EventFactory factory;
    EventPtr event;
    factory.create(event, 5);
    event->insert(7, 258u);

    ASSERT_TRUE(codec.write(event));
    const std::string first = "C3 CD D3 02 FF FF 00 05 15 07 00 00 00 00 00 01 " + hexOf("example") +
                              " 00 05 FF FF 00 07 04 03 00 00 00 00 00 01 " + hexOf("u16") +
                              " 00 07 01 02 00 00";
    EXPECT_EQ(first, hex(out.str()));

    ASSERT_TRUE(codec.write(event));
    EXPECT_EQ(first + " 00 05 00 07 01 02 00 00", hex(out.str()));

    // After finish the next event starts a new stream: header and definitions again.
    codec.finish();
    out.str("");
    ASSERT_TRUE(codec.write(event));
    EXPECT_EQ(first, hex(out.str()));

    EXPECT_FALSE(codec.write(EventPtr()));
}

TEST_F(EventStreamTest, EveryDataTypeRoundTripsIntoAnotherVocabulary) {
    // The reader knows the same ids under other numbers, and some it lacks.
    Vocabulary reader_vocabulary;
    reader_vocabulary.addTerm(Vocabulary::Term("r.only", Vocabulary::TYPE_STRING));
    for (Vocabulary::TermRef r = vocabulary.getLastTermRef(); r >= 1; --r) {
        Vocabulary::Term term = vocabulary.getTerm(r);
        if (term.id == "t.zblob") continue;
        reader_vocabulary.addTerm(term);
    }

    const ptime when(boost::gregorian::date(2024, 2, 29),
                     boost::posix_time::time_duration(23, 59, 58) + boost::posix_time::microseconds(123456));
    const ptime before_epoch(boost::gregorian::date(1969, 7, 20), boost::posix_time::hours(20));
    EventFactory factory;
    EventPtr event;
    factory.create(event, ref("t.event"));
    DummyEventAllocator& alloc = event->getAllocator();
    event->insert(ref("t.int8"), -128);
    event->insert(ref("t.uint8"), 255u);
    event->insert(ref("t.int16"), -32768);
    event->insert(ref("t.uint16"), 65535u);
    event->insert(ref("t.int32"), std::numeric_limits<int>::min());
    event->insert(ref("t.uint32"), 4294967295u);
    event->insert(ref("t.int64"), std::numeric_limits<long>::min());
    event->insert(ref("t.uint64"), std::numeric_limits<unsigned long>::max());
    event->insert(ref("t.float"), 1.1f);
    event->insert(ref("t.float"), -std::numeric_limits<float>::infinity());
    event->insert(ref("t.double"), 0.1);
    event->insert(ref("t.double"), std::numeric_limits<double>::denorm_min());
    event->insert(ref("t.longdouble"), 1.0L / 3.0L);
    event->insert(ref("t.datetime"), when);
    event->insert(ref("t.datetime"), before_epoch);
    event->insert(ref("t.datetime"), ptime(boost::posix_time::not_a_date_time));
    event->insert(ref("t.date"), ptime(boost::gregorian::date(2000, 1, 1)));
    event->insert(ref("t.time"), when);
    event->insert(ref("t.shortstring"), Blob(alloc, "s", 1));
    event->insert(ref("t.string"), Blob(alloc, "first", 5));
    event->insert(ref("t.string"), Blob(alloc, "", 0));
    event->insert(ref("t.string"), Blob(alloc, "third\0x", 7));
    event->insert(ref("t.longstring"), Blob(alloc, std::string(100000, 'L').data(), 100000));
    event->insert(ref("t.char"), Blob(alloc, "0123456789", 10));  // size 4
    event->insert(ref("t.blob"), Blob(alloc, "\xFF\x00\x01", 3));
    event->insert(ref("t.zblob"), Blob(alloc, "dropped", 7));

    Pipe pipe(vocabulary, reader_vocabulary);
    ASSERT_TRUE(pipe.writer.write(event));
    ASSERT_TRUE(pipe.writer.write(event));
    const std::vector<EventPtr> events = pipe.readAll(pipe.out.str());
    ASSERT_EQ(2u, events.size());

    const auto values = [&](const EventPtr& e, const std::string& id) {
        std::vector<ParameterValue> found;
        const auto range = e->equal_range(reader_vocabulary.findTerm(id));
        for (auto it = range.first; it != range.second; ++it) found.push_back(it->value);
        return found;
    };
    for (const EventPtr& e : events) {
        EXPECT_EQ(reader_vocabulary.findTerm("t.event"), e->getType());
        EXPECT_EQ(-128, boost::get<int>(values(e, "t.int8").at(0)));
        EXPECT_EQ(255u, boost::get<unsigned>(values(e, "t.uint8").at(0)));
        EXPECT_EQ(-32768, boost::get<int>(values(e, "t.int16").at(0)));
        EXPECT_EQ(65535u, boost::get<unsigned>(values(e, "t.uint16").at(0)));
        EXPECT_EQ(std::numeric_limits<int>::min(), boost::get<int>(values(e, "t.int32").at(0)));
        EXPECT_EQ(4294967295u, boost::get<unsigned>(values(e, "t.uint32").at(0)));
        EXPECT_EQ(std::numeric_limits<long>::min(), boost::get<long>(values(e, "t.int64").at(0)));
        EXPECT_EQ(std::numeric_limits<unsigned long>::max(),
                  boost::get<unsigned long>(values(e, "t.uint64").at(0)));
        EXPECT_EQ(1.1f, boost::get<float>(values(e, "t.float").at(0)));
        EXPECT_EQ(-std::numeric_limits<float>::infinity(), boost::get<float>(values(e, "t.float").at(1)));
        EXPECT_EQ(0.1, boost::get<double>(values(e, "t.double").at(0)));
        EXPECT_EQ(std::numeric_limits<double>::denorm_min(), boost::get<double>(values(e, "t.double").at(1)));
        EXPECT_EQ(1.0L / 3.0L, boost::get<long double>(values(e, "t.longdouble").at(0)));
        const auto times = values(e, "t.datetime");
        ASSERT_EQ(3u, times.size());
        EXPECT_EQ(when, boost::get<ptime>(times[0]));
        EXPECT_EQ(before_epoch, boost::get<ptime>(times[1]));
        EXPECT_TRUE(boost::get<ptime>(times[2]).is_not_a_date_time());
        EXPECT_EQ(ptime(boost::gregorian::date(2000, 1, 1)), boost::get<ptime>(values(e, "t.date").at(0)));
        EXPECT_EQ(when, boost::get<ptime>(values(e, "t.time").at(0)));
        EXPECT_EQ("s", blobText(values(e, "t.shortstring").at(0)));
        const auto strings = values(e, "t.string");
        ASSERT_EQ(3u, strings.size());
        EXPECT_EQ("first", blobText(strings[0]));
        EXPECT_EQ("", blobText(strings[1]));
        EXPECT_EQ(std::string("third\0x", 7), blobText(strings[2]));
        EXPECT_EQ(std::string(100000, 'L'), blobText(values(e, "t.longstring").at(0)));
        EXPECT_EQ("0123", blobText(values(e, "t.char").at(0)));
        EXPECT_EQ(std::string("\xFF\x00\x01", 3), blobText(values(e, "t.blob").at(0)));
    }
    // The term the reader lacks is dropped; nothing lands under its own terms.
    std::size_t count = 0;
    for (auto it = events[0]->begin(); it != events[0]->end(); ++it) ++count;
    EXPECT_EQ(25u, count);
    EXPECT_TRUE(values(events[0], "r.only").empty());
}

TEST_F(EventStreamTest, NaNTravelsAsNaN) {
    EventFactory factory;
    EventPtr event;
    factory.create(event, ref("t.event"));
    event->insert(ref("t.double"), std::numeric_limits<double>::quiet_NaN());
    Pipe pipe(vocabulary, vocabulary);
    ASSERT_TRUE(pipe.writer.write(event));
    const auto events = pipe.readAll(pipe.out.str());
    ASSERT_EQ(1u, events.size());
    EXPECT_TRUE(std::isnan(boost::get<double>(events[0]->equal_range(ref("t.double")).first->value)));
}

TEST_F(EventStreamTest, ReaderWithoutTheEventTypeStopsThere) {
    Vocabulary other;
    other.addTerm(Vocabulary::Term("t.string", Vocabulary::TYPE_STRING));
    EventFactory factory;
    EventPtr event;
    factory.create(event, ref("t.event"));
    testsupport::addValue(*event, vocabulary.getTerm(ref("t.string")), "x");
    Pipe pipe(vocabulary, other);
    ASSERT_TRUE(pipe.writer.write(event));
    EXPECT_TRUE(pipe.readAll(pipe.out.str()).empty());
}

TEST_F(EventStreamTest, TermFilterSelectsAndOrdersValues) {
    EventFactory factory;
    EventPtr event;
    factory.create(event, ref("t.event"));
    testsupport::addValue(*event, vocabulary.getTerm(ref("t.int8")), "1");
    testsupport::addValue(*event, vocabulary.getTerm(ref("t.string")), "a");
    testsupport::addValue(*event, vocabulary.getTerm(ref("t.string")), "b");
    testsupport::addValue(*event, vocabulary.getTerm(ref("t.uint32")), "3");

    // Filter terms from an older numbering are refreshed by the vocabulary.
    Vocabulary older;
    older.addTerm(Vocabulary::Term("t.string", Vocabulary::TYPE_STRING));
    older.addTerm(Vocabulary::Term("t.int8", Vocabulary::TYPE_INT8));
    Pipe pipe(vocabulary, vocabulary);
    pipe.writer.setTermFilter({older.getTerm(1), older.getTerm(2)});
    pipe.writer.updateVocabulary(vocabulary);
    ASSERT_EQ(ref("t.int8"), pipe.writer.getTermFilter().begin()->ref);

    ASSERT_TRUE(pipe.writer.write(event));
    EXPECT_THROW(pipe.writer.setTermFilter({}), EventStream::TermFilterException);
    const auto events = pipe.readAll(pipe.out.str());
    ASSERT_EQ(1u, events.size());
    std::vector<Vocabulary::TermRef> refs;
    for (const ParameterNode& node : *events[0]) refs.push_back(node.termRef);
    EXPECT_EQ((std::vector<Vocabulary::TermRef>{ref("t.int8"), ref("t.string"), ref("t.string")}), refs);
    EXPECT_EQ("a", blobText(events[0]->equal_range(ref("t.string")).first->value));

    pipe.writer.finish();
    EXPECT_NO_THROW(pipe.writer.setTermFilter({}));
}

TEST_F(EventStreamTest, VocabularyChangeMidStreamDefinesTermsAgain) {
    Vocabulary first;
    first.addTerm(Vocabulary::Term("ev", Vocabulary::TYPE_OBJECT));
    first.addTerm(Vocabulary::Term("a", Vocabulary::TYPE_STRING));
    first.addTerm(Vocabulary::Term("b", Vocabulary::TYPE_STRING));
    Vocabulary second = first;
    second.removeTerm("a");
    second = Vocabulary(second);  // renumbered: b now has the number a had
    ASSERT_EQ(2u, second.findTerm("b"));

    Pipe pipe(first, first);
    EventFactory factory;
    EventPtr event;
    factory.create(event, 1);
    event->insert(2, Blob(event->getAllocator(), "A", 1));
    ASSERT_TRUE(pipe.writer.write(event));
    pipe.writer.updateVocabulary(second);
    factory.create(event, 1);
    event->insert(2, Blob(event->getAllocator(), "B", 1));
    ASSERT_TRUE(pipe.writer.write(event));

    // A new configuration brings a new copy too: back to the first numbering.
    pipe.writer.setConfig(first, nullptr);
    factory.create(event, 1);
    event->insert(2, Blob(event->getAllocator(), "A", 1));
    ASSERT_TRUE(pipe.writer.write(event));

    const auto events = pipe.readAll(pipe.out.str());
    ASSERT_EQ(3u, events.size());
    EXPECT_TRUE(events[1]->isDefined(first.findTerm("b")));
    EXPECT_FALSE(events[1]->isDefined(first.findTerm("a")));
    EXPECT_TRUE(events[2]->isDefined(first.findTerm("a")));
    EXPECT_FALSE(events[2]->isDefined(first.findTerm("b")));
}

TEST_F(EventStreamTest, FailedWriteLeavesNothingBehind) {
    Vocabulary v = vocabulary;
    Vocabulary::Term long_id(std::string(256, 'x'), Vocabulary::TYPE_STRING);
    const Vocabulary::TermRef long_ref = v.addTerm(long_id);
    Pipe pipe(v, v);
    EventFactory factory;
    EventPtr good;
    factory.create(good, ref("t.event"));
    testsupport::addValue(*good, v.getTerm(ref("t.string")), "ok");

    struct Bad {
        Vocabulary::TermRef ref;
        ParameterValue value;
        std::string what;
    };
    EventPtr probe;
    factory.create(probe, 1);
    const std::vector<Bad> bad = {
        {ref("t.uint32"), ParameterValue(7), "Term type mismatch for term 't.uint32': retreived type=int"},
        {ref("t.null"), ParameterValue(7), "Term type is not serializable"},
        {ref("t.object"), ParameterValue(7), "Term type is not serializable"},
        {long_ref, ParameterValue(Blob(probe->getAllocator(), "v", 1)),
         "Unable to write term to the event stream: " + std::string(256, 'x') +
             " (identifier over 255 bytes)"},
        {v.getLastTermRef() + 1, ParameterValue(7),
         "Unable to write term to the event stream: no term has the reference "},
    };
    ASSERT_TRUE(pipe.writer.write(good));
    for (const Bad& b : bad) {
        EventPtr event;
        factory.create(event, ref("t.event"));
        testsupport::addValue(*event, v.getTerm(ref("t.int8")), "1");  // a new term before the bad one
        boost::apply_visitor([&](const auto& value) { event->insert(b.ref, value); }, b.value);
        const std::size_t before = pipe.out.str().size();
        try {
            pipe.writer.write(event);
            ADD_FAILURE() << b.what;
        } catch (const std::exception& e) {
            EXPECT_EQ(0u, std::string(e.what()).find(b.what)) << e.what();
        }
        EXPECT_EQ(before, pipe.out.str().size());
    }
    ASSERT_TRUE(pipe.writer.write(good));
    // The stream stays readable, and the new term of a failed event is
    // defined when it is first really written.
    EventPtr with_int8;
    factory.create(with_int8, ref("t.event"));
    testsupport::addValue(*with_int8, v.getTerm(ref("t.int8")), "5");
    ASSERT_TRUE(pipe.writer.write(with_int8));
    const auto events = pipe.readAll(pipe.out.str());
    ASSERT_EQ(3u, events.size());
    EXPECT_EQ(5, boost::get<int>(events[2]->equal_range(ref("t.int8")).first->value));

    EventStream fresh;
    EXPECT_THROW(fresh.write(good), Codec::InitException);
    std::stringbuf sink;
    fresh.init(&sink);
    EXPECT_THROW(fresh.write(good), Codec::InitException);  // no vocabulary
}

TEST_F(EventStreamTest, MalformedInputIsRefused) {
    // One valid stream: a string definition and an event with one value.
    EventFactory factory;
    EventPtr event;
    factory.create(event, ref("t.event"));
    testsupport::addValue(*event, vocabulary.getTerm(ref("t.string")), "hello");
    Pipe pipe(vocabulary, vocabulary);
    ASSERT_TRUE(pipe.writer.write(event));
    ASSERT_TRUE(pipe.writer.write(event));
    const std::string valid = pipe.out.str();

    struct Case {
        std::string name;
        std::string bytes;
        std::size_t events;
    };
    const std::string header("\xC3\xCD\xD3\x02", 4);
    const std::string type_def =
        "\xFF\xFF" + std::string("\x00\x17\x15\x07\x00\x00\x00\x00\x00\x00", 10) + "t.event";
    const std::string string_def =
        "\xFF\xFF" + std::string("\x00\x0E\x0D\x08\x00\x00\x00\x00\x00\x00", 10) + "t.string";
    const std::vector<Case> cases = {
        {"empty", "", 0},
        {"wrong start", "\xC3\xCD\xD4\x02", 0},
        {"version 3", std::string("\xC3\xCD\xD3\x03", 4) + type_def, 0},
        {"version 0x80", std::string("\xC3\xCD\xD3\x80", 4) + type_def, 0},
        {"version 0", std::string("\xC3\xCD\xD3\x00", 4) + type_def + std::string("\x00\x17\x00\x00", 4), 1},
        {"version 1", std::string("\xC3\xCD\xD3\x01", 4) + type_def + std::string("\x00\x17\x00\x00", 4), 1},
        {"unknown event type", header + std::string("\x00\x17\x00\x00", 4), 0},
        {"event type 0", header + type_def + std::string("\x00\x00", 2), 0},
        {"reference beyond the table", header + type_def + std::string("\x00\x17\x00\x18\x00\x00", 6), 0},
        {"cut in a definition", header + type_def.substr(0, 9), 0},
        {"cut in a value",
         header + type_def + string_def + std::string("\x00\x17\x00\x0E\x00\x00\x00\x05he", 10), 0},
        {"length 4 GiB",
         header + type_def + string_def + std::string("\x00\x17\x00\x0E\xFF\xFF\xFF\xFF", 8) + "abcd", 0},
        {"unknown data type",
         header + type_def + "\xFF\xFF" + std::string("\x00\x0E\x63\x08\x00\x00\x00\x00\x00\x00", 10) +
             "t.string" + std::string("\x00\x17\x00\x0E\x00", 5),
         0},
        {"second event cut", valid.substr(0, valid.size() - 3), 1},
    };
    for (const Case& c : cases) {
        Pipe reader(vocabulary, vocabulary);
        EXPECT_EQ(c.events, reader.readAll(c.bytes).size()) << c.name;
    }

    // Every cut of a valid stream is refused cleanly, after the whole events before it.
    for (std::size_t cut = 0; cut < valid.size(); ++cut) {
        Pipe reader(vocabulary, vocabulary);
        const std::size_t expected = cut >= valid.size() - 15 ? 1 : 0;  // the second event is 15 bytes
        EXPECT_EQ(expected, reader.readAll(valid.substr(0, cut)).size()) << cut;
    }
}

TEST_F(EventStreamTest, ValuesOfUnserialisableDefinitionsThrow) {
    const std::string header("\xC3\xCD\xD3\x02", 4);
    const std::string type_def =
        "\xFF\xFF" + std::string("\x00\x17\x15\x07\x00\x00\x00\x00\x00\x00", 10) + "t.event";
    const std::string null_def =
        "\xFF\xFF" + std::string("\x00\x05\x00\x06\x00\x00\x00\x00\x00\x00", 10) + "t.null";
    const std::vector<std::string> inputs = {
        header + type_def + null_def + std::string("\x00\x17\x00\x05", 4),  // defined as null
        header + type_def + std::string("\x00\x17\x00\x05", 4),             // slot nobody filled
    };
    for (const std::string& bytes : inputs) {
        Pipe reader(vocabulary, vocabulary);
        EXPECT_THROW(reader.readAll(bytes), Event::TermTypeNotSerializableException);
    }
}

#ifdef MF_HAVE_ALLOC_HOOKS
namespace {
std::atomic<std::size_t> g_largest_allocation{0};
std::atomic<bool> g_recording{false};
void recordMalloc(const volatile void*, std::size_t size) {
    if (!g_recording.load(std::memory_order_relaxed)) return;
    std::size_t seen = g_largest_allocation.load(std::memory_order_relaxed);
    while (size > seen && !g_largest_allocation.compare_exchange_weak(seen, size)) {
    }
}
void recordFree(const volatile void*) {}
}  // namespace

TEST_F(EventStreamTest, LengthFieldsDoNotDriveAllocation) {
    static const int installed = __sanitizer_install_malloc_and_free_hooks(recordMalloc, recordFree);
    ASSERT_NE(0, installed);
    const std::string header("\xC3\xCD\xD3\x02", 4);
    const std::string type_def =
        "\xFF\xFF" + std::string("\x00\x17\x15\x07\x00\x00\x00\x00\x00\x00", 10) + "t.event";
    const std::string string_def =
        "\xFF\xFF" + std::string("\x00\x0E\x0D\x08\x00\x00\x00\x00\x00\x00", 10) + "t.string";
    const std::string high_def =
        "\xFF\xFF" + std::string("\xFF\xFE\x0D\x01\x00\x00\x00\x00\x00\x00", 10) + "x";
    const std::vector<std::string> inputs = {
        header + type_def + string_def + std::string("\x00\x17\x00\x0E\xFF\xFF\xFF\xFF", 8) + "abcd",
        header + high_def + type_def + std::string("\x00\x17\xFF\xFE\xFF\xFF\xFF\x00", 8),
    };
    for (const std::string& bytes : inputs) {
        Pipe reader(vocabulary, vocabulary);
        g_largest_allocation = 0;
        g_recording = true;
        const auto events = reader.readAll(bytes);
        g_recording = false;
        EXPECT_TRUE(events.empty());
        EXPECT_LT(g_largest_allocation.load(), 256u * 1024u) << hex(bytes);
    }
}
#endif

TEST_F(EventStreamTest, CloneKeepsConfigurationOnly) {
    const std::string xml = "<Codec><Name>bin</Name><EventType>urn:vocab:t#event</EventType></Codec>";
    xmlDoc* doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, 0);
    ASSERT_TRUE(doc);
    EventStream codec;
    codec.setId("codec-1");
    codec.setConfig(vocabulary, xmlDocGetRootElement(doc)->children);
    xmlFreeDoc(doc);
    EXPECT_EQ(ref("t.event"), codec.getEventType());
    std::stringbuf out;
    codec.init(&out);
    EventFactory factory;
    EventPtr event;
    factory.create(event, ref("t.event"));
    ASSERT_TRUE(codec.write(event));

    const CodecPtr copy = codec.clone();
    EXPECT_EQ("codec-1", copy->getId());
    EXPECT_EQ("bin", copy->getName());
    EXPECT_EQ(ref("t.event"), copy->getEventType());
    EXPECT_EQ("application/octet-stream", copy->getContentType());
    EXPECT_THROW_MESSAGE(copy->write(event), Codec::InitException,
                         "Codec used before initialization: codec-1");
    std::stringbuf copy_out;
    copy->init(&copy_out);
    ASSERT_TRUE(copy->write(event));
    EXPECT_EQ(out.str(), copy_out.str());  // a stream of its own, with its own header
}
