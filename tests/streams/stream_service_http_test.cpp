// The "/streams" resource through a real server on loopback, asked with curl.
#include <marrowfin/streams/StreamService.hpp>

#include "support/StreamsFixture.hpp"

#include <ferrowind/EventStream.hpp>
#include <ferrowind/YajlParser.hpp>

#include <yajl/yajl_gen.h>

#include <dozi/http/server.hpp>
#include <dozi/scheduler.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

struct Answer {
    int status = 0;
    std::string text;  // headers and body
};

Answer curl(const std::string& args) {
    Answer a;
    FILE* p = popen(("curl -s -i -w '\\n%{http_code}' " + args).c_str(), "r");
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) a.text.append(buf, n);
    pclose(p);
    const auto nl = a.text.rfind('\n');
    a.status = std::stoi(a.text.substr(nl + 1));
    a.text.erase(nl);
    return a;
}

const std::string KEY(64, 'e');
const std::string AUTH = "-H 'Authorization: Forwarding " + KEY + "' ";

struct StreamServiceHttp : ::testing::Test {
    StreamServiceHttp() : web(sched, 0) {
        service.set_resource("/streams");
        service.updateVocabulary(streamtest::vocabulary());
        service.setForwardingKey(KEY);
        service.addCallbackStream("capture", [this](const std::vector<ferrowind::EventPtr>& events) {
            delivered += events.size();
        });
        web.add_resource("/streams", std::ref(service));
        web.start();
        base = "http://127.0.0.1:" + std::to_string(web.get_port()) + "/streams";
    }
    ~StreamServiceHttp() override {
        web.stop(true);
        sched.shutdown();
    }
    dozi::single_service_scheduler sched;
    dozi::http::server web;
    StreamService service;
    std::string base;
    std::size_t delivered = 0;
};

}  // namespace

TEST_F(StreamServiceHttp, EveryRowOfTheResourceTable) {
    struct Case {
        std::string args;
        int status;
        std::string contains;
    } cases[] = {
        {"'" + base + "'", 200, R"([{"id":"capture","name":"","streamType":"binary")"},
        {"'" + base + "/'", 200, R"("streamType":"binary")"},
        {"-X POST '" + base + "'", 500,
         "Configuration file must be opened before making changes: streams.xml"},
        {"-X PATCH '" + base + "'", 405, "Allow: GET, POST"},
        {"'" + base + "/ping/'", 200, "<Protocol>2</Protocol>"},
        {"-H 'Accept: application/json' '" + base + "/ping'", 200,
         R"({"version":"8.1.1","build":"afdcef4b","protocol":2,"dateLastUpdated":")"},
        {"-X POST '" + base + "/ping'", 405, "Allow: GET"},
        {"'" + base + "/vocab'", 200, "<Vocabulary>"},
        {"-X DELETE '" + base + "/vocab'", 405, "Allow: GET"},
        {"'" + base + "/capture'", 200, R"("extras":{"interval":1,"max":100,"compressed":true)"},
        {"-X DELETE '" + base + "/capture'", 500, "Configuration file must be opened"},
        {"-X PATCH '" + base + "/capture'", 405, "Allow: GET, POST, PUT, DELETE"},
        {"-X PUT '" + base + "/capture/move'", 500, "Configuration file must be opened"},
        {"'" + base + "/capture/move'", 405, "Allow: PUT"},
        {"'" + base + "/capture/protocol'", 404, ""},
        {"-X POST '" + base + "/capture/protocol'", 405, "Allow: GET"},
        {"'" + base + "/capture/other'", 404, ""},
        {"-X PUT '" + base + "/nosuch/move'", 404, ""},  // 404 before the method
        {"-X POST '" + base + "/ping/x'", 404, ""},
        {AUTH + "-X POST --data-binary '' '" + base + "/capture'", 202, "Accepted"},
        {AUTH + "-X POST -H 'X-Events: 2' --data-binary 'zz' '" + base + "/capture'", 400,
         "Event batch could not be decoded: capture"},
        // Only with this installation's forwarding key.
        {"-X POST --data-binary '' '" + base + "/capture'", 403, "forwarding key"},
        {"-X POST -H 'Authorization: Forwarding " + KEY.substr(1) + "f' --data-binary '' '" + base +
             "/capture'",
         403, "forwarding key"},
        {"-X POST -H 'Authorization: Bearer " + KEY + "' --data-binary '' '" + base + "/capture'", 403,
         "forwarding key"},
        {"-X POST -H 'Authorization: Forwarding' --data-binary '' '" + base + "/capture'", 403,
         "forwarding key"},
    };
    for (const auto& c : cases) {
        const Answer a = curl(c.args);
        EXPECT_EQ(a.status, c.status) << c.args << "\n" << a.text;
        EXPECT_NE(a.text.find(c.contains), std::string::npos) << c.args << "\n" << a.text;
    }
    EXPECT_EQ(delivered, 0u);
}

