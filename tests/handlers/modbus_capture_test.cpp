// Modbus end to end: a pymodbus client and server (tests/dpi/make_protocol_captures.sh) through
// the session library, the layer-3 proxy, the IP plugin and the DPI plugin give one
// "modbus.event" per transaction whose terms equal what tshark decodes.
#include "qosmos/support/l3_support.hpp"

#include <qosmos/QosmosProtocol.hpp>

#include <gtest/gtest.h>

#include <map>

namespace modbus_capture_test {

using namespace l3test;

const std::string kCapture = sourceFile("tests/dpi/captures/modbus_pymodbus.pcap");

std::string joined(const std::vector<unsigned>& values) {
    std::string out;
    for (unsigned v : values) out += (out.empty() ? "" : ",") + std::to_string(v);
    return out;
}

std::string bare(const std::string& hex) {
    std::string out;
    for (char c : hex)
        if (c != ':') out += c;
    return out;
}

TEST(ModbusCaptureTest, OneEventPerTransactionWithTsharksFields) {
    if (!haveTshark()) GTEST_SKIP() << "tshark is not installed";
    auto proxy = makeProxy({"modbus.event"});
    proxy->setProcessorCount(2);
    const auto events = ofType(replay(kCapture, proxy).events, "modbus.event");
    // Per TCP stream and transaction id: the request's fields, then the response's.
    const auto frames = tsharkFields(kCapture, "mbtcp",
                                     {"tcp.stream", "tcp.srcport", "mbtcp.trans_id", "modbus.func_code",
                                      "modbus.reference_num", "modbus.bit_cnt", "modbus.word_cnt",
                                      "modbus.regval_uint16", "modbus.exception_code", "tcp.payload"});
    ASSERT_EQ(20u, frames.size());
    struct Expected {
        std::string functions, addresses, quantities, registers, exceptions;
        std::vector<std::string> pdus;
    };
    std::map<std::string, Expected> expected;
    auto add = [](std::string& to, const std::string& v) {
        if (!v.empty()) to += (to.empty() ? "" : ",") + v;
    };
    for (const auto& f : frames) {
        Expected& x = expected[f[0] + "/" + f[2]];
        add(x.functions, std::to_string(std::stoul(f[3]) & 0x7f));
        add(x.addresses, f[4]);
        add(x.quantities, f[5] + f[6]);
        add(x.registers, f[7]);
        add(x.exceptions, f[8]);
        x.pdus.push_back(bare(f[9]).substr(14));
    }
    ASSERT_EQ(10u, expected.size());
    ASSERT_EQ(expected.size(), events.size());
    std::map<std::string, Expected> seen;
    std::map<unsigned, int> streams;  // client port -> tcp.stream, in the order the flows came
    for (const auto& f : frames)
        if (f[1] != "502") streams.emplace(static_cast<unsigned>(std::stoul(f[1])), std::stoi(f[0]));
    for (const auto& e : events) {
        const unsigned port = u32s(*e, "flow.c-port").at(0);
        ASSERT_TRUE(streams.count(port));
        const auto ids = u32s(*e, "modbus.transaction-id");
        ASSERT_EQ(1u, ids.size());  // the response's index is not added again
        Expected& x = seen[std::to_string(streams[port]) + "/" + std::to_string(ids[0])];
        x.functions = joined(u32s(*e, "modbus.function-code"));
        x.addresses = joined(u32s(*e, "modbus.starting-address")) + joined(u32s(*e, "modbus.output-address"));
        x.quantities =
            joined(u32s(*e, "modbus.quantity-of-coils")) + joined(u32s(*e, "modbus.quantity-of-outputs"));
        x.exceptions = joined(u32s(*e, "modbus.exception-code"));
        x.pdus = texts(*e, "modbus.pdu");
        std::vector<unsigned> registers;
        for (const char* t : {"modbus.write-registers-value", "modbus.read-registers-value"})
            for (const auto& raw : texts(*e, t))  // big-endian registers as sent
                for (size_t i = 0; i + 2 <= raw.size(); i += 2)
                    registers.push_back(static_cast<unsigned char>(raw[i]) << 8 |
                                        static_cast<unsigned char>(raw[i + 1]));
        x.registers = joined(registers);
        EXPECT_EQ(2u, texts(*e, "modbus.pdu").size());
    }
    for (const auto& [key, x] : expected) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(seen.count(key));
        const Expected& y = seen[key];
        EXPECT_EQ(x.functions, y.functions);
        EXPECT_EQ(x.addresses, y.addresses);
        EXPECT_EQ(x.quantities, y.quantities);
        EXPECT_EQ(x.registers, y.registers);
        EXPECT_EQ(x.exceptions, y.exceptions);
        EXPECT_EQ(x.pdus, y.pdus);
    }
}

}  // namespace modbus_capture_test
