// Modbus/TCP: messages framed by the MBAP header (transaction id, protocol id 0, length, unit id),
// several per segment or split over segments. Requests come from the client, responses (and
// exception responses, the function code's high bit set) from the server; the transaction id
// pairs them. Fields per function code, in the order <dpi/ids/modbus.hpp> gives.
#include <dpi/ids/modbus.hpp>
#include <dpi/protocol.hpp>
#include <dpi/reader.hpp>
#include <dpi/stream.hpp>

#include <new>

namespace dpi::modbus {

using namespace ids::modbus;

namespace {

constexpr size_t kMbap = 6;                    // before the length's bytes: id, protocol, length
constexpr uint32_t kMaxMessage = kMbap + 255;  // the length is at most unit id + a 253-byte PDU + 1
constexpr unsigned kMaxSubRecords = 64;        // file record groups read per message

bool knownFunction(uint8_t f) {
    return (f >= 1 && f <= 8) || f == 11 || f == 12 || (f >= 15 && f <= 17) || (f >= 20 && f <= 24) ||
           f == 43;
}

// A length outside 2..254 or another protocol id is no Modbus: the flow is given up.
size_t messageSize(Reader& header) {
    header.be16();
    uint16_t protocol = header.be16(), length = header.be16();
    return protocol != 0 || length < 2 || length > 254 ? 0 : kMbap + length;
}
constexpr Framing kFraming{kMbap, messageSize};

struct ModbusState {
    LengthPrefixed stream[2] = {{kFraming, kMaxMessage}, {kFraming, kMaxMessage}};  // client, server
};

void init(void* state) { new (state) ModbusState; }

void release(void* state) { static_cast<ModbusState*>(state)->~ModbusState(); }

void u8(AttrSink& sink, int attribute, uint8_t v) { sink.add(attribute, &v, 1); }

// Reports `n` bytes as the attribute; false when they are not all there.
bool bytes(Reader& r, AttrSink& sink, int attribute, size_t n) {
    const uint8_t* p = r.take(n);
    if (!p) return false;
    sink.bytes(attribute, p, n);
    return true;
}

bool field16(Reader& r, AttrSink& sink, int attribute) {
    uint16_t v = r.be16();
    if (!r.ok()) return false;
    sink.u16(attribute, v);
    return true;
}

bool field8(Reader& r, AttrSink& sink, int attribute) {
    uint8_t v = r.u8();
    if (!r.ok()) return false;
    u8(sink, attribute, v);
    return true;
}

// A byte count, then that many bytes of `attribute`.
bool counted(Reader& r, AttrSink& sink, int attribute) {
    uint8_t n = r.u8();
    if (!r.ok()) return false;
    u8(sink, kByteCount, n);
    return bytes(r, sink, attribute, n);
}

// File record groups of reads (20) and writes (21): a reference type, file number, record number
// and record length, then (writes only) the record's registers.
bool fileRecords(Reader r, AttrSink& sink, bool withData) {
    for (unsigned i = 0; r.remaining() && i < kMaxSubRecords; ++i) {
        if (!field8(r, sink, kReferenceType) || !field16(r, sink, kFileNumber) ||
            !field16(r, sink, kRecordNumber))
            return false;
        uint16_t length = r.be16();
        if (!r.ok()) return false;
        sink.u16(kRecordLength, length);
        if (withData && !bytes(r, sink, kRecordData, size_t{length} * 2)) return false;
    }
    return true;
}

// The fields of a request's PDU after its function code; false when the PDU is cut short.
bool request(uint8_t function, Reader& r, AttrSink& sink) {
    switch (function) {
        case 1:
        case 2:
            return field16(r, sink, kStartingAddress) && field16(r, sink, kQuantityOfCoils);
        case 3:
        case 4:
            return field16(r, sink, kStartingAddress) && field16(r, sink, kQuantityOfOutputs);
        case 5:
        case 6:
            return field16(r, sink, kOutputAddress) && field16(r, sink, kOutputValue);
        case 8:
            return field16(r, sink, kFunctionSubcode);
        case 15:
            return field16(r, sink, kStartingAddress) && field16(r, sink, kQuantityOfOutputs) &&
                   counted(r, sink, kOutputsValue);
        case 16:
            return field16(r, sink, kStartingAddress) && field16(r, sink, kQuantityOfOutputs) &&
                   counted(r, sink, kWriteRegistersValue);
        case 20:
        case 21: {
            uint8_t n = r.u8();
            if (!r.ok()) return false;
            u8(sink, kRequestDataLength, n);
            Reader groups = r.window(n);
            return r.skip(n) && fileRecords(groups, sink, function == 21);
        }
        case 22:
            return field16(r, sink, kReferenceAddress) && field16(r, sink, kAndMask) &&
                   field16(r, sink, kOrMask);
        case 23:
            // Read start and quantity, then write start, quantity and registers.
            return field16(r, sink, kStartingAddress) && field16(r, sink, kQuantityOfOutputs) &&
                   field16(r, sink, kStartingAddress) && field16(r, sink, kQuantityOfOutputs) &&
                   counted(r, sink, kWriteRegistersValue);
        case 24:
            return field16(r, sink, kFifoPointerAddress);
        case 43:
            return field8(r, sink, kMeiType);
        default:  // 7, 11, 12, 17: no fields
            return true;
    }
}

bool response(uint8_t function, Reader& r, AttrSink& sink) {
    switch (function) {
        case 1:
        case 2:
            return counted(r, sink, kCoilStatus);
        case 3:
        case 4:
        case 23:
            return counted(r, sink, kReadRegistersValue);
        case 5:
        case 6:
            return field16(r, sink, kOutputAddress) && field16(r, sink, kOutputValue);
        case 7:
            return bytes(r, sink, kOutputData, 1);
        case 8:
            return field16(r, sink, kFunctionSubcode);
        case 11:
            return field16(r, sink, kStatus) && field16(r, sink, kEventCount);
        case 12: {
            uint8_t n = r.u8();
            if (!r.ok() || n < 6) return false;
            u8(sink, kByteCount, n);
            return field16(r, sink, kStatus) && field16(r, sink, kEventCount) &&
                   field16(r, sink, kMessageCount) && bytes(r, sink, kEvents, n - 6u);
        }
        case 15:
        case 16:
            return field16(r, sink, kStartingAddress) && field16(r, sink, kQuantityOfOutputs);
        case 20: {
            uint8_t n = r.u8();
            if (!r.ok()) return false;
            u8(sink, kRespDataLength, n);
            Reader groups = r.window(n);
            if (!r.skip(n)) return false;
            // Each group: its length (the reference type byte included), the type, the data.
            for (unsigned i = 0; groups.remaining() && i < kMaxSubRecords; ++i) {
                uint8_t length = groups.u8();
                if (!groups.ok() || length < 1) return false;
                u8(sink, kFileRespLength, length);
                if (!field8(groups, sink, kReferenceType) || !bytes(groups, sink, kRecordData, length - 1u))
                    return false;
            }
            return true;
        }
        case 21: {
            uint8_t n = r.u8();
            if (!r.ok()) return false;
            u8(sink, kRespDataLength, n);
            Reader groups = r.window(n);
            return r.skip(n) && fileRecords(groups, sink, true);
        }
        case 22:
            return field16(r, sink, kReferenceAddress) && field16(r, sink, kAndMask) &&
                   field16(r, sink, kOrMask);
        case 24: {
            r.be16();  // byte count of the queue
            uint16_t count = r.be16();
            if (!r.ok()) return false;
            sink.u16(kFifoCount, count);
            return bytes(r, sink, kReadRegistersValue, size_t{count} * 2);
        }
        case 43:
            return field8(r, sink, kMeiType);
        default:  // 17: the server id's layout is the device's own
            return true;
    }
}

// One whole message, MBAP header included. A PDU cut short is counted; what was reported before
// the fault stays and the end mark still closes the message.
void dissectMessage(const uint8_t* msg, size_t size, bool fromClient, AttrSink& sink) {
    Reader r(msg, size);
    uint16_t id = r.be16(), protocol = r.be16(), length = r.be16();
    uint8_t unit = r.u8();
    sink.u16(kTransactionId, id);
    sink.u16(kProtocolId, protocol);
    sink.u16(kLength, length);
    u8(sink, kUnitIdentifier, unit);
    Reader pdu = r.window(r.remaining());
    uint8_t function = r.u8();
    u8(sink, kFunctionCode, function & 0x7f);
    bool ok = true;
    if (function & 0x80) {
        ok = !fromClient && field8(r, sink, kExceptionCode);
    } else if (knownFunction(function)) {
        ok = fromClient ? request(function, r, sink) : response(function, r, sink);
    }
    if (!ok) sink.malformed();
    if (sink.wants(kPdu)) sink.bytes(kPdu, pdu.data(), pdu.size());
    sink.end();
}

ProbeVerdict probe(const Packet& p) {
    Reader r = p.reader();
    int protocolHigh = r.peek(2);
    r.be16();
    uint16_t protocol = r.be16(), length = r.be16();
    r.u8();
    uint8_t function = r.u8();
    if (protocolHigh > 0) return ProbeVerdict::no;
    if (p.size >= 4 && protocol != 0) return ProbeVerdict::no;
    if (p.size >= 6 && (length < 2 || length > 254)) return ProbeVerdict::no;
    if (!r.ok()) return ProbeVerdict::more;
    bool exception = function & 0x80;
    if (!knownFunction(function & 0x7f) || (exception && p.fromClient)) return ProbeVerdict::no;
    if (exception) return length == 3 ? ProbeVerdict::yes : ProbeVerdict::no;
    if (p.fromClient && function <= 6) return length == 6 ? ProbeVerdict::yes : ProbeVerdict::no;
    return ProbeVerdict::yes;
}

DissectStatus dissect(void* state, const Packet& p, AttrSink& sink) {
    auto& s = *static_cast<ModbusState*>(state);
    FeedStatus fed = s.stream[p.fromClient ? 0 : 1].feed(
        p.data, p.size, sink, [&](const uint8_t* m, size_t n) { dissectMessage(m, n, p.fromClient, sink); });
    return fed == FeedStatus::bad ? DissectStatus::giveUp : DissectStatus::more;
}

// The MBAP header has no mark to find the next message by after a hole: that direction is no
// longer read, and the flow is given up once neither is.
DissectStatus gap(void* state, bool fromClient, size_t, AttrSink& sink) {
    auto& s = *static_cast<ModbusState*>(state);
    s.stream[fromClient ? 0 : 1].gap(sink);
    return s.stream[0].lost() && s.stream[1].lost() ? DissectStatus::giveUp : DissectStatus::more;
}

// A message the flow's end cut short is counted.
void finish(void* state, AttrSink& sink) {
    for (const auto& direction : static_cast<ModbusState*>(state)->stream)
        if (direction.pending()) sink.malformed();
}

}  // namespace

ProtocolDef definition() {
    return {.id = kProtocol,
            .name = "modbus",
            .transports = kTcp,
            .ports = {502},
            .probe = probe,
            .stateSize = sizeof(ModbusState),
            .init = init,
            .dissect = dissect,
            .release = release,
            .gap = gap,
            .finish = finish};
}

}  // namespace dpi::modbus
