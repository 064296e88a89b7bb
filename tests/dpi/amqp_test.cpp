// The AMQP dissector: on python3-pika against RabbitMQ (declare and bind, three publishes with
// properties, basic.get, a consumer, acks, deletes) every method's class, method, routing key and
// exchange type equal tshark's, whatever the pieces' sizes, and each method with content ends
// once its bodies are in; crafted frames for response times, bad frames and gaps.
#include "dpi/support/dpi_engine.hpp"
#include "dpi/support/ordered_replay.hpp"
#include "dssl/support/tshark.hpp"

#include <gtest/gtest.h>
#include <dpi/ids/amqp.hpp>
#include <dpi/protocol.hpp>

#include <cstring>
#include <map>
#include <sstream>

namespace dpi_amqp_test {

using dpitest::Attr;
using dpitest::Conversation;
using dpitest::Engine;
using dpitest::Fed;
namespace ids = dpi::ids::amqp;

const std::string kCapture = std::string(MF_SOURCE_DIR) + "/tests/dpi/captures/amqp_pika.pcap";

// AMQP 0-9-1's class and method names by number, as the protocol's published grammar gives them.
const std::map<std::string, std::string> kNames = {
    {"10", "connection"},    {"20", "channel"},    {"40", "exchange"},      {"50", "queue"},
    {"60", "basic"},         {"10.10", "start"},   {"10.11", "start-ok"},   {"10.30", "tune"},
    {"10.31", "tune-ok"},    {"10.40", "open"},    {"10.41", "open-ok"},    {"10.50", "close"},
    {"10.51", "close-ok"},   {"20.10", "open"},    {"20.11", "open-ok"},    {"20.40", "close"},
    {"20.41", "close-ok"},   {"40.10", "declare"}, {"40.11", "declare-ok"}, {"40.20", "delete"},
    {"40.21", "delete-ok"},  {"50.10", "declare"}, {"50.11", "declare-ok"}, {"50.20", "bind"},
    {"50.21", "bind-ok"},    {"50.40", "delete"},  {"50.41", "delete-ok"},  {"60.20", "consume"},
    {"60.21", "consume-ok"}, {"60.30", "cancel"},  {"60.31", "cancel-ok"},  {"60.40", "publish"},
    {"60.60", "deliver"},    {"60.70", "get"},     {"60.71", "get-ok"},     {"60.80", "ack"},
};

std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream in(s);
    for (std::string part; std::getline(in, part, ',');) out.push_back(part);
    return out;
}

class AmqpDissectorTest : public ::testing::Test {
protected:
    void SetUp() override { e.registerAll("amqp"); }

    // Per direction, one "class.method|routing key|exchange type" per method.
    std::map<bool, std::vector<std::string>> dissect(size_t cut, int& contentEnds) {
        std::map<bool, std::vector<std::string>> out;
        for (const Conversation& c : dpitest::replayInOrder(kCapture)) {
            qmdpi_flow* f = e.flow(true, c.clientPort, c.serverPort);
            std::string cur[4];
            auto take = [&](const Fed& fed, bool fromClient) {
                for (const Attr& a : fed.attrs) {
                    if (a.id == ids::kClass) cur[0] = a.value;
                    if (a.id == ids::kMethod) cur[1] = a.value;
                    if (a.id == ids::kRoutingKey) cur[2] = a.value;
                    if (a.id == ids::kExchangeType) cur[3] = a.value;
                    if (a.id == QMDPI_ATTR_END_OF_MESSAGE) {
                        if (cur[1] == "publish" || cur[1] == "deliver" || cur[1] == "get-ok") ++contentEnds;
                        out[fromClient].push_back(cur[0] + "." + cur[1] + "|" + cur[2] + "|" + cur[3]);
                        for (auto& s : cur) s.clear();
                    }
                }
            };
            for (const auto& piece : c.pieces) {
                const size_t step = cut ? cut : piece.data.size();
                for (size_t at = 0; at < piece.data.size(); at += step)
                    take(e.feed(f, piece.fromClient, std::string_view(piece.data).substr(at, step)),
                         piece.fromClient);
            }
            take(e.destroy(f), true);
        }
        return out;
    }

    dpi::ProtocolCounters counters() const { return dpi::protocolCounters(e.engine, ids::kProtocol); }

    Engine e;
};

