// ONC RPC (RFC 5531), over UDP or over TCP behind a record mark: a call (RPC version 2, program,
// version, procedure, credentials and verifier of known flavours and bounded size) or a reply. A
// call to program 100003 is NFS, to 100005 MOUNT; any other call, and a reply, is plain RPC. The
// dissector pairs each reply with its call by XID to know the procedure whose results it reads.
#include <dpi/ids/mount.hpp>
#include <dpi/ids/nfs.hpp>
#include <dpi/ids/protocols.hpp>
#include <dpi/ids/rpc.hpp>
#include <dpi/protocol.hpp>
#include <dpi/stream.hpp>

#include <cstring>
#include <iterator>
#include <new>

namespace dpi {
namespace {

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

ProbeVerdict nfsProbe(const Packet& p) { return callTo(p, ids::rpc::kNfsProgram); }
ProbeVerdict mountProbe(const Packet& p) { return callTo(p, ids::rpc::kMountProgram); }
ProbeVerdict rpcProbe(const Packet& p) { return read(p).verdict; }

// ---- Dissector: one shared by the flows classified as RPC, MOUNT or NFS; every attribute names
// its protocol, so the RPC ones lead each message whatever the flow was classified as.

constexpr size_t kMaxRecord = 256 * 1024;  // largest record held whole (a 50 KB read fits)
constexpr size_t kPendingCalls = 64;       // calls waiting for their reply, per flow
constexpr uint32_t kMaxExports = 4096;     // entries of an EXPORT reply, groups included
constexpr uint32_t kMaxPath = 1024;        // MNTPATHLEN
constexpr uint32_t kMaxHandle = 128;       // NFSv3 and MOUNT v3 allow 64; NFSv4 128

size_t recordMarkSize(Reader& header) { return 4 + (header.be32() & 0x7fffffff); }
constexpr Framing kRecordMarking{4, recordMarkSize};

struct Pending {
    uint32_t xid = 0, program = 0, version = 0, procedure = 0;
    bool used = false;
};

struct Direction {
    LengthPrefixed fragments{kRecordMarking, kMaxRecord};
    StreamBuffer record{kMaxRecord};  // the fragments of a record not yet ended
    bool dropping = false;            // a record outgrew the bound: skip to its last fragment
};

struct RpcState {
    Direction dir[2];  // client, server
    Pending pending[kPendingCalls];
    size_t next = 0;
};

void init(void* state) { new (state) RpcState; }
void release(void* state) { static_cast<RpcState*>(state)->~RpcState(); }

struct Bytes {
    const uint8_t* data = nullptr;
    uint32_t size = 0;
};

// XDR variable-length opaque or string, padded to four bytes.
Bytes opaque(Reader& r, uint32_t max) {
    uint32_t n = r.be32();
    if (!r.ok()) return {};
    if (n > max) {
        r.fail();
        return {};
    }
    const uint8_t* p = r.take(n);
    if (!p || !r.skip((4 - (n & 3)) & 3)) return {};
    return {p, n};
}

uint64_t be64(Reader& r) {
    uint64_t hi = r.be32();
    return hi << 32 | r.be32();
}

// Reports attributes of one child protocol, only when someone registered them.
struct Out {
    AttrSink& sink;
    int protocol;
    void text(int attr, const char* t) const {
        if (sink.wantsFor(protocol, attr))
            sink.addFor(protocol, attr, t, static_cast<uint32_t>(std::strlen(t)));
    }
    void bytes(int attr, Bytes b) const {
        if (b.data && sink.wantsFor(protocol, attr)) sink.addFor(protocol, attr, b.data, b.size);
    }
    void u32(int attr, uint32_t v) const {
        if (sink.wantsFor(protocol, attr)) sink.addFor(protocol, attr, &v, sizeof v);
    }
    void u64(int attr, uint64_t v) const {
        if (sink.wantsFor(protocol, attr)) sink.addFor(protocol, attr, &v, sizeof v);
    }
};

const char* nameOf(const char* const* names, size_t count, uint32_t i) {
    return i < count ? names[i] : "UNKNOWN";
}

// ---- MOUNT (RFC 1813 appendix I; v1 and v2 hand out a fixed 32-byte handle).

constexpr const char* kMountProcedures[] = {"NULL", "MNT", "DUMP", "UMNT", "UMNTALL", "EXPORT"};

const char* mountStatus(uint32_t s) {
    switch (s) {
        case 0:
            return "MNT3_OK";
        case 1:
            return "MNT3ERR_PERM";
        case 2:
            return "MNT3ERR_NOENT";
        case 5:
            return "MNT3ERR_IO";
        case 13:
            return "MNT3ERR_ACCES";
        case 20:
            return "MNT3ERR_NOTDIR";
        case 22:
            return "MNT3ERR_INVAL";
        case 63:
            return "MNT3ERR_NAMETOOLONG";
        case 10004:
            return "MNT3ERR_NOTSUPP";
        case 10006:
            return "MNT3ERR_SERVERFAULT";
        default:
            return "MNT3ERR_UNKNOWN";
    }
}

void mountCall(Reader& r, const Pending& c, const Out& out) {
    out.text(ids::mount::kEvent1, nameOf(kMountProcedures, std::size(kMountProcedures), c.procedure));
    if (c.procedure == 1 || c.procedure == 3) out.bytes(ids::mount::kPath, opaque(r, kMaxPath));
}

void mountReply(Reader& r, const Pending& c, const Out& out) {
    out.text(ids::mount::kEvent1, nameOf(kMountProcedures, std::size(kMountProcedures), c.procedure));
    if (c.procedure == 1) {
        uint32_t status = r.be32();
        if (!r.ok()) return;
        out.text(ids::mount::kEvent5, mountStatus(status));
        if (status != 0) return;
        if (c.version >= 3) {
            out.bytes(ids::mount::kFilehandle, opaque(r, kMaxHandle));
        } else if (const uint8_t* fh = r.take(32)) {
            out.bytes(ids::mount::kFilehandle, {fh, 32});
        }
    } else if (c.procedure == 5) {
        // exports: a list of directories, each with a list of groups
        uint32_t budget = kMaxExports;
        while (r.ok() && budget-- && r.be32() == 1) {
            out.bytes(ids::mount::kPath, opaque(r, kMaxPath));
            while (r.ok() && budget && r.be32() == 1) {
                --budget;
                opaque(r, kMaxPath);
            }
        }
    }
}

// ---- NFS (RFC 1813 for version 3; versions 2 and 4 are named by their procedure only).

constexpr const char* kNfs3Procedures[] = {
    "NULL",    "GETATTR",     "SETATTR", "LOOKUP", "ACCESS",   "READLINK", "READ",   "WRITE",
    "CREATE",  "MKDIR",       "SYMLINK", "MKNOD",  "REMOVE",   "RMDIR",    "RENAME", "LINK",
    "READDIR", "READDIRPLUS", "FSSTAT",  "FSINFO", "PATHCONF", "COMMIT"};
constexpr const char* kNfs2Procedures[] = {"NULL", "GETATTR",    "SETATTR", "ROOT",   "LOOKUP",  "READLINK",
                                           "READ", "WRITECACHE", "WRITE",   "CREATE", "REMOVE",  "RENAME",
                                           "LINK", "SYMLINK",    "MKDIR",   "RMDIR",  "READDIR", "STATFS"};
constexpr const char* kNfs4Procedures[] = {"NULL", "COMPOUND"};
constexpr const char* kFileTypes[] = {"UNKNOWN", "NF3REG", "NF3DIR",  "NF3BLK",
                                      "NF3CHR",  "NF3LNK", "NF3SOCK", "NF3FIFO"};

const char* nfsCommand(const Pending& c) {
    switch (c.version) {
        case 2:
            return nameOf(kNfs2Procedures, std::size(kNfs2Procedures), c.procedure);
        case 3:
            return nameOf(kNfs3Procedures, std::size(kNfs3Procedures), c.procedure);
        case 4:
            return nameOf(kNfs4Procedures, std::size(kNfs4Procedures), c.procedure);
        default:
            return "UNKNOWN";
    }
}

const char* nfs3Status(uint32_t s) {
    switch (s) {
        case 0:
            return "NFS3_OK";
        case 1:
            return "NFS3ERR_PERM";
        case 2:
            return "NFS3ERR_NOENT";
        case 5:
            return "NFS3ERR_IO";
        case 6:
            return "NFS3ERR_NXIO";
        case 13:
            return "NFS3ERR_ACCES";
        case 17:
            return "NFS3ERR_EXIST";
        case 18:
            return "NFS3ERR_XDEV";
        case 19:
            return "NFS3ERR_NODEV";
        case 20:
            return "NFS3ERR_NOTDIR";
        case 21:
            return "NFS3ERR_ISDIR";
        case 22:
            return "NFS3ERR_INVAL";
        case 27:
            return "NFS3ERR_FBIG";
        case 28:
            return "NFS3ERR_NOSPC";
        case 30:
            return "NFS3ERR_ROFS";
        case 31:
            return "NFS3ERR_MLINK";
        case 63:
            return "NFS3ERR_NAMETOOLONG";
        case 66:
            return "NFS3ERR_NOTEMPTY";
        case 69:
            return "NFS3ERR_DQUOT";
        case 70:
            return "NFS3ERR_STALE";
        case 71:
            return "NFS3ERR_REMOTE";
        case 10001:
            return "NFS3ERR_BADHANDLE";
        case 10002:
            return "NFS3ERR_NOT_SYNC";
        case 10003:
            return "NFS3ERR_BAD_COOKIE";
        case 10004:
            return "NFS3ERR_NOTSUPP";
        case 10005:
            return "NFS3ERR_TOOSMALL";
        case 10006:
            return "NFS3ERR_SERVERFAULT";
        case 10007:
            return "NFS3ERR_BADTYPE";
        case 10008:
            return "NFS3ERR_JUKEBOX";
        default:
            return "NFS3ERR_UNKNOWN";
    }
}

void fileHandle(Reader& r, const Out& out) { out.bytes(ids::nfs::kFileHandle, opaque(r, kMaxHandle)); }

void dirOpArgs(Reader& r, const Out& out) {
    fileHandle(r, out);
    out.bytes(ids::nfs::kFilename, opaque(r, kMaxPath));
}

// sattr3: each member behind its own switch.
void skipSattr(Reader& r) {
    for (int i = 0; i < 3; ++i)  // mode, uid, gid
        if (r.be32()) r.skip(4);
    if (r.be32()) r.skip(8);     // size
    for (int i = 0; i < 2; ++i)  // atime, mtime: SET_TO_CLIENT_TIME carries the time
        if (r.be32() == 2) r.skip(8);
}

void fattr3(Reader& r, const Out& out) {
    uint32_t type = r.be32(), mode = r.be32();
    r.skip(4);  // nlink
    uint32_t uid = r.be32(), gid = r.be32();
    uint64_t size = be64(r);
    if (!r.skip(8 + 8 + 8 + 8 + 24)) return;  // used, rdev, fsid, fileid, times
    out.text(ids::nfs::kType, nameOf(kFileTypes, std::size(kFileTypes), type));
    out.u32(ids::nfs::kMode, mode);
    out.u32(ids::nfs::kUid, uid);
    out.u32(ids::nfs::kGid, gid);
    out.u64(ids::nfs::kFilesize, size);
}

void postOpAttr(Reader& r, const Out& out) {
    if (r.be32()) fattr3(r, out);
}

void skipWcc(Reader& r, const Out& out) {
    if (r.be32()) r.skip(24);  // pre_op_attr
    postOpAttr(r, out);
}

void nfs3Call(Reader& r, uint32_t procedure, const Out& out) {
    switch (procedure) {
        case 1:
        case 2:
        case 4:
        case 5:
        case 16:
        case 17:
        case 18:
        case 19:
        case 20:
            fileHandle(r, out);
            break;
        case 6:   // READ
        case 21:  // COMMIT
            fileHandle(r, out);
            if (r.has(8)) out.u64(ids::nfs::kOffset, be64(r));
            break;
        case 7: {  // WRITE: offset, count, stable, data
            fileHandle(r, out);
            uint64_t offset = be64(r);
            r.skip(8);
            if (!r.ok()) break;
            out.u64(ids::nfs::kOffset, offset);
            out.bytes(ids::nfs::kContent, opaque(r, kMaxRecord));
            break;
        }
        case 3:
        case 8:
        case 9:
        case 11:
        case 12:
        case 13:
            dirOpArgs(r, out);
            break;
        case 10:  // SYMLINK: where, attributes, target
            dirOpArgs(r, out);
            skipSattr(r);
            out.bytes(ids::nfs::kSymlink, opaque(r, kMaxPath));
            break;
        case 14:  // RENAME: from, to
            dirOpArgs(r, out);
            dirOpArgs(r, out);
            break;
        case 15:  // LINK: the file, then where the new name goes
            fileHandle(r, out);
            dirOpArgs(r, out);
            break;
        default:
            break;
    }
}

void nfs3Reply(Reader& r, uint32_t procedure, const Out& out) {
    switch (procedure) {
        case 1:
            fattr3(r, out);
            break;
        case 3:  // LOOKUP: the object's handle, its attributes
            fileHandle(r, out);
            postOpAttr(r, out);
            break;
        case 4:
            postOpAttr(r, out);
            break;
        case 5:  // READLINK
            postOpAttr(r, out);
            out.bytes(ids::nfs::kSymlink, opaque(r, kMaxPath));
            break;
        case 6:  // READ: attributes, count, eof, data
            postOpAttr(r, out);
            r.skip(8);
            out.bytes(ids::nfs::kContent, opaque(r, kMaxRecord));
            break;
        case 2:
        case 7:
            skipWcc(r, out);
            break;
        case 8:
        case 9:
        case 10:
        case 11:  // the new object's handle when given, its attributes
            if (r.be32()) fileHandle(r, out);
            postOpAttr(r, out);
            break;
        default:
            break;
    }
}

void nfsCall(Reader& r, const Pending& c, const Out& out) {
    out.text(ids::nfs::kCommand, nfsCommand(c));
    out.u32(ids::nfs::kVersion, c.version);
    if (c.version == 3) nfs3Call(r, c.procedure, out);
}

void nfsReply(Reader& r, const Pending& c, const Out& out) {
    out.text(ids::nfs::kCommand, nfsCommand(c));
    out.u32(ids::nfs::kVersion, c.version);
    if (c.procedure == 0) return;
    uint32_t status = r.be32();
    if (!r.ok()) return;
    if (c.version == 3) {
        out.text(ids::nfs::kStatus, nfs3Status(status));
        if (status == 0) nfs3Reply(r, c.procedure, out);
    } else if (c.version == 4) {
        out.text(ids::nfs::kStatus, status == 0 ? "NFS4_OK" : "NFS4ERR");
    } else if (c.version == 2) {
        out.text(ids::nfs::kStatus, status == 0 ? "NFS_OK" : "NFSERR");
    }
}

int childOf(uint32_t program) {
    if (program == ids::rpc::kNfsProgram) return ids::kNfs;
    if (program == ids::rpc::kMountProgram) return ids::kMount;
    return 0;
}

void rpcAttr(AttrSink& sink, int attr, uint32_t v) {
    if (sink.wantsFor(ids::kRpc, attr)) sink.addFor(ids::kRpc, attr, &v, sizeof v);
}
void rpcType(AttrSink& sink, const char* t) {
    if (sink.wantsFor(ids::kRpc, ids::rpc::kMessageType))
        sink.addFor(ids::kRpc, ids::rpc::kMessageType, t, static_cast<uint32_t>(std::strlen(t)));
}

void remember(RpcState& s, const Pending& c, AttrSink& sink) {
    for (auto& p : s.pending)
        if (p.used && p.xid == c.xid) {  // a retransmission
            p = c;
            return;
        }
    Pending& slot = s.pending[s.next];
    s.next = (s.next + 1) % kPendingCalls;
    if (slot.used) sink.malformed();  // the oldest unanswered call is forgotten, counted
    slot = c;
}

bool takeCall(RpcState& s, uint32_t xid, Pending& out) {
    for (auto& p : s.pending)
        if (p.used && p.xid == xid) {
            out = p;
            p.used = false;
            return true;
        }
    return false;
}

// One RPC message (a UDP datagram or a whole record); false when it is not RPC.
bool dissectMessage(RpcState& s, const uint8_t* data, size_t size, AttrSink& sink) {
    Reader r(data, size);
    uint32_t xid = r.be32(), type = r.be32();
    if (!r.ok()) return false;
    if (type == 0) {
        Pending c;
        c.xid = xid;
        c.used = true;
        uint32_t rpcVersion = r.be32();
        c.program = r.be32();
        c.version = r.be32();
        c.procedure = r.be32();
        if (!r.ok() || rpcVersion != 2 || !skipAuth(r) || !skipAuth(r)) return false;
        const int child = childOf(c.program);
        if (child) remember(s, c, sink);
        rpcAttr(sink, ids::rpc::kProgram, c.program);
        rpcAttr(sink, ids::rpc::kXid, xid);
        rpcType(sink, "Call");
        if (!child) {
            sink.endFor(ids::kRpc);
            return true;
        }
        const Out out{sink, child};
        if (child == ids::kNfs)
            nfsCall(r, c, out);
        else
            mountCall(r, c, out);
        if (!r.ok()) sink.malformed();
        sink.endFor(child);
        return true;
    }
    if (type != 1) return false;
    uint32_t replyStatus = r.be32();
    bool success = false;
    if (replyStatus == 0) {
        if (!skipAuth(r)) return false;
        success = r.be32() == 0;  // accept_stat SUCCESS: the procedure's results follow
    }
    if (!r.ok()) return false;
    Pending c;
    const int child = takeCall(s, xid, c) ? childOf(c.program) : 0;
    rpcAttr(sink, ids::rpc::kXid, xid);
    rpcType(sink, "Reply");
    if (!child) {
        sink.endFor(ids::kRpc);
        return true;
    }
    const Out out{sink, child};
    if (child == ids::kNfs) {
        if (success)
            nfsReply(r, c, out);
        else
            out.text(ids::nfs::kCommand, nfsCommand(c));
    } else {
        if (success)
            mountReply(r, c, out);
        else
            out.text(ids::mount::kEvent1, nameOf(kMountProcedures, std::size(kMountProcedures), c.procedure));
    }
    if (!r.ok()) sink.malformed();
    sink.endFor(child);
    return true;
}

// A record-marking fragment: the record is dissected once its last fragment is there.
void fragment(RpcState& s, Direction& d, const uint8_t* m, size_t n, AttrSink& sink) {
    Reader header(m, n);
    const bool last = header.be32() >> 31;
    const uint8_t* body = m + 4;
    const size_t size = n - 4;
    if (d.dropping) {
        d.dropping = !last;
        return;
    }
    if (!last || d.record.held()) {
        if (!d.record.hold(body, size)) {
            sink.malformed();
            d.record.drop();
            d.dropping = !last;
            return;
        }
        if (!last) return;
        if (!dissectMessage(s, d.record.heldBytes(), d.record.held(), sink)) sink.malformed();
        d.record.drop();
        return;
    }
    if (!dissectMessage(s, body, size, sink)) sink.malformed();
}

DissectStatus dissect(void* state, const Packet& p, AttrSink& sink) {
    auto& s = *static_cast<RpcState*>(state);
    if (!p.tcp) {
        if (!dissectMessage(s, p.data, p.size, sink)) sink.malformed();
        return DissectStatus::more;
    }
    Direction& d = s.dir[p.fromClient ? 0 : 1];
    FeedStatus fed = d.fragments.feed(p.data, p.size, sink,
                                      [&](const uint8_t* m, size_t n) { fragment(s, d, m, n, sink); });
    return fed == FeedStatus::bad ? DissectStatus::giveUp : DissectStatus::more;
}

// Record marks give no way to find the next record after a hole: that direction is no longer
// read, and the flow is given up once neither is.
DissectStatus gap(void* state, bool fromClient, size_t, AttrSink& sink) {
    auto& s = *static_cast<RpcState*>(state);
    Direction& d = s.dir[fromClient ? 0 : 1];
    if (d.record.held()) sink.malformed();
    d.record.drop();
    d.fragments.gap(sink);
    return s.dir[0].fragments.lost() && s.dir[1].fragments.lost() ? DissectStatus::giveUp
                                                                  : DissectStatus::more;
}

// A record the flow's end cut short is counted.
void finish(void* state, AttrSink& sink) {
    for (const auto& d : static_cast<RpcState*>(state)->dir)
        if (d.fragments.pending() || d.record.held()) sink.malformed();
}

constexpr ProtocolDef withDissector(ProtocolDef def) {
    def.stateSize = sizeof(RpcState);
    def.init = init;
    def.dissect = dissect;
    def.release = release;
    def.gap = gap;
    def.finish = finish;
    return def;
}
}  // namespace

namespace nfs {
ProtocolDef definition() {
    return withDissector(
        {.id = ids::kNfs, .name = "nfs", .transports = kTcp | kUdp, .ports = {2049}, .probe = nfsProbe});
}
}  // namespace nfs

namespace mount {
ProtocolDef definition() {
    return withDissector(
        {.id = ids::kMount, .name = "mount", .transports = kTcp | kUdp, .probe = mountProbe});
}
}  // namespace mount

namespace rpc {
ProtocolDef definition() {
    return withDissector(
        {.id = ids::kRpc, .name = "rpc", .transports = kTcp | kUdp, .ports = {111}, .probe = rpcProbe});
}
}  // namespace rpc

}  // namespace dpi
