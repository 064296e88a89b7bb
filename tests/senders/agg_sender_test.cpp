// Aggregated streams from a configuration application's stream list, through
// the sender to the application's stream resource: the timer writes wall-clock
// windows, a flush writes the open event-time window.
#include <marrowfin/CaptureRunMode.hpp>
#include <marrowfin/senders/StreamSender.hpp>
#include <marrowfin/streams/AggEventStream.hpp>

#include "streams/support/StreamsFixture.hpp"
#include "support/config_app.hpp"
#include "support/peers.hpp"

#include <ferrowind/ConfigManager.hpp>

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <chrono>
#include <thread>

namespace aggsender {

using ferrowind::StreamSender;
using sender_test::config_app;

const char* const AGG_STREAMS =
    R"J([{"id":"agg","streamType":"agg_event","extras":{"eventType":"flow.tcp-event","interval":2},)J"
    R"J("fields":[{"name":"h","term":"test.text","aggType":"key"},)J"
    R"J({"name":"n","term":"test.int32","aggType":["sum"]}]}])J";

struct AggSenderTest : ::testing::Test {
    AggSenderTest() : manager("agg-sender-test.xml") { manager.setDataDirectory(dir.path().string()); }

    std::unique_ptr<StreamSender> configured(bool pcap_replay) {
        app.set("/ping", R"J({"dateLastUpdated": "d1", "protocol": 2})J");
        app.set(
            "/streams/vocab",
            R"J(<FwConfig version="8.1.1"><Vocabulary id="agg"><Term id="test.agg-pulled"><Type>string</Type></Term></Vocabulary></FwConfig>)J");
        app.set("/streams", AGG_STREAMS);
        app.set("/streams/agg", "", 202);
        auto s = std::make_unique<StreamSender>(ferrowind::CAPTURE_RUN_MODE_OTHER, false, "127.0.0.1",
                                                app.port, false);
        s->setConfigManager(manager);
        s->updateConfigSource();
        s->setPcapReplay(pcap_replay);
        EXPECT_FALSE(s->ping());
        std::string filter;
        s->updateConfig(vocab, filter);
        return s;
    }

    std::vector<config_app::request> posts(std::size_t n) const {
        for (int i = 0; i < 200; ++i) {
            std::vector<config_app::request> found;
            for (auto& r : app.requests())
                if (r.method == "POST") found.push_back(r);
            if (found.size() >= n) return found;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return {};
    }

    static std::string header(const config_app::request& r, const std::string& name) {
        for (const auto& [n, v] : r.headers)
            if (n == name) return v;
        return "<none>";
    }

    static ferrowind::EventPtr event(const std::string& h, int n, long long end_seconds) {
        return streamtest::EventBuilder()
            .text("test.text", h)
            .value("test.int32", n)
            .value("time.end-time", streamtest::epochPlus(end_seconds * 1000000));
    }

    sender_test::temp_dir dir;
    ferrowind::ConfigManager manager;
    ferrowind::Vocabulary vocab{streamtest::vocabulary()};
    config_app app;
};

TEST_F(AggSenderTest, TheTimerSendsAWallClockWindowAsOneBatch) {
    auto s = configured(false);
    ASSERT_EQ(1u, s->getStreams().size());
    ASSERT_STREQ("agg_event", s->getStreams()[0]->getType());
    s->start();
    for (const auto& [h, n] : {std::pair{"a", 1}, {"b", 2}, {"a", 4}}) s->process(event(h, n, 100));
    EXPECT_EQ(2u, s->getStreams()[0]->getCount());  // buckets

    const auto last_flush = s->getStreams()[0]->getLastFlush();
    s->checkCacheTimeouts(last_flush + boost::posix_time::milliseconds(1900));
    EXPECT_EQ(2u, s->getStreams()[0]->getCount());
    s->checkCacheTimeouts(last_flush + boost::posix_time::seconds(2));
    const auto sent = posts(1);
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("/streams/agg", sent[0].path);
    EXPECT_EQ("2", header(sent[0], "X-Events"));
    EXPECT_NE(std::string::npos, sent[0].body.find(R"J("count":2,"h":"a","sum(n)":5})J")) << sent[0].body;
    EXPECT_NE(std::string::npos, sent[0].body.find(R"J("count":1,"h":"b","sum(n)":2})J")) << sent[0].body;
    s->stop();
}

TEST_F(AggSenderTest, AFlushWritesTheOpenEventTimeWindowStampedWithItsEnd) {
    auto s = configured(true);
    ASSERT_TRUE(
        std::dynamic_pointer_cast<ferrowind::AggEventStream>(s->getStreams().at(0))->followsEventTime());
    s->start();
    s->process(event("a", 1, 100));
    s->process(event("a", 2, 101));
    s->flushStreams();
    const auto sent = posts(1);
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("1", header(sent[0], "X-Events"));
    EXPECT_NE(
        std::string::npos,
        sent[0].body.find(
            R"J({"endtime":"1970-01-01T00:01:42Z","timestamp":"1970-01-01T00:01:42Z","count":2,"h":"a","sum(n)":3})J"))
        << sent[0].body;
    s->stop();
}

}  // namespace aggsender