TEST_F(StreamServiceHttp, PostedBatchReachesTheProcessorAndBombsGet413) {
    std::stringbuf buffer;
    ferrowind::EventStream codec;
    codec.updateVocabulary(streamtest::vocabulary());
    codec.init(&buffer);
    codec.write(streamtest::EventBuilder().text("test.text", "a"));
    codec.write(streamtest::EventBuilder().text("test.text", "b"));
    codec.init(nullptr);
    const std::string file = ::testing::TempDir() + "/batch.bin";
    std::ofstream(file, std::ios::binary) << buffer.str();
    const Answer ok =
        curl(AUTH + "-X POST -H 'X-Events: 2' --data-binary @" + file + " '" + base + "/capture'");
    EXPECT_EQ(ok.status, 202) << ok.text;
    EXPECT_EQ(delivered, 2u);

    const std::string bomb = ::testing::TempDir() + "/bomb.gz";
    ASSERT_EQ(std::system(("head -c " + std::to_string(StreamService::MAX_INFLATED_BYTES + 4096) +
                           " /dev/zero | gzip -c > " + bomb)
                              .c_str()),
              0);
    const Answer big =
        curl(AUTH + "-X POST -H 'Content-Encoding: gzip' --data-binary @" + bomb + " '" + base + "/capture'");
    EXPECT_EQ(big.status, 413) << big.text;
    EXPECT_EQ(delivered, 2u);
}

TEST_F(StreamServiceHttp, PacketStreamCopiesAreListedToSaveOnlyPackets) {
    auto packetStream = [](const std::string& id, const std::string& limits) {
        auto stream = std::make_shared<ferrowind::PacketStream>();
        const ferrowind::YajlParser parser(R"({"id": ")" + id + R"(", "isPacketStream": true, )" + limits +
                                           R"(, "extras": {"eventType": "flow.tcp-event", "max": 1}})");
        stream->parseConfig(parser.get(), streamtest::vocabulary());
        return stream;
    };
    const auto p1 = packetStream("p1", R"("latestEnableTime": 1000, "maxPacketsCaptured": 10)");
    service.updatePacketStreams(
        {{"p1", p1}, {"p2", packetStream("p2", R"("absoluteLatestTime": 4000000000)")}});
    service.addPacketStream("none", nullptr);
    Answer a = curl("'" + base + "'");
    EXPECT_EQ(a.status, 200);
    const auto capture = a.text.find(R"({"id":"capture")");
    const auto first = a.text.find(
        R"({"isPacketStream":true,"latestEnableTime":1000,"maxPacketsCaptured":10,"onlySavePcap":true,"id":"p1")");
    const auto second = a.text.find(
        R"({"isPacketStream":true,"absoluteLatestTime":4000000000,"onlySavePcap":true,"id":"p2")");
    EXPECT_NE(capture, std::string::npos) << a.text;
    EXPECT_NE(first, std::string::npos) << a.text;
    EXPECT_NE(second, std::string::npos) << a.text;
    EXPECT_LT(capture, first);
    EXPECT_EQ(a.text.find(R"("id":"none")"), std::string::npos) << a.text;
    // The sender's own stream is not changed by being listed.
    ferrowind::YajlGen gen;
    p1->emitConfig(gen);
    const unsigned char* buf = nullptr;
    std::size_t len = 0;
    yajl_gen_get_buf(gen.get(), &buf, &len);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf), len).find("onlySavePcap"), std::string::npos);

    // A new set replaces the old one whole; an empty one leaves none.
    service.updatePacketStreams(
        {{"p3", packetStream("p3", R"("latestEnableTime": 1000, "maxBytesCaptured": 5)")}});
    EXPECT_EQ(service.getPacketStreamIds(), std::vector<std::string>{"p3"});
    service.updatePacketStreams({});
    a = curl("'" + base + "'");
    EXPECT_EQ(a.text.find("isPacketStream"), std::string::npos) << a.text;
    EXPECT_NE(a.text.find(R"([{"id":"capture")"), std::string::npos) << a.text;
}
