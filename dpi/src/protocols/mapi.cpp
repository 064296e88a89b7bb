// MAPI (Exchange RPC): a DCE/RPC connection-oriented bind or alter-context (version 5) whose
// presentation contexts name the Exchange store (EMSMDB) or address book (NSPI) interface.
// Other DCE/RPC interfaces are not MAPI.
#include <dpi/ids/protocols.hpp>
#include <dpi/protocol.hpp>

namespace dpi::mapi {

namespace {

// Interface UUIDs as NDR little-endian puts them on the wire.
constexpr uint8_t kEmsmdb[16] = {0x00, 0xdb, 0xf1, 0xa4, 0x47, 0xca, 0x67, 0x10,
                                 0xb3, 0x1f, 0x00, 0xdd, 0x01, 0x06, 0x62, 0xda};
constexpr uint8_t kNspi[16] = {0x18, 0x5a, 0xcc, 0xf5, 0x64, 0x42, 0x1a, 0x10,
                               0x8c, 0x59, 0x08, 0x00, 0x2b, 0x2f, 0x84, 0x26};
constexpr uint8_t kBind = 11, kBindAck = 12, kBindNak = 13, kAlter = 14, kAlterAnswer = 15;

// `uuid` holds the 16 bytes of the UUID; in big-endian data representation the first three
// fields are swapped.
bool sameUuid(const Reader& uuid, const uint8_t* little, bool bigEndian) {
    static constexpr int kSwap[8] = {3, 2, 1, 0, 5, 4, 7, 6};
    for (size_t i = 0; i < 16; ++i) {
        size_t from = bigEndian && i < 8 ? static_cast<size_t>(kSwap[i]) : i;
        if (uuid.peek(i) != little[from]) return false;
    }
    return true;
}

ProbeVerdict probe(const Packet& p) {
    Reader r = p.reader();
    uint8_t major = r.u8(), minor = r.u8(), type = r.u8();
    r.u8();
    int drep = r.peek();
    r.skip(4);
    if (p.size >= 1 && major != 5) return ProbeVerdict::no;
    if (p.size >= 2 && minor > 1) return ProbeVerdict::no;
    if (!r.ok()) return ProbeVerdict::more;
    if (!p.fromClient)
        return type == kBindAck || type == kBindNak || type == kAlterAnswer ? ProbeVerdict::more
                                                                            : ProbeVerdict::no;
    if (type != kBind && type != kAlter) return ProbeVerdict::no;
    bool bigEndian = !(drep & 0x10);
    r.skip(2 + 2 + 4);  // fragment and auth length, call id
    r.skip(2 + 2 + 4);  // max transmit and receive fragment, association group
    uint8_t contexts = r.u8();
    r.skip(3);
    for (unsigned i = 0; i < contexts && i < 16; ++i) {
        r.skip(2);
        uint8_t transfers = r.u8();
        r.u8();
        Reader uuid = r.window(16);
        bool whole = r.skip(16);
        r.skip(4 + size_t{transfers} * 20);
        if (!whole) return ProbeVerdict::more;
        if (sameUuid(uuid, kEmsmdb, bigEndian) || sameUuid(uuid, kNspi, bigEndian)) return ProbeVerdict::yes;
    }
    return r.ok() || !r.needed() ? ProbeVerdict::no : ProbeVerdict::more;
}

}  // namespace

ProtocolDef definition() { return {.id = ids::kMapi, .name = "mapi", .transports = kTcp, .probe = probe}; }

}  // namespace dpi::mapi
