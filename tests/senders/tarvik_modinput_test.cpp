// The input-module sender: the document the indexer writes on standard
// input, and the XML event stream on standard output (checked by xmllint).
#include <marrowfin/ComponentConcepts.hpp>
#include <marrowfin/senders/TarvikSenderModularInput.hpp>
#include <marrowfin/streams/AggEventStream.hpp>

#include "streams/support/StreamsFixture.hpp"
#include "support/peers.hpp"
#include "support/sender_fixture.hpp"

#include <expect_throw.hpp>

#include <ferrowind/ConfigManager.hpp>
#include <ferrowind/YajlParser.hpp>

#include <dozi/scheduler.hpp>

#include <gtest/gtest.h>
#include <log4cplus/logger.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <fstream>
#include <sstream>

using ferrowind::TarvikSender;
using ferrowind::TarvikSenderModularInput;
using sender_test::options;

static_assert(ferrowind::capture::components::ModularInputSenderComponent<TarvikSenderModularInput,
                                                                          ferrowind::StreamSender>);
static_assert(ferrowind::capture::components::IndexerSenderComponent<TarvikSender, ferrowind::StreamSender>);

namespace tarvik_modinput_test {

using Params = std::map<std::string, std::string>;

const std::string INPUT_DOC =
    "<input><server_host>idx</server_host><session_key>sk-1</session_key>"
    "<checkpoint_dir>/tmp/ckpt</checkpoint_dir><configuration><stanza name=\"marrowfin://marrowfin\">"
    "<param name=\"index\">main</param></stanza></configuration></input>";

Params baseParams() { return {{"ondrell_app_location", "https://apphost:8089"}, {"host", "h1"}}; }

bool xmllintAccepts(const std::string& text) {
    sender_test::temp_dir dir;
    sender_test::write_file(dir.file("out.xml"), text);
    return sender_test::run_program({"xmllint", "--noout", dir.file("out.xml")}, dir.file("xmllint.out")) ==
           0;
}

struct Captured {
    Captured() : appender(new dozi_test::capture_appender) {
        log4cplus::Logger::getRoot().addAppender(log4cplus::SharedAppenderPtr(appender.get()));
    }
    ~Captured() { log4cplus::Logger::getRoot().removeAppender(log4cplus::SharedAppenderPtr(appender.get())); }
    log4cplus::helpers::SharedObjectPtr<dozi_test::capture_appender> appender;
};

boost::posix_time::ptime at(long long micros) { return streamtest::epochPlus(micros); }

}  // namespace tarvik_modinput_test

using tarvik_modinput_test::Params;

TEST(TarvikModularInput, StandardInputDocument) {
    ferrowind::ConfigManager manager("modinput-test.xml");
    TarvikSenderModularInput sender(0, false);
    sender.setConfigManager(manager);
    Params params = tarvik_modinput_test::baseParams();
    params["index"] = "main";
    params["marrowfin_id"] = "agent-9";
    params["sslVerifyServerCert"] = "yes";
    params["sslCommonNameToCheck"] = "AppHost.Example";
    params["rootCA"] = "/nonexistent/ca.pem";
    sender.parseModularInputConfig(tarvik_modinput_test::INPUT_DOC, params);
    EXPECT_EQ(sender.getKey(), "sk-1");
    EXPECT_EQ(manager.getDataDirectory(), "/tmp/ckpt");
    EXPECT_EQ(sender.getDefaultIndex(), "main");
    EXPECT_EQ(sender.getTarvikHost(), "h1");
    EXPECT_EQ(sender.getHost(), "apphost");
    EXPECT_EQ(sender.getPort(), 8089);
    EXPECT_EQ(sender.getMarrowfinId(), "agent-9");
    EXPECT_TRUE(sender.isVerifyingServerCert());
    EXPECT_EQ(sender.getCaFile(), "");  // missing file: not set
    EXPECT_EQ(sender.getCommonName(), "apphost.example");

    struct Case {
        std::string document;
        Params params;
        std::string error;  // "" when accepted
        bool inputConfigError;
    };
    const std::string item = "<items><item name=\"x\"/></items>";
    const Case cases[] = {
        {item, tarvik_modinput_test::baseParams(), "", false},
        {"<FwConfig><items><item/></items></FwConfig>", tarvik_modinput_test::baseParams(), "", false},
        {"<input><x/></input>", tarvik_modinput_test::baseParams(), "No <configuration> or <item> found",
         true},
        {"<input><configuration><stanza/></configuration></input>", tarvik_modinput_test::baseParams(),
         "No <stanza> found in <configuration>", true},
        {"<input/>", tarvik_modinput_test::baseParams(), "No <input> or <items> found", true},
        {"<items/>", tarvik_modinput_test::baseParams(), "No <input> or <items> found", true},
        // Not XML: the message never repeats the text, which holds the session key.
        {"<input><session_key>secret", tarvik_modinput_test::baseParams(),
         "Unable to parse the configuration read from standard input", true},
        {item, {{"host", "h"}}, "ondrell_app_location may not be empty", false},
        {item,
         {{"ondrell_app_location", "ftp://a:1"}},
         "ondrell_app_location must match format http{s}://host:port",
         false},
        {item,
         {{"ondrell_app_location", "https://a:1"}, {"index", "a b"}},
         "Invalid index (must contain only alphanumeric characters, '-' and '_'): a b",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document);
        TarvikSenderModularInput s(0, false);
        Params p = c.params;
        try {
            s.parseModularInputConfig(c.document, p);
            EXPECT_EQ(c.error, "");
        } catch (const TarvikSender::InputConfigException& e) {
            EXPECT_TRUE(c.inputConfigError);
            EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
        } catch (const std::exception& e) {
            EXPECT_FALSE(c.inputConfigError);
            EXPECT_EQ(e.what(), c.error);
        }
    }

    for (const auto& [text, expected] :
         std::vector<std::pair<std::string, bool>>{{"no", false}, {"", true}, {"1", true}}) {
        SCOPED_TRACE(text);
        Params p = tarvik_modinput_test::baseParams();
        p["sslVerifyServerCert"] = "true";
        sender.parseModularInputConfig(tarvik_modinput_test::INPUT_DOC, p);
        p["sslVerifyServerCert"] = text;
        sender.parseModularInputConfig(tarvik_modinput_test::INPUT_DOC, p);
        EXPECT_EQ(sender.isVerifyingServerCert(), expected);
    }
}

