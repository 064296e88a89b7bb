// The aggregated stream: its functions, bucket keys, configuration checks,
// time windows, top-N selection and the aggregated event's JSON.
#include "core/support/LogCapture.hpp"
#include "streams/support/StreamsFixture.hpp"

#include <marrowfin/streams/AggEventStream.hpp>
#include <marrowfin/streams/StreamFactory.hpp>

#include <ferrowind/YajlGen.hpp>
#include <ferrowind/YajlParser.hpp>

#include <gtest/gtest.h>
#include <expect_throw.hpp>

#include <cmath>
#include <limits>

using namespace ferrowind;

namespace aggtest {

// The streams' vocabulary plus one term of each number type the aggregation converts.
const Vocabulary& vocab() {
    static const Vocabulary v = [] {
        Vocabulary copy(streamtest::vocabulary());
        const std::pair<const char*, Vocabulary::DataType> added[] = {
            {"agg.uint32", Vocabulary::TYPE_UINT32}, {"agg.uint64", Vocabulary::TYPE_UINT64},
            {"agg.int64", Vocabulary::TYPE_INT64},   {"agg.float", Vocabulary::TYPE_FLOAT},
            {"agg.host", Vocabulary::TYPE_STRING},
        };
        for (const auto& [id, type] : added) copy.addTerm(Vocabulary::Term(id, type));
        return copy;
    }();
    return v;
}

Vocabulary::TermRef termRef(const std::string& id) {
    const Vocabulary::TermRef found = vocab().findTerm(id);
    if (found == Vocabulary::UNDEFINED_TERM_REF) throw std::runtime_error("no term " + id);
    return found;
}

boost::posix_time::ptime at(double seconds) {
    return streamtest::epochPlus(static_cast<long long>(std::llround(seconds * 1e6)));
}

class Ev {
public:
    Ev() { EventFactory().create(m_event, termRef("flow.tcp-event")); }
    Ev& time(double seconds) { return value("time.end-time", at(seconds)); }
    Ev& text(const std::string& id, const std::string& bytes) {
        m_event->insert(termRef(id), Event::BlobParams(m_event->getAllocator(), bytes.data(), bytes.size()));
        return *this;
    }
    template <typename T>
    Ev& value(const std::string& id, const T& v) {
        m_event->insert(termRef(id), v);
        return *this;
    }
    operator const EventPtr&() const { return m_event; }

private:
    EventPtr m_event;
};

std::string keyField(const std::string& name, const std::string& term) {
    return R"J({"name":")J" + name + R"J(","term":")J" + term + R"J(","aggType":"key"})J";
}

std::string aggField(const std::string& name, const std::string& term, const std::string& functions) {
    return R"J({"name":")J" + name + R"J(","term":")J" + term + R"J(","aggType":[)J" + functions + "]}";
}

// A stream entry with the fields; `extras` adds members to "extras".
std::string entry(const std::string& fields, const std::string& extras = "") {
    return R"J({"id":"a1","streamType":"agg_event","fields":[)J" + fields +
           R"J(],"extras":{"eventType":"flow.tcp-event","interval":10)J" +
           (extras.empty() ? "" : "," + extras) + "}}";
}

std::shared_ptr<AggEventStream> make(const std::string& json, bool event_time = true) {
    auto stream = std::make_shared<AggEventStream>(event_time);
    const YajlParser parser(json);
    stream->parseConfig(parser.get(), vocab());
    return stream;
}

std::string refusal(const std::string& json) {
    try {
        make(json);
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

std::vector<std::string> texts(const SerializedEvents& events) {
    std::vector<std::string> out;
    for (const SerializedEvent& e : events) out.emplace_back(e.m_json);
    return out;
}

// Every event offered to the stream, then the open window written.
std::vector<std::string> aggregateAll(AggEventStream& stream, const std::vector<EventPtr>& events) {
    SerializedEvents sink;
    for (const EventPtr& event : events) stream.offer(event, sink);
    EXPECT_TRUE(sink.empty());
    SerializedEvents out;
    stream.popAll(out);
    return texts(out);
}

std::string generated(YajlGen& gen) {
    const unsigned char* buffer = nullptr;
    std::size_t length = 0;
    yajl_gen_get_buf(gen.get(), &buffer, &length);
    return std::string(reinterpret_cast<const char*>(buffer), length);
}

// The stamp of the first window of a stream whose first event is at 100 s.
const std::string WINDOW_110 = R"J("endtime":"1970-01-01T00:01:50Z","timestamp":"1970-01-01T00:01:50Z")J";

using testsupport::LogCapture;

TEST(AggStream, FunctionsWriteTheirResults) {
    const std::string all =
        R"J("sum","sumsq","min","max","mean","var","varp","stdev","stdevp","median","dc","values","mode")J";
    struct Case {
        const char* name;
        std::string field;
        std::vector<long long> values;
        std::string expected;  // after "count"
    } cases[] = {
        {"one to four",
         aggField("v", "test.int32", all),
         {1, 2, 3, 4},
         R"J("count":4,"sum(v)":10,"sumsq(v)":30,"min(v)":1,"max(v)":4,"mean(v)":2.5,"var(v)":1.25,)J"
         R"J("varp(v)":1.6666666666666667407,"stdev(v)":1.1180339887498949025,"stdevp(v)":1.2909944487358055998,)J"
         R"J("median(v)":2,"dc(v)":4,"values(v)":[1,2,3,4],"mode(v)":1)J"},
        {"single value",
         aggField("v", "test.int32", R"J("var","varp","stdev","stdevp","median","mode")J"),
         {7},
         R"J("count":1,"var(v)":0.0,"varp(v)":0.0,"stdev(v)":0.0,"stdevp(v)":0.0,"median(v)":7,"mode(v)":7)J"},
        {"ties go to the smaller",
         aggField("v", "test.int32", R"J("mode","median")J"),
         {7, 5, 7, 5},
         R"J("count":4,"mode(v)":5,"median(v)":5)J"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto stream = make(entry(c.field));
        std::vector<EventPtr> events;
        for (long long v : c.values)
            events.push_back(Ev().time(100).value("test.int32", static_cast<int>(v)));
        EXPECT_EQ(std::vector<std::string>{"{" + WINDOW_110 + "," + c.expected + "}"},
                  aggregateAll(*stream, events));
    }
}

TEST(AggStream, TextFunctions) {
    const struct {
        std::vector<std::string> values;
        std::string expected;
    } cases[] = {
        {{"b", "a", "b"}, R"J("count":3,"dc(h)":2,"mode(h)":"b","values(h)":["a","b"])J"},
        {{"y", "x"}, R"J("count":2,"dc(h)":2,"mode(h)":"x","values(h)":["x","y"])J"},
    };
    for (const auto& c : cases) {
        auto stream = make(entry(aggField("h", "agg.host", R"J("dc","mode","values")J")));
        std::vector<EventPtr> events;
        for (const std::string& v : c.values) events.push_back(Ev().time(100).text("agg.host", v));
        EXPECT_EQ(std::vector<std::string>{"{" + WINDOW_110 + "," + c.expected + "}"},
                  aggregateAll(*stream, events));
    }
}

TEST(AggStream, ValuesAreConvertedByTheirTermType) {
    const struct {
        const char* term;
        EventPtr event;
        std::string expected;
    } cases[] = {
        {"test.int32", Ev().time(100).value("test.int32", -3), R"J("sum(v)":-3)J"},
        {"agg.uint32", Ev().time(100).value("agg.uint32", 4294967295u), R"J("sum(v)":4294967295)J"},
        {"agg.uint64", Ev().time(100).value("agg.uint64", 18446744073709551615UL), R"J("sum(v)":-1)J"},
        {"agg.int64", Ev().time(100).value("agg.int64", -5000000000L), R"J("sum(v)":-5000000000)J"},
        // Floating values add nothing; the mean of no value is null.
        {"test.double", Ev().time(100).value("test.double", 2.5), R"J("sum(v)":0)J"},
        {"agg.float", Ev().time(100).value("agg.float", 2.5f), R"J("sum(v)":0)J"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.term);
        auto stream = make(entry(aggField("v", c.term, R"J("sum")J")));
        EXPECT_EQ(std::vector<std::string>{"{" + WINDOW_110 + R"J(,"count":1,)J" + c.expected + "}"},
                  aggregateAll(*stream, {c.event}));
    }
}

TEST(AggStream, AFieldWithoutValuesWritesInitialValuesAndNullForUndefinedResults) {
    auto stream = make(
        entry(aggField("v", "test.int32", R"J("min","max","mode","mean","var","stdev","stdevp","varp")J")));
    EXPECT_EQ(
        std::vector<std::string>{"{" + WINDOW_110 +
                                 R"J(,"count":1,"min(v)":9223372036854775807,"max(v)":-9223372036854775808,)J"
                                 R"J("mode(v)":"","mean(v)":null,"var(v)":null,"stdev(v)":null,)J"
                                 R"J("stdevp(v)":null,"varp(v)":null})J"},
        aggregateAll(*stream, {Ev().time(100)}));
}

TEST(AggStream, DistinctTablesStopAtOneThousandValues) {
    auto stream = make(entry(aggField("v", "test.int32", R"J("dc","median","values")J")));
    SerializedEvents sink;
    for (int v = 1; v <= 1500; ++v) stream->offer(Ev().time(100).value("test.int32", v), sink);
    SerializedEvents out;
    ASSERT_EQ(1u, stream->popAll(out));
    // The median is taken over the values the table kept.
    std::string values;
    for (int v = 1; v <= 1000; ++v) values += (v == 1 ? "" : ",") + std::to_string(v);
    EXPECT_EQ(
        "{" + WINDOW_110 + R"J(,"count":1500,"dc(v)":1000,"median(v)":500,"values(v)":[)J" + values + "]}",
        out[0].m_json);

    // Later occurrences of a kept value still count for the mode.
    auto moded = make(entry(aggField("v", "test.int32", R"J("dc","mode")J")));
    for (int v = 1; v <= 1500; ++v) moded->offer(Ev().time(100).value("test.int32", v), sink);
    moded->offer(Ev().time(100).value("test.int32", 1200), sink);
    moded->offer(Ev().time(100).value("test.int32", 999), sink);
    out.clear();
    moded->popAll(out);
    EXPECT_EQ("{" + WINDOW_110 + R"J(,"count":1502,"dc(v)":1000,"mode(v)":999})J", out.at(0).m_json);
}

TEST(AggStream, TwoValuesInOneEventCountTwiceForTheFieldOnceForTheBucket) {
    auto stream = make(entry(aggField("v", "test.int32", R"J("sum","mean")J")));
    EXPECT_EQ(std::vector<std::string>{"{" + WINDOW_110 + R"J(,"count":1,"sum(v)":8,"mean(v)":4.0})J"},
              aggregateAll(*stream, {Ev().time(100).value("test.int32", 3).value("test.int32", 5)}));
}

TEST(AggStream, BucketKeys) {
    // Floating keys truncate toward zero; a missing numeric key is 0; buckets come out in key order.
    auto numeric =
        make(entry(keyField("k", "test.double") + "," + aggField("v", "test.int32", R"J("sum")J")));
    const auto by_number =
        aggregateAll(*numeric, {Ev().time(100).value("test.double", 3.9).value("test.int32", 1),
                                Ev().time(100).value("test.double", 3.1).value("test.int32", 2),
                                Ev().time(100).value("test.double", -2.7).value("test.int32", 4),
                                Ev().time(100).value("test.int32", 8),
                                Ev().time(100).value("test.double", 0.0).value("test.int32", 16),
                                Ev().time(100)
                                    .value("test.double", std::numeric_limits<double>::quiet_NaN())
                                    .value("test.int32", 32),
                                Ev().time(100).value("test.double", 1e300).value("test.int32", 64)});
    EXPECT_EQ((std::vector<std::string>{
                  "{" + WINDOW_110 + R"J(,"count":1,"k":-2,"sum(v)":4})J",
                  "{" + WINDOW_110 + R"J(,"count":3,"k":0,"sum(v)":56})J",
                  "{" + WINDOW_110 + R"J(,"count":2,"k":3,"sum(v)":3})J",
                  "{" + WINDOW_110 + R"J(,"count":1,"k":9223372036854775807,"sum(v)":64})J",
              }),
              by_number);

    // Text keys order byte-wise, the shorter first; a missing text key is the empty text.
    auto text = make(entry(keyField("h", "agg.host")));
    EXPECT_EQ(
        (std::vector<std::string>{
            "{" + WINDOW_110 + R"J(,"count":1,"h":""})J",
            "{" + WINDOW_110 + R"J(,"count":1,"h":"ab"})J",
            "{" + WINDOW_110 + R"J(,"count":2,"h":"abc"})J",
            "{" + WINDOW_110 + R"J(,"count":1,"h":"b"})J",
        }),
        aggregateAll(*text, {Ev().time(100).text("agg.host", "b"), Ev().time(100).text("agg.host", "abc"),
                             Ev().time(100).text("agg.host", "ab"), Ev().time(100).text("agg.host", "abc"),
                             Ev().time(100)}));

    // A datetime key is always 0.
    auto dated = make(entry(keyField("d", "test.date")));
    EXPECT_EQ(std::vector<std::string>{"{" + WINDOW_110 + R"J(,"count":2,"d":0})J"},
              aggregateAll(*dated, {Ev().time(100).value("test.date", at(5)),
                                    Ev().time(100).value("test.date", at(9))}));
}

TEST(AggStream, ConfigurationRefusals) {
    const std::string int_v = R"J({"name":"v","term":"test.int32"})J";
    const struct {
        std::string json;
        std::string message;
    } cases[] = {
        {entry(int_v), "Invalid aggType - Empty list"},
        {entry(aggField("v", "test.int32", R"J("total")J")),
         "Invalid aggType - Unknown aggregation function \"total\""},
        {entry(aggField("h", "agg.host", R"J("dc","sum")J")),
         "Invalid aggType - Aggregation function \"sum\" cannot be used with string terms."},
        {entry(aggField("h", "agg.host", R"J("median")J")),
         "Invalid aggType - Aggregation function \"median\" cannot be used with string terms."},
        {R"J({"id":"a1","fields":[)J" + aggField("v", "test.int32", R"J("sum")J") + "]}",
         "Stream configuration missing required eventType"},
        {entry(aggField("v", "test.int32", R"J("sum")J"), R"J("topLimit":2,"topSortBy":"sum(bytes)")J"),
         "Unknown field name \"bytes\""},
        {entry(aggField("bytes", "test.int32", R"J("sum")J"), R"J("topLimit":2,"topSortBy":"total(bytes)")J"),
         "Unknown aggregation function \"total\" in "
         "sort field \"total(bytes)\""},
        {entry(aggField("v", "test.int32", R"J("sum")J"), R"J("topLimit":2,"topSortBy":"bytes")J"),
         "Error parsing sort field \"bytes\""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.message, refusal(c.json)) << c.json;
}

TEST(AggStream, SortSelection) {
    const std::string two =
        aggField("a", "test.int32", R"J("sum")J") + "," + aggField("bytes", "test.int32", R"J("sum")J");
    EXPECT_EQ(2u, make(entry(two, R"J("topLimit":2,"topSortBy":"count")J"))->getSortIndex());
    EXPECT_EQ(1u, make(entry(two, R"J("topLimit":2,"topSortBy":"max(bytes)")J"))->getSortIndex());
    EXPECT_EQ(0u, make(entry(two, R"J("topLimit":10)J"))->getTopLimit());
    EXPECT_EQ(0u, make(entry(two, R"J("topLimit":2.5,"topSortBy":"count")J"))->getTopLimit());
    EXPECT_EQ("", refusal(entry(aggField("h", "agg.host", R"J("dc","mode","values")J"))));

    LogCapture log("stream.Stream");
    const auto legacy = make(entry(two, R"J("topLimit":2,"topSortBy":"bytes")J"));
    EXPECT_EQ(1u, legacy->getSortIndex());
    EXPECT_TRUE(
        log.contains("Received configuration data from an older version of Ondrell App (legacy aggregation "
                     "model); consider upgrading"));
}

TEST(AggStream, StreamFactoryBuildsTheKindWithTheSendersWindowFlag) {
    StreamFactory factory;
    StreamFactory::Options options;
    options.agg_output_flag = true;
    const auto stream = std::dynamic_pointer_cast<AggEventStream>(factory.create("agg_event", options));
    ASSERT_TRUE(stream);
    EXPECT_TRUE(stream->followsEventTime());
    EXPECT_STREQ("agg_event", stream->getType());
    EXPECT_FALSE(std::dynamic_pointer_cast<AggEventStream>(factory.create("agg_event"))->followsEventTime());
}

TEST(AggStream, EventTimeWindows) {
    auto stream = make(entry(aggField("v", "test.int32", R"J("sum")J")));
    SerializedEvents sink, out;
    auto offer = [&](double t, int v) { stream->offer(Ev().time(t).value("test.int32", v), sink); };
    offer(100.5, 1);
    offer(104, 2);
    EXPECT_EQ(0u, stream->pop(out));
    offer(111, 4);
    EXPECT_EQ(1u, stream->pop(out));
    EXPECT_EQ(at(110.5), out.at(0).m_time);
    EXPECT_EQ(
        R"J({"endtime":"1970-01-01T00:01:50.500000Z","timestamp":"1970-01-01T00:01:50.500000Z","count":2,"sum(v)":3})J",
        out[0].m_json);
    offer(135, 8);
    out.clear();
    // The empty window from 120.5 to 130.5 writes nothing.
    EXPECT_EQ(1u, stream->pop(out));
    EXPECT_EQ(
        R"J({"endtime":"1970-01-01T00:02:00.500000Z","timestamp":"1970-01-01T00:02:00.500000Z","count":1,"sum(v)":4})J",
        out.at(0).m_json);
    EXPECT_EQ(1u, stream->getCount());

    // The final flush writes the open window stamped with its end.
    out.clear();
    EXPECT_EQ(1u, stream->popAll(out));
    EXPECT_EQ(at(140.5), out.at(0).m_time);
    EXPECT_EQ(0u, stream->getCount());

    // An event that arrives late after it goes to the next window, never a second 140.5.
    offer(139, 16);
    out.clear();
    EXPECT_EQ(1u, stream->popAll(out));
    EXPECT_EQ(at(150.5), out.at(0).m_time);
    EXPECT_NE(std::string::npos, out[0].m_json.find(R"J("sum(v)":16)J"));

    // A flush with nothing open writes nothing and moves nothing.
    out.clear();
    EXPECT_EQ(0u, stream->popAll(out));
    offer(151, 32);
    stream->popAll(out);
    EXPECT_EQ(at(160.5), out.at(0).m_time);
}

TEST(AggStream, EventTimeFarAheadAndMissingTimes) {
    auto stream = make(entry(aggField("v", "test.int32", R"J("sum")J")));
    SerializedEvents sink, out;
    stream->offer(Ev().time(100).value("test.int32", 1), sink);
    // Thousands of years ahead closes the window in one step.
    stream->offer(Ev().value("time.end-time", boost::posix_time::ptime(boost::gregorian::date(9000, 1, 1)))
                      .value("test.int32", 2),
                  sink);
    EXPECT_EQ(1u, stream->pop(out));
    EXPECT_EQ(at(110), out.at(0).m_time);

    // Without an end time the current clock places the event.
    auto clocked = make(entry(aggField("v", "test.int32", R"J("sum")J")));
    const auto before = boost::posix_time::microsec_clock::universal_time();
    clocked->offer(Ev().value("test.int32", 1), sink);
    const auto after = boost::posix_time::microsec_clock::universal_time();
    out.clear();
    clocked->popAll(out);
    ASSERT_EQ(1u, out.size());
    EXPECT_LE(before + boost::posix_time::seconds(10), out[0].m_time);
    EXPECT_GE(after + boost::posix_time::seconds(10), out[0].m_time);
}

TEST(AggStream, WallClockWindowsAreStampedWithThePopTime) {
    auto stream = make(entry(aggField("v", "test.int32", R"J("sum")J")), false);
    SerializedEvents sink, out;
    const auto flushed = stream->getLastFlush();
    EXPECT_EQ(0u, stream->pop(out));
    EXPECT_EQ(flushed, stream->getLastFlush());  // nothing written, nothing moved

    stream->offer(Ev().time(100).value("test.int32", 5), sink);
    stream->offer(Ev().time(5000).value("test.int32", 6), sink);
    const auto before = boost::posix_time::microsec_clock::universal_time();
    EXPECT_EQ(1u, stream->pop(out));
    const auto after = boost::posix_time::microsec_clock::universal_time();
    ASSERT_EQ(1u, out.size());
    EXPECT_LE(before, out[0].m_time);
    EXPECT_GE(after, out[0].m_time);
    EXPECT_EQ(out[0].m_time, stream->getLastFlush());
    const std::string stamp = YajlGen::formatTime(out[0].m_time);
    EXPECT_EQ(R"J({"endtime":")J" + stamp + R"J(","timestamp":")J" + stamp + R"J(","count":2,"sum(v)":11})J",
              out[0].m_json);
    EXPECT_EQ(0u, stream->getCount());
}

TEST(AggStream, TopN) {
    auto host = [](const std::string& h) { return Ev().time(100).text("agg.host", h); };
    std::vector<EventPtr> events;
    const std::pair<const char*, int> counts[] = {{"a", 5}, {"b", 9}, {"c", 5}, {"d", 1}};
    for (const auto& [name, n] : counts)
        for (int i = 0; i < n; ++i) events.push_back(host(name));

    auto by_count = make(entry(keyField("h", "agg.host"), R"J("topLimit":2,"topSortBy":"count")J"));
    EXPECT_EQ((std::vector<std::string>{"{" + WINDOW_110 + R"J(,"count":9,"h":"b"})J",
                                        "{" + WINDOW_110 + R"J(,"count":5,"h":"a"})J"}),
              aggregateAll(*by_count, events));

    // No more buckets than the limit: key order, unsorted.
    auto few = make(entry(keyField("h", "agg.host"), R"J("topLimit":3,"topSortBy":"count")J"));
    EXPECT_EQ((std::vector<std::string>{"{" + WINDOW_110 + R"J(,"count":1,"h":"a"})J",
                                        "{" + WINDOW_110 + R"J(,"count":2,"h":"b"})J"}),
              aggregateAll(*few, {host("b"), host("a"), host("b")}));

    // mode of a text field: the alphabetically smallest modes first.
    auto by_mode = make(entry(keyField("k", "test.int32") + "," + aggField("u", "agg.host", R"J("mode")J"),
                              R"J("topLimit":2,"topSortBy":"mode(u)")J"));
    auto keyed = [](int k, const std::string& u) {
        return Ev().time(100).value("test.int32", k).text("agg.host", u);
    };
    EXPECT_EQ((std::vector<std::string>{"{" + WINDOW_110 + R"J(,"count":1,"k":3,"mode(u)":"alpha"})J",
                                        "{" + WINDOW_110 + R"J(,"count":1,"k":1,"mode(u)":"beta"})J"}),
              aggregateAll(*by_mode, {keyed(1, "beta"), keyed(2, "gamma"), keyed(3, "alpha")}));

    // Lists cannot be ordered: the selection falls back to the count instead of losing the window.
    LogCapture log("stream.Stream");
    auto by_values =
        make(entry(keyField("k", "test.int32") + "," + aggField("u", "agg.host", R"J("values")J"),
                   R"J("topLimit":1,"topSortBy":"values(u)")J"));
    EXPECT_TRUE(log.contains("sorting by count instead"));
    EXPECT_EQ(std::vector<std::string>{"{" + WINDOW_110 + R"J(,"count":2,"k":2,"values(u)":["x"]})J"},
              aggregateAll(*by_values, {keyed(1, "x"), keyed(2, "x"), keyed(2, "x"), keyed(3, "y")}));
}

TEST(AggStream, TopNByMeanRanksUndefinedMeansLast) {
    // Buckets whose mean is not a number rank after every number.
    auto stream = make(entry(keyField("k", "agg.host") + "," + aggField("v", "test.int32", R"J("mean")J"),
                             R"J("topLimit":2,"topSortBy":"mean(v)")J"));
    std::vector<EventPtr> events;
    for (int k = 0; k < 40; ++k) {
        Ev e;
        e.time(100).text("agg.host", "k" + std::to_string(k));
        if (k % 3 == 0) e.value("test.int32", k);
        events.push_back(e);
    }
    const auto out = aggregateAll(*stream, events);
    ASSERT_EQ(2u, out.size());
    EXPECT_NE(std::string::npos, out[0].find(R"J("k":"k39","mean(v)":39.0)J"));
    EXPECT_NE(std::string::npos, out[1].find(R"J("k":"k36","mean(v)":36.0)J"));
}

TEST(AggStream, OutputMembersAndEnvelope) {
    const std::string fields = keyField("count", "test.int32") + "," + keyField("h", "agg.host") + "," +
                               aggField("bytes", "test.int32", R"J("max","sum")J");
    auto event = [] {
        return Ev()
            .value("time.end-time", at(1599999990.123456))
            .value("test.int32", 7)
            .text("agg.host", "a\"b");
    };
    const std::string stamp =
        R"J("endtime":"2020-09-13T12:26:40.123456Z","timestamp":"2020-09-13T12:26:40.123456Z")J";
    const std::string body = stamp + R"J(,"count":1,"count":7,"h":"a\"b","max(bytes)":7,"sum(bytes)":7)J";

    auto plain = make(entry(fields));
    EXPECT_EQ(std::vector<std::string>{"{" + body + "}"}, aggregateAll(*plain, {event()}));

    auto enveloped = make(R"J({"id":"a1","index":"net","sourcetype":"st","fields":[)J" + fields +
                          R"J(],"extras":{"eventType":"flow.tcp-event","interval":10}})J");
    enveloped->setHttpInputFormat(true);
    enveloped->setHost("sensor");
    EXPECT_EQ(
        std::vector<std::string>{R"J({"index":"net","source":"stream:a1","sourcetype":"st","host":"sensor",)J"
                                 R"J("time":1600000000.1229999065,"event":{)J" +
                                 body + "}}"},
        aggregateAll(*enveloped, {event()}));

    // Both index names empty: no "index"; wall-clock windows: no "time".
    auto wall = make(entry(fields), false);
    wall->setHttpInputFormat(true);
    const auto wall_out = aggregateAll(*wall, {event()});
    ASSERT_EQ(1u, wall_out.size());
    EXPECT_EQ(0u,
              wall_out[0].find(R"J({"source":"stream:a1","sourcetype":"stream:flow","event":{"endtime":)J"))
        << wall_out[0];

    auto meta = make(entry(fields));
    meta->setHttpInputFormat(true);
    meta->setHeaderMeta(true);
    EXPECT_EQ(std::vector<std::string>{R"J({"event":{)J" + body + "}}"}, aggregateAll(*meta, {event()}));

    // A whole second has no fraction.
    auto whole = make(entry(fields));
    whole->setHttpInputFormat(true);
    whole->setHeaderMeta(false);
    const auto whole_out = aggregateAll(*whole, {Ev().value("time.end-time", at(1599999990))});
    EXPECT_NE(std::string::npos, whole_out.at(0).find(R"J("time":1600000000.0,)J")) << whole_out[0];
}

TEST(AggStream, BucketsPerWindowAreBoundedAndTheExcessCounted) {
    auto stream = make(entry(keyField("h", "agg.host") + "," + aggField("v", "test.int32", R"J("sum")J"),
                             R"J("maxBuckets":2)J"));
    EXPECT_EQ(2u, stream->getMaxBuckets());
    EXPECT_EQ(AggEventStream::DEFAULT_MAX_BUCKETS,
              make(entry(keyField("h", "agg.host"), R"J("maxBuckets":0)J"))->getMaxBuckets());
    auto ev = [](double t, const std::string& h, int v) {
        return Ev().time(t).text("agg.host", h).value("test.int32", v);
    };
    LogCapture log("stream.Stream");
    SerializedEvents sink, out;
    for (const EventPtr& e : std::vector<EventPtr>{ev(100, "a", 1), ev(101, "b", 2), ev(102, "c", 4),
                                                   ev(103, "d", 8), ev(104, "a", 16)})
        stream->offer(e, sink);
    EXPECT_EQ(2u, stream->getCount());
    EXPECT_EQ(2u, stream->getDroppedEvents());
    // The next window takes new keys again.
    stream->offer(ev(111, "c", 32), sink);
    EXPECT_EQ(2u, stream->pop(out));
    EXPECT_EQ((std::vector<std::string>{"{" + WINDOW_110 + R"J(,"count":2,"h":"a","sum(v)":17})J",
                                        "{" + WINDOW_110 + R"J(,"count":1,"h":"b","sum(v)":2})J"}),
              texts(out));
    EXPECT_TRUE(log.contains("held its maximum of 2 buckets; 2 events of further keys were not aggregated"));
    out.clear();
    EXPECT_EQ(1u, stream->popAll(out));
    EXPECT_NE(std::string::npos, out.at(0).m_json.find(R"J("h":"c","sum(v)":32)J"));

    YajlGen gen;
    stream->emitStats(gen, false);
    EXPECT_NE(std::string::npos, generated(gen).find(R"J("errors":0,"dropped_events":2})J"))
        << generated(gen);
    YajlGen config;
    stream->emitConfig(config);
    EXPECT_NE(std::string::npos, generated(config).find(R"J("eventType":"flow.tcp-event","maxBuckets":2})J"))
        << generated(config);
}

// A stream whose writing fails for the bucket of one key.
class FailingBucketStream : public AggEventStream {
public:
    FailingBucketStream() : AggEventStream(true) {}
    void emitAggFields(YajlGen& gen, const std::vector<AggValues>& records) const override {
        if (records.back().m_count == 2) throw std::runtime_error("cannot write this bucket");
        AggEventStream::emitAggFields(gen, records);
    }
};

TEST(AggStream, ABucketThatCannotBeWrittenIsSkippedNotTheWindow) {
    FailingBucketStream stream;
    const YajlParser parser(entry(keyField("h", "agg.host")));
    stream.parseConfig(parser.get(), vocab());
    LogCapture log("stream.Stream");
    const auto out =
        aggregateAll(stream, {Ev().time(100).text("agg.host", "a"), Ev().time(100).text("agg.host", "b"),
                              Ev().time(100).text("agg.host", "b"), Ev().time(100).text("agg.host", "c")});
    EXPECT_EQ((std::vector<std::string>{"{" + WINDOW_110 + R"J(,"count":1,"h":"a"})J",
                                        "{" + WINDOW_110 + R"J(,"count":1,"h":"c"})J"}),
              out);
    EXPECT_EQ(1u, stream.getErrorCount());
    EXPECT_TRUE(log.contains("aggregated bucket skipped: cannot write this bucket"));
}

TEST(AggStream, AValueOfTheWrongKindIsRefusedBeforeAggregating) {
    auto stream = make(entry(keyField("h", "agg.host") + "," + aggField("v", "test.int32", R"J("sum")J")));
    SerializedEvents sink;
    // An int32 term holding an unsigned value; and an end time that is not a time.
    stream->offer(Ev().time(100).text("agg.host", "a").value("test.int32", 3u), sink);
    stream->offer(Ev().value("time.end-time", 5).text("agg.host", "a").value("test.int32", 3), sink);
    EXPECT_EQ(2u, stream->getErrorCount());
    EXPECT_EQ(0u, stream->getCount());
}

TEST(AggStream, ConfigurationWrittenBack) {
    auto stream =
        make(entry(aggField("v", "test.int32", R"J("sum","dc")J"), R"J("topLimit":3,"topSortBy":"dc(v)")J"));
    YajlGen gen;
    stream->emitConfig(gen);
    EXPECT_NE(std::string::npos, generated(gen).find(R"J("streamType":"agg_event")J"));
    EXPECT_NE(std::string::npos, generated(gen).find(R"J("aggType":["sum","dc"])J"));
    EXPECT_NE(std::string::npos,
              generated(gen).find(R"J("eventType":"flow.tcp-event","topLimit":3,"topSortBy":"dc(v)"})J"))
        << generated(gen);
}

}  // namespace aggtest
