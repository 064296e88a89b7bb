// ONC RPC, over UDP or over TCP behind a record mark: a call (RPC version 2, program, version,
// procedure, credentials and verifier of known flavours and bounded size) or a reply. A call to
// program 100003 is NFS, to 100005 MOUNT; any other call, and a reply, is plain RPC.
#include <dpi/ids/protocols.hpp>
#include <dpi/protocol.hpp>

namespace dpi {
namespace {

constexpr uint32_t kNfs = 100003, kMount = 100005;
constexpr uint32_t kMaxAuth = 400;  // the largest opaque_auth body RFC 5531 allows
constexpr uint32_t kMaxFragment = 1u << 24;

bool knownFlavour(uint32_t f) { return f <= 6 || (f >= 390003 && f <= 390006); }

bool skipAuth(Reader& r) {
    uint32_t flavour = r.be32(), length = r.be32();
    if (!r.ok()) return false;
    if (!knownFlavour(flavour) || length > kMaxAuth) {
        r.fail();
        return false;
    }
    return r.skip((length + 3) & ~3u);
}

enum class Kind { none, call, reply };

struct Message {
    ProbeVerdict verdict = ProbeVerdict::no;
    Kind kind = Kind::none;
    uint32_t program = 0;
};

Message read(const Packet& p) {
    Message m;
    Reader r = p.reader();
    auto short_ = [&] {
        m.verdict = r.needed() ? ProbeVerdict::more : ProbeVerdict::no;
        return m;
    };
    if (p.tcp) {
        uint32_t mark = r.be32();
        if (!r.ok()) return short_();
        uint32_t fragment = mark & 0x7fffffff;
        if (fragment < 24 || fragment > kMaxFragment) return m;
    }
    r.be32();  // xid
    uint32_t type = r.be32();
    if (!r.ok()) return short_();
    if (type == 0) {
        uint32_t version = r.be32();
        m.program = r.be32();
        r.be32();
        r.be32();
        if (!r.ok()) return short_();
        if (version != 2) return m;
        if (!skipAuth(r) || !skipAuth(r)) return short_();
        m.kind = Kind::call;
    } else if (type == 1) {
        uint32_t status = r.be32();
        if (!r.ok()) return short_();
        if (status == 0) {  // accepted: verifier, then accept_stat
            if (!skipAuth(r)) return short_();
            uint32_t accept = r.be32();
            if (!r.ok()) return short_();
            if (accept > 5) return m;
        } else if (status == 1) {  // denied: RPC_MISMATCH or AUTH_ERROR
            uint32_t reject = r.be32();
            if (!r.ok()) return short_();
            if (reject > 1) return m;
        } else {
            return m;
        }
        m.kind = Kind::reply;
    } else {
        return m;
    }
    m.verdict = ProbeVerdict::yes;
    return m;
}

ProbeVerdict callTo(const Packet& p, uint32_t program) {
    Message m = read(p);
    if (m.verdict != ProbeVerdict::yes) return m.verdict;
    return m.kind == Kind::call && m.program == program ? ProbeVerdict::yes : ProbeVerdict::no;
}

ProbeVerdict nfsProbe(const Packet& p) { return callTo(p, kNfs); }
ProbeVerdict mountProbe(const Packet& p) { return callTo(p, kMount); }
ProbeVerdict rpcProbe(const Packet& p) { return read(p).verdict; }

}  // namespace

namespace nfs {
ProtocolDef definition() {
    return {.id = ids::kNfs, .name = "nfs", .transports = kTcp | kUdp, .ports = {2049}, .probe = nfsProbe};
}
}  // namespace nfs

namespace mount {
ProtocolDef definition() {
    return {.id = ids::kMount, .name = "mount", .transports = kTcp | kUdp, .probe = mountProbe};
}
}  // namespace mount

namespace rpc {
ProtocolDef definition() {
    return {.id = ids::kRpc, .name = "rpc", .transports = kTcp | kUdp, .ports = {111}, .probe = rpcProbe};
}
}  // namespace rpc

}  // namespace dpi