TEST(TarvikModularInput, XmlEventStream) {
    TarvikSenderModularInput sender(0, false);
    Params params = tarvik_modinput_test::baseParams();
    params["host"] = "h<1>";
    sender.parseModularInputConfig(tarvik_modinput_test::INPUT_DOC, params);
    ferrowind::Vocabulary vocabulary;
    options o{{"MaxEventQueueSize", "0"}};
    sender.setConfig(vocabulary, o.first());
    std::ostringstream out;
    sender.setOutputStream(out);
    sender.start();
    const auto time = tarvik_modinput_test::at(1700000000123456LL);
    sender.sendDataStandardOut("stream:web", "stream:http", "main", "{\"a\":\"<a&b>\"}", time, false);
    sender.sendDataStandardOut("src\"", "", "",
                               "x\xff"
                               "y\xe2\x82\xac'\t",
                               boost::posix_time::ptime(), false);
    EXPECT_EQ(sender.sendDataStandardOut("s", "t", "i", "counted", time, true), 7u);
    sender.stop();
    const std::string open = "<event stanza=\"marrowfin://marrowfin\">";
    EXPECT_EQ(open.size(), 38u);
    EXPECT_EQ(
        out.str(),
        "<stream>\n" + open +
            "<time>1700000000.123</time><index>main</index><host>h&lt;1&gt;</host><source>stream:web</source>"
            "<sourcetype>stream:http</sourcetype><data>{&quot;a&quot;:&quot;&lt;a&amp;b&gt;&quot;}</data></"
            "event>" +
            open +
            "<host>h&lt;1&gt;</host><source>src&quot;</source><data>x\xef\xbf\xbdy\xe2\x82\xac&apos;\t</"
            "data></event>"
            "</stream>\n");
    EXPECT_TRUE(tarvik_modinput_test::xmllintAccepts(out.str()));
}

// Each serialised event leaves its stream at once; an aggregated stream keeps
// its buckets for its whole window.
TEST(TarvikModularInput, StreamsHandOverEachEventExceptAggregatedOnes) {
    TarvikSenderModularInput sender(0, false);
    auto raw = streamtest::makeRawStream(
        R"({"id": "r", "streamType": "event", "extras": {"eventType": "flow.tcp-event", "max": 50},)"
        R"( "fields": [{"name": "src", "term": "test.text"}]})");
    auto agg = std::make_shared<ferrowind::AggEventStream>(false);
    const ferrowind::YajlParser parser(
        R"({"id": "a", "streamType": "agg_event", "extras": {"eventType": "flow.tcp-event", "max": 50},)"
        R"( "fields": [{"name": "src", "term": "test.text", "aggType": "key"}]})");
    agg->parseConfig(parser.get(), streamtest::vocabulary());
    ASSERT_EQ(50u, agg->getMax());
    ferrowind::StreamCollection streams{raw, agg};
    sender.updateStreams(streams);
    EXPECT_EQ(1u, raw->getMax());
    EXPECT_EQ(50u, agg->getMax());
}

