// The Modbus/TCP dissector: a capture of a pymodbus client and server (every public read and
// write, an exception) against tshark, fed whole and a byte at a time; crafted messages for the
// function codes the capture lacks, cut PDUs, framing faults and gaps.
#include "dpi/support/dpi_engine.hpp"
#include "dpi/support/ordered_replay.hpp"
#include "dssl/support/tshark.hpp"

#include <gtest/gtest.h>
#include <dpi/ids/modbus.hpp>
#include <dpi/protocol.hpp>

#include <cstdio>
#include <map>

namespace dpi_modbus_test {

using dpitest::Attr;
using dpitest::Engine;
using dpitest::Fed;
namespace ids = dpi::ids::modbus;

const std::string kCapture = std::string(MF_SOURCE_DIR) + "/tests/dpi/captures/modbus_pymodbus.pcap";

std::string hex(const std::string& bytes) {
    std::string out;
    char two[3];
    for (unsigned char c : bytes) {
        std::snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

unsigned be16(const std::string& v, size_t at) {
    return static_cast<unsigned char>(v[at]) << 8 | static_cast<unsigned char>(v[at + 1]);
}

// One line per message, as tshark names the fields: transaction, unit, function, exception code,
// reference numbers, counts (bits or words), byte count, register values, PDU in hex.
struct Lines {
    std::vector<std::string> lines;
    int ends = 0;
};

void take(Lines& out, const Fed& fed) {
    std::map<std::string, std::string> m;
    auto add = [&](const char* key, const std::string& v) { m[key] += (m[key].empty() ? "" : ",") + v; };
    for (const Attr& a : fed.attrs) {
        const unsigned n = a.value.size() == 1 ? static_cast<unsigned char>(a.value[0]) : a.u32() & 0xffff;
        switch (a.id) {
            case ids::kTransactionId:
                m.clear();
                add("trans", std::to_string(n));
                break;
            case ids::kUnitIdentifier:
                add("unit", std::to_string(n));
                break;
            case ids::kFunctionCode:
                add("func", std::to_string(n));
                break;
            case ids::kExceptionCode:
                add("exc", std::to_string(n));
                break;
            case ids::kStartingAddress:
            case ids::kOutputAddress:
                add("ref", std::to_string(n));
                break;
            case ids::kQuantityOfCoils:
            case ids::kQuantityOfOutputs:
                add("count", std::to_string(n));
                break;
            case ids::kByteCount:
                add("bytes", std::to_string(n));
                break;
            case ids::kReadRegistersValue:
            case ids::kWriteRegistersValue:
                for (size_t i = 0; i + 1 < a.value.size(); i += 2)
                    add("regs", std::to_string(be16(a.value, i)));
                break;
            case ids::kPdu:
                add("pdu", hex(a.value));
                break;
            case QMDPI_ATTR_END_OF_MESSAGE:
                ++out.ends;
                out.lines.push_back(m["trans"] + "|" + m["unit"] + "|" + m["func"] + "|" + m["exc"] + "|" +
                                    m["ref"] + "|" + m["count"] + "|" + m["bytes"] + "|" + m["regs"] + "|" +
                                    m["pdu"]);
                break;
            default:
                break;
        }
    }
}

class ModbusTest : public ::testing::Test {
protected:
    ModbusTest() { e.registerAll("modbus"); }

    // Every conversation of the capture in pieces of at most `cut` bytes (0: as delivered).
    Lines dissect(size_t cut) {
        Lines out;
        for (const auto& c : dpitest::replayInOrder(kCapture)) {
            qmdpi_flow* f = e.flow(true, c.clientPort, c.serverPort);
            for (const auto& piece : c.pieces) {
                const size_t step = cut ? cut : piece.data.size();
                for (size_t at = 0; at < piece.data.size(); at += step)
                    take(out, e.feed(f, piece.fromClient, std::string_view(piece.data).substr(at, step)));
            }
            take(out, e.destroy(f));
        }
        return out;
    }

    Engine e;
};

std::string mbap(unsigned id, const std::string& pdu) {
    std::string m;
    const size_t length = pdu.size() + 1;
    for (unsigned v : {id >> 8, id & 0xff, 0u, 0u, static_cast<unsigned>(length >> 8),
                       static_cast<unsigned>(length & 0xff), 1u})
        m.push_back(static_cast<char>(v));
    return m + pdu;
}

TEST_F(ModbusTest, MessagesAgreeWithTshark) {
    if (!dssltest::tsharkAvailable()) GTEST_SKIP() << "tshark missing";
    std::vector<std::string> expected;
    for (const auto& r : dssltest::tsharkFrames(
             kCapture, "mbtcp",
             {"mbtcp.trans_id", "mbtcp.unit_id", "modbus.func_code", "modbus.exception_code",
              "modbus.reference_num", "modbus.bit_cnt", "modbus.word_cnt", "modbus.byte_cnt",
              "modbus.regval_uint16", "tcp.payload"})) {
        std::string payload;
        for (char c : r[9])
            if (c != ':') payload += c;
        // tshark counts bits or words; the function code of an exception loses its high bit here.
        const std::string func = std::to_string(std::stoul(r[2]) & 0x7f);
        expected.push_back(r[0] + "|" + r[1] + "|" + func + "|" + r[3] + "|" + r[4] + "|" + r[5] + r[6] +
                           "|" + r[7] + "|" + r[8] + "|" + payload.substr(14));
    }
    ASSERT_EQ(20u, expected.size());
    for (size_t cut : {size_t{0}, size_t{1}, size_t{5}}) {
        const Lines seen = dissect(cut);
        EXPECT_EQ(expected, seen.lines) << "in pieces of " << cut;
        EXPECT_EQ(20, seen.ends);
    }
    EXPECT_EQ(0u, dpi::protocolCounters(e.engine, ids::kProtocol).errors);
}

TEST_F(ModbusTest, FieldsOfTheOtherFunctionCodes) {
    using namespace std::string_literals;
    struct Case {
        const char* what;
        std::string request, response;
        std::vector<int> ids;  // of both messages, without the header's and the PDU's
    } cases[] = {
        {"diagnostics",
         "\x08\x00\x00\xa5\x37"s,
         "\x08\x00\x00\xa5\x37"s,
         {ids::kFunctionSubcode, ids::kFunctionSubcode}},
        {"comm event counter", "\x0b"s, "\x0b\xff\xff\x01\x08"s, {ids::kStatus, ids::kEventCount}},
        {"comm event log",
         "\x0c"s,
         "\x0c\x08\x00\x00\x01\x08\x01\x21\x20\x00"s,
         {ids::kByteCount, ids::kStatus, ids::kEventCount, ids::kMessageCount, ids::kEvents}},
        {"mask write",
         "\x16\x00\x04\x00\xf2\x00\x25"s,
         "\x16\x00\x04\x00\xf2\x00\x25"s,
         {ids::kReferenceAddress, ids::kAndMask, ids::kOrMask, ids::kReferenceAddress, ids::kAndMask,
          ids::kOrMask}},
        {"read file record",
         "\x14\x07\x06\x00\x04\x00\x01\x00\x02"s,
         "\x14\x06\x05\x06\x0d\xfe\x00\x20"s,
         {ids::kRequestDataLength, ids::kReferenceType, ids::kFileNumber, ids::kRecordNumber,
          ids::kRecordLength, ids::kRespDataLength, ids::kFileRespLength, ids::kReferenceType,
          ids::kRecordData}},
        {"read fifo",
         "\x18\x04\xde"s,
         "\x18\x00\x06\x00\x02\x01\xb8\x12\x84"s,
         {ids::kFifoPointerAddress, ids::kFifoCount, ids::kReadRegistersValue}},
        {"read/write registers",
         "\x17\x00\x03\x00\x06\x00\x0e\x00\x03\x06\x00\xff\x00\xff\x00\xff"s,
         "\x17\x02\x00\xfe"s,
         {ids::kStartingAddress, ids::kQuantityOfOutputs, ids::kStartingAddress, ids::kQuantityOfOutputs,
          ids::kByteCount, ids::kWriteRegistersValue, ids::kByteCount, ids::kReadRegistersValue}},
        {"exception status", "\x07"s, "\x07\x6d"s, {ids::kOutputData}},
    };
    for (const auto& c : cases) {
        qmdpi_flow* f = e.flow(true, 40000, 502);
        std::vector<int> seen;
        for (const Fed& fed : {e.feed(f, true, mbap(3, c.request)), e.feed(f, false, mbap(3, c.response))})
            for (const Attr& a : fed.attrs)
                if (a.id == ids::kFunctionSubcode || (a.id > ids::kPdu && a.id != QMDPI_ATTR_END_OF_MESSAGE))
                    seen.push_back(a.id);
        e.destroy(f);
        EXPECT_EQ(c.ids, seen) << c.what;
    }
    EXPECT_EQ(0u, dpi::protocolCounters(e.engine, ids::kProtocol).errors);
}

TEST_F(ModbusTest, CutPdusAndForeignFramesAreCountedNotRead) {
    using namespace std::string_literals;
    qmdpi_flow* f = e.flow(true, 40000, 502);
    Lines out;
    take(out, e.feed(f, true, mbap(1, "\x03\x00\x00\x00\x01"s)));
    // A read request whose quantity is missing: the header, the address and the PDU still come.
    take(out, e.feed(f, true, mbap(2, "\x03\x00\x10"s)));
    // Byte counts past the message's end: the values are not reported.
    take(out, e.feed(f, true, mbap(3, "\x10\x00\x01\x00\x02\x04\x00\x07"s)));
    take(out, e.feed(f, false, mbap(1, "\x03\x04\x00\x07"s)));
    ASSERT_EQ(4u, out.lines.size());
    EXPECT_EQ("2|1|3||16||||030010", out.lines[1]);
    EXPECT_EQ("3|1|16||1|2|4||1000010002040007", out.lines[2]);
    EXPECT_EQ("1|1|3||||4||03040007", out.lines[3]);
    EXPECT_EQ(3u, dpi::protocolCounters(e.engine, ids::kProtocol).errors);
    // A frame of another protocol id: the flow is given up.
    Fed bad = e.feed(f, true, "\x00\x05\x00\x07\x00\x06\x01\x03\x00\x00\x00\x01"s);
    EXPECT_TRUE(bad.attrs.empty());
    e.destroy(f);
    EXPECT_EQ(1u, dpi::protocolCounters(e.engine, ids::kProtocol).giveUps);
}

TEST_F(ModbusTest, AGapEndsOnlyItsDirection) {
    using namespace std::string_literals;
    qmdpi_flow* f = e.flow(true, 40000, 502);
    Lines out;
    const std::string request = mbap(1, "\x03\x00\x00\x00\x01"s);
    take(out, e.feed(f, true, request.substr(0, 8)));
    take(out, e.gap(f, true, 100));
    take(out, e.feed(f, true, request));  // after the hole: never read
    take(out, e.feed(f, false, mbap(1, "\x03\x02\x00\x07"s)));
    take(out, e.destroy(f));
    ASSERT_EQ(1u, out.lines.size());
    EXPECT_EQ("1|1|3||||2|7|03020007", out.lines[0]);
    EXPECT_EQ(1u, dpi::protocolCounters(e.engine, ids::kProtocol).errors);  // the request cut by the gap
}

}  // namespace dpi_modbus_test