TEST_F(AmqpDissectorTest, MethodsAgreeWithTshark) {
    if (!dssltest::tsharkAvailable()) GTEST_SKIP() << "tshark missing";
    std::map<bool, std::vector<std::string>> expected;
    for (const auto& row :
         dssltest::tsharkFrames(kCapture, "amqp.method.class",
                                {"tcp.dstport", "amqp.method.class", "amqp.method.method",
                                 "amqp.method.arguments.routing_key", "amqp.method.arguments.type"})) {
        const auto classes = split(row[1]), methods = split(row[2]);
        auto keys = split(row[3]);
        size_t key = 0;
        for (size_t i = 0; i < classes.size(); ++i) {
            const std::string m = classes[i] + "." + methods.at(i);
            const bool routed = m == "50.20" || m == "60.40" || m == "60.60" || m == "60.71";
            expected[row[0] == "5672"].push_back(kNames.at(classes[i]) + "." + kNames.at(m) + "|" +
                                                 (routed ? keys.at(key++) : "") + "|" +
                                                 (m == "40.10" ? row[4] : ""));
        }
    }
    ASSERT_EQ(expected[true].size(), 20u);
    for (size_t cut : {size_t{0}, size_t{1}, size_t{9}}) {
        int contentEnds = 0;
        EXPECT_EQ(expected, dissect(cut, contentEnds)) << "pieces of " << cut;
        EXPECT_EQ(contentEnds, 6);  // three publishes, a get-ok, two delivers
    }
    EXPECT_EQ(counters().errors, 0u);
}

std::string be(uint64_t v, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i) & 0xff));
    return out;
}
std::string frame(int type, int channel, const std::string& payload, char end = '\xce') {
    return be(static_cast<uint64_t>(type), 1) + be(static_cast<uint64_t>(channel), 2) +
           be(payload.size(), 4) + payload + end;
}
std::string method(int cls, int m, const std::string& args = "") {
    return frame(1, 1, be(cls, 2) + be(m, 2) + args);
}
std::string shortstr(const std::string& s) { return be(s.size(), 1) + s; }

TEST_F(AmqpDissectorTest, ResponseTimesContentSplitsAndBadFrames) {
    qmdpi_flow* f = e.flow(true, 40000, 5672);
    e.feed(f, true, std::string("AMQP\0\0\x09\x01", 8), {10, 0});
    Fed ok = e.feed(f, true, method(50, 10, be(0, 2) + shortstr("q") + be(0, 1) + be(0, 4)), {10, 0});
    EXPECT_EQ(ok.ids(), (std::vector<int>{ids::kClass, ids::kMethod, QMDPI_ATTR_END_OF_MESSAGE}));
    Fed answer = e.feed(f, false, method(50, 11, shortstr("q") + be(0, 8)), {12, 250});
    ASSERT_EQ(answer.ids(),
              (std::vector<int>{ids::kClass, ids::kMethod, ids::kResponseTime, QMDPI_ATTR_END_OF_MESSAGE}));
    int64_t tv[2];
    std::memcpy(tv, answer.attrs[2].value.data(), sizeof tv);
    EXPECT_EQ(tv[0], 2);
    EXPECT_EQ(tv[1], 250);

    // A publish whose properties and 5-byte body come in three frames, the body split in two.
    const std::string publish = method(60, 40, be(0, 2) + shortstr("x") + shortstr("rk") + be(0, 1));
    const std::string header =
        frame(2, 1, be(60, 2) + be(0, 2) + be(5, 8) + be(0x0420, 2) + shortstr("c1") + shortstr("t"));
    Fed open = e.feed(f, true, publish + header + frame(3, 1, "hel"));
    EXPECT_EQ(open.ids(), (std::vector<int>{ids::kClass, ids::kMethod, ids::kRoutingKey, ids::kCorrelationId,
                                            ids::kType}));
    EXPECT_EQ(open.attrs[3].value, "c1");
    EXPECT_EQ(e.feed(f, true, frame(3, 1, "lo")).ids(), std::vector<int>{QMDPI_ATTR_END_OF_MESSAGE});

    // An unknown method is counted; a frame without its end octet ends the direction.
    EXPECT_TRUE(e.feed(f, true, method(60, 99)).ids().empty());
    EXPECT_TRUE(e.feed(f, true,
                       frame(1, 1, be(60, 2) + be(80, 2) + be(1, 8) + be(0, 1), 'x') +
                           method(60, 80, be(1, 8) + be(0, 1)))
                    .ids()
                    .empty());
    EXPECT_EQ(counters().errors, 2u);
    // The server's direction goes on until a gap ends it too: the flow is given up.
    EXPECT_EQ(e.feed(f, false, method(20, 41)).ids().size(), 3u);
    e.gap(f, false, 10);
    EXPECT_EQ(counters().giveUps, 1u);
    e.destroy(f);
}

}  // namespace dpi_amqp_test