TEST(TarvikModularInput, FullQueueDropsOnlyTheExcessOrHoldsUpFileInput) {
    for (const bool fileInput : {false, true}) {
        SCOPED_TRACE(fileInput ? "file input" : "live capture");
        tarvik_modinput_test::Captured log;
        TarvikSenderModularInput sender(0, false);
        Params params = tarvik_modinput_test::baseParams();
        sender.parseModularInputConfig(tarvik_modinput_test::INPUT_DOC, params);
        ferrowind::Vocabulary vocabulary;
        options o{{"MaxEventQueueSize", "3"}};
        sender.setConfig(vocabulary, o.first());
        sender.setFileInput(fileInput);
        EXPECT_EQ(sender.getMaxEventQueueSize(), 3u);
        std::ostringstream out;
        sender.setOutputStream(out);
        sender.start();  // no scheduler: the timer writes nothing until stop
        for (int i = 1; i <= 5; ++i)
            sender.sendDataStandardOut("s", "t", "", "event " + std::to_string(i), {}, false);
        sender.stop();
        const std::string text = out.str();
        std::size_t at = 0;
        for (int i = 1; i <= 3; ++i) {
            at = text.find("event " + std::to_string(i), at);
            EXPECT_NE(at, std::string::npos) << i;
        }
        if (fileInput) {
            // the producer wrote the queue out itself, in order
            EXPECT_NE(text.find("event 5", text.find("event 4")), std::string::npos);
            EXPECT_FALSE(log.appender->contains(log4cplus::ERROR_LOG_LEVEL, "Event queue overflow"));
        } else {
            EXPECT_EQ(text.find("event 4"), std::string::npos);
            EXPECT_TRUE(log.appender->contains(log4cplus::ERROR_LOG_LEVEL,
                                               "Event queue overflow; dropping 2 events"));
        }
    }
}

TEST(TarvikModularInput, EventsOf64MiBAtMost) {
    tarvik_modinput_test::Captured log;
    TarvikSenderModularInput sender(0, false);
    const std::string limit(TarvikSenderModularInput::MAX_EVENT_SIZE, 'a');
    EXPECT_EQ(sender.sendDataStandardOut("s", "t", "", limit, {}, true),
              TarvikSenderModularInput::MAX_EVENT_SIZE);
    EXPECT_EQ(sender.sendDataStandardOut("s", "t", "", limit + "b", {}, true), 0u);
    EXPECT_TRUE(log.appender->contains(log4cplus::ERROR_LOG_LEVEL,
                                       "Event size=67108865 exceeds 64MB maximum; discarding"));
}

TEST(TarvikModularInput, TimerWritesBatchesAndStatistics) {
    sender_test::temp_dir dir;
    dozi::single_service_scheduler scheduler;
    scheduler.startup();
    {
        TarvikSenderModularInput sender(0, false);
        sender.setScheduler(scheduler);
        Params params = tarvik_modinput_test::baseParams();
        sender.parseModularInputConfig(tarvik_modinput_test::INPUT_DOC, params);
        std::ofstream file(dir.file("stdout.xml"));
        sender.setOutputStream(file);
        sender.start();
        const auto now = boost::posix_time::microsec_clock::universal_time();
        sender.checkCacheTimeouts(now);  // statistics at once
        sender.sendDataStandardOut("s", "t", "i", "first", tarvik_modinput_test::at(1000), false);
        // Written by the timer, before any stop.
        ASSERT_TRUE(sender_test::wait_until([&] {
            return sender_test::read_file(dir.file("stdout.xml")).find("first") != std::string::npos;
        }));
        const std::string early = sender_test::read_file(dir.file("stdout.xml"));
        EXPECT_NE(early.find("<index>_internal</index><host>h1</host><source>stream</"
                             "source><sourcetype>stream:stats</sourcetype>"
                             "<data>{&quot;timestamp&quot;:"),
                  std::string::npos)
            << early;
        EXPECT_NE(early.find("&quot;agentMode&quot;:0,&quot;eventQueueCeiling&quot;:0}"), std::string::npos)
            << early;
        sender.checkCacheTimeouts(now + boost::posix_time::seconds(30));
        for (int i = 0; i < 100; ++i)
            sender.sendDataStandardOut("s", "t", "i", "late " + std::to_string(i), {}, false);
        sender.stop();
    }
    scheduler.shutdown();
    const std::string text = sender_test::read_file(dir.file("stdout.xml"));
    EXPECT_EQ(text.find("stream:stats", text.find("stream:stats") + 1),
              std::string::npos);  // one statistics event
    EXPECT_NE(text.find("late 99</data></event></stream>\n"), std::string::npos);
    EXPECT_TRUE(tarvik_modinput_test::xmllintAccepts(text));
}
