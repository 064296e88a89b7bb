// The ONC RPC dissector with its MOUNT and NFS programs: record marking, replies paired with their
// calls, hostile input, and NFS-Ganesha with libnfs clients, tshark as the oracle.
#include "dpi/support/dpi_engine.hpp"
#include "dpi/support/ordered_replay.hpp"
#include "dssl/support/tshark.hpp"

#include <gtest/gtest.h>
#include <dpi/ids/mount.hpp>
#include <dpi/ids/nfs.hpp>
#include <dpi/ids/rpc.hpp>
#include <dpi/protocol.hpp>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using dpitest::Attr;
using dpitest::Engine;
using dpitest::Fed;
namespace nfs = dpi::ids::nfs;
namespace mnt = dpi::ids::mount;
namespace rpc = dpi::ids::rpc;

namespace dpi_rpc_test {

// XDR in wire form.
struct Xdr {
    std::string bytes;
    Xdr& u32(uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) bytes.push_back(static_cast<char>(v >> s & 0xff));
        return *this;
    }
    Xdr& u64(uint64_t v) { return u32(static_cast<uint32_t>(v >> 32)).u32(static_cast<uint32_t>(v)); }
    Xdr& opaque(const std::string& s) {
        u32(static_cast<uint32_t>(s.size()));
        bytes += s;
        bytes.append((4 - s.size() % 4) % 4, '\0');
        return *this;
    }
    // A call with AUTH_SYS credentials (uid 0, gid 0, no groups) and a null verifier.
    static Xdr call(uint32_t xid, uint32_t program, uint32_t version, uint32_t procedure) {
        Xdr x;
        x.u32(xid).u32(0).u32(2).u32(program).u32(version).u32(procedure);
        Xdr cred;
        cred.u32(1)
            .opaque("host")  // stamp, machine name, uid, gid, no groups
            .u32(0)
            .u32(0)
            .u32(0);
        x.u32(1).u32(static_cast<uint32_t>(cred.bytes.size()));
        x.bytes += cred.bytes;
        return x.u32(0).u32(0);
    }
    // An accepted, successful reply.
    static Xdr reply(uint32_t xid) { return Xdr().u32(xid).u32(1).u32(0).u32(0).u32(0).u32(0); }
};

std::string record(const std::string& message, bool last = true) {
    Xdr mark;
    mark.u32(static_cast<uint32_t>(message.size()) | (last ? 0x80000000u : 0));
    return mark.bytes + message;
}

// One line per message: its protocol, then id=value of each attribute (text as is, numbers in
// decimal, handles in hex), in report order.
std::vector<std::string> messages(const std::vector<Attr>& attrs) {
    std::vector<std::string> out;
    std::string line;
    for (const Attr& a : attrs) {
        if (a.id == QMDPI_ATTR_END_OF_MESSAGE) {
            out.push_back(std::to_string(a.protocol) + line);
            line.clear();
            continue;
        }
        std::string v;
        const bool number = (a.protocol == rpc::kProtocol && a.id != rpc::kMessageType) ||
                            (a.protocol == nfs::kProtocol &&
                             (a.id == nfs::kVersion || a.id == nfs::kMode || a.id == nfs::kUid ||
                              a.id == nfs::kGid || a.id == nfs::kOffset || a.id == nfs::kFilesize));
        const bool binary =
            (a.protocol == nfs::kProtocol && (a.id == nfs::kFileHandle || a.id == nfs::kContent)) ||
            (a.protocol == mnt::kProtocol && a.id == mnt::kFilehandle);
        if (number) {
            uint64_t n = 0;
            std::memcpy(&n, a.value.data(), a.value.size() < 8 ? a.value.size() : 8);
            v = std::to_string(n);
        } else if (binary) {
            static const char* hex = "0123456789abcdef";
            for (unsigned char c : a.value.substr(0, 32)) v += hex[c >> 4], v += hex[c & 15];
        } else {
            v = a.value;
        }
        line += " " + std::to_string(a.id) + "=" + v;
    }
    return out;
}

class RpcTest : public ::testing::Test {
protected:
    RpcTest() {
        e.registerAll("rpc");
        e.registerAll("nfs");
        e.registerAll("mount");
    }
    std::vector<std::string> feedTcp(const std::vector<std::pair<bool, std::string>>& pieces,
                                     uint16_t serverPort = 2049) {
        qmdpi_flow* f = e.flow(true, 800, serverPort);
        std::vector<Attr> all;
        for (const auto& [fromClient, data] : pieces) {
            Fed fed = e.feed(f, fromClient, data);
            all.insert(all.end(), fed.attrs.begin(), fed.attrs.end());
        }
        Fed last = e.destroy(f);
        all.insert(all.end(), last.attrs.begin(), last.attrs.end());
        return messages(all);
    }
    Engine e;
};

TEST_F(RpcTest, CallsAndTheirRepliesInTheOrderTheHandlersRead) {
    Xdr lookup = Xdr::call(7, rpc::kNfsProgram, 3, 3);
    lookup.opaque("DIRH").opaque("report.txt");
    Xdr found = Xdr::reply(7);
    found.u32(0).opaque("FILEHANDLE").u32(1);  // status, handle, attributes follow
    found.u32(1).u32(0644).u32(1).u32(1000).u32(100).u64(42).u64(4096).u64(0).u64(1).u64(9);
    found.bytes.append(24, '\0');
    found.u32(0);  // no directory attributes
    Xdr rename = Xdr::call(8, rpc::kNfsProgram, 3, 14);
    rename.opaque("DIRA").opaque("a.txt").opaque("DIRB").opaque("b.txt");
    Xdr renamed = Xdr::reply(8);
    renamed.u32(0);
    Xdr missing = Xdr::reply(9);
    missing.u32(2);
    Xdr lookup9 = Xdr::call(9, rpc::kNfsProgram, 3, 3);
    lookup9.opaque("DIRH").opaque("gone");
    EXPECT_EQ(feedTcp({{true, record(lookup.bytes)},
                       {false, record(found.bytes)},
                       {true, record(rename.bytes)},
                       {false, record(renamed.bytes)},
                       {true, record(lookup9.bytes)},
                       {false, record(missing.bytes)}}),
              (std::vector<std::string>{
                  "131 1=100003 5=7 6=Call 1=LOOKUP 608=3 3=44495248 541=report.txt",
                  "131 5=7 6=Reply 1=LOOKUP 608=3 2=NFS3_OK 3=46494c4548414e444c45 9=NF3REG 10=420 6=1000 "
                  "7=100 4=42",
                  "131 1=100003 5=8 6=Call 1=RENAME 608=3 3=44495241 541=a.txt 3=44495242 541=b.txt",
                  "131 5=8 6=Reply 1=RENAME 608=3 2=NFS3_OK",
                  "131 1=100003 5=9 6=Call 1=LOOKUP 608=3 3=44495248 541=gone",
                  "131 5=9 6=Reply 1=LOOKUP 608=3 2=NFS3ERR_NOENT",
              }));
}

TEST_F(RpcTest, MountProceduresAndOtherPrograms) {
    Xdr mnt = Xdr::call(1, rpc::kMountProgram, 3, 1);
    mnt.opaque("/export");
    Xdr mounted = Xdr::reply(1);
    mounted.u32(0).opaque("ROOTFH").u32(1).u32(1);
    Xdr exports = Xdr::call(2, rpc::kMountProgram, 3, 5);
    Xdr list = Xdr::reply(2);
    list.u32(1).opaque("/a").u32(1).opaque("*").u32(0).u32(1).opaque("/b").u32(0).u32(0);
    Xdr v1 = Xdr::call(3, rpc::kMountProgram, 1, 1);
    v1.opaque("/old");
    Xdr v1reply = Xdr::reply(3);
    v1reply.u32(0).bytes += std::string(32, 'h');
    Xdr getport = Xdr::call(4, rpc::kPortmapProgram, 2, 3);
    getport.u32(100003).u32(3).u32(6).u32(0);
    Xdr port = Xdr::reply(4);
    port.u32(2049);
    Xdr stray = Xdr::reply(99);  // no call seen: plain RPC
    std::string hexH;
    for (int i = 0; i < 32; ++i) hexH += "68";
    EXPECT_EQ(feedTcp({{true, record(mnt.bytes)},
                       {false, record(mounted.bytes)},
                       {true, record(exports.bytes)},
                       {false, record(list.bytes)},
                       {true, record(v1.bytes)},
                       {false, record(v1reply.bytes)},
                       {true, record(getport.bytes)},
                       {false, record(port.bytes)},
                       {false, record(stray.bytes)}},
                      20048),
              (std::vector<std::string>{
                  "118 1=100005 5=1 6=Call 1=MNT 3=/export",
                  "118 5=1 6=Reply 1=MNT 5=MNT3_OK 6=524f4f544648",
                  "118 1=100005 5=2 6=Call 1=EXPORT",
                  "118 5=2 6=Reply 1=EXPORT 3=/a 3=/b",
                  "118 1=100005 5=3 6=Call 1=MNT 3=/old",
                  "118 5=3 6=Reply 1=MNT 5=MNT3_OK 6=" + hexH,
                  "167 1=100000 5=4 6=Call",
                  "167 5=4 6=Reply",
                  "167 5=99 6=Reply",
              }));
}

// NFSv4 is named by its procedure: COMPOUND with the compound's status.
TEST_F(RpcTest, Nfs4CompoundIsNamedWithItsStatus) {
    Xdr call = Xdr::call(30, rpc::kNfsProgram, 4, 1);
    call.opaque("tag").u32(0).u32(1).u32(9);  // tag, minor version, one PUTROOTFH
    Xdr ok = Xdr::reply(30);
    ok.u32(0).opaque("tag").u32(0);
    Xdr refused = Xdr::reply(31);
    refused.u32(10021).opaque("").u32(0);
    Xdr call2 = Xdr::call(31, rpc::kNfsProgram, 4, 1);
    call2.opaque("").u32(0).u32(0);
    EXPECT_EQ(
        feedTcp({{true, record(call.bytes)},
                 {false, record(ok.bytes)},
                 {true, record(call2.bytes)},
                 {false, record(refused.bytes)}}),
        (std::vector<std::string>{
            "131 1=100003 5=30 6=Call 1=COMPOUND 608=4", "131 5=30 6=Reply 1=COMPOUND 608=4 2=NFS4_OK",
            "131 1=100003 5=31 6=Call 1=COMPOUND 608=4", "131 5=31 6=Reply 1=COMPOUND 608=4 2=NFS4ERR"}));
}

// Records split anywhere, fragments of one record, several records in a segment: the same
// attributes.
TEST_F(RpcTest, RecordMarkingSplitAnywhereOrInFragments) {
    Xdr write = Xdr::call(5, rpc::kNfsProgram, 3, 7);
    write.opaque("FH").u64(8192).u32(5).u32(2).opaque("hello");
    Xdr read = Xdr::call(6, rpc::kNfsProgram, 3, 6);
    read.opaque("FH").u64(0).u32(4096);
    const std::string stream = record(write.bytes) + record(read.bytes);
    const auto whole = feedTcp({{true, stream}});
    ASSERT_EQ(whole,
              (std::vector<std::string>{"131 1=100003 5=5 6=Call 1=WRITE 608=3 3=4648 5=8192 530=68656c6c6f",
                                        "131 1=100003 5=6 6=Call 1=READ 608=3 3=4648 5=0"}));
    for (size_t cut = 1; cut < stream.size(); ++cut)
        ASSERT_EQ(feedTcp({{true, stream.substr(0, cut)}, {true, stream.substr(cut)}}), whole)
            << "cut at " << cut;
    // A record in fragments (after a whole one: the probe reads a flow's first fragment alone).
    const std::string& w = write.bytes;
    auto fragmented = feedTcp({{true, record(read.bytes) + record(w.substr(0, 10), false) +
                                          record(w.substr(10, 1), false) + record(w.substr(11))}});
    EXPECT_EQ(fragmented, (std::vector<std::string>{whole[1], whole[0]}));
}

TEST_F(RpcTest, HostileRecordsAreBoundedAndCounted) {
    const auto errors = [&] { return dpi::protocolCounters(e.engine, nfs::kProtocol).errors; };
    Xdr ok = Xdr::call(1, rpc::kNfsProgram, 3, 1);
    ok.opaque("FH");
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"handle longer than allowed",
         [] {
             Xdr x = Xdr::call(2, rpc::kNfsProgram, 3, 1);
             return record(x.opaque(std::string(200, 'x')).bytes);
         }()},
        {"name past the record",
         [] {
             Xdr x = Xdr::call(2, rpc::kNfsProgram, 3, 3);
             x.opaque("FH").u32(1000);
             return record(x.bytes);
         }()},
        {"record larger than held", record(ok.bytes) + Xdr().u32(0x80000000u | (1u << 20)).bytes},
        {"fragments past the bound",
         [&] {
             std::string s;
             for (int i = 0; i < 5; ++i) s += record(std::string(60000, 'x'), false);
             return s + record(std::string(60000, 'x'));
         }()},
        {"not a call or a reply", record(Xdr().u32(1).u32(7).u32(0).bytes)},
    };
    for (const auto& c : cases) {
        const uint64_t before = errors();
        const auto lines = feedTcp({{true, record(ok.bytes)}, {true, c.bytes}, {true, record(ok.bytes)}});
        EXPECT_GT(errors(), before) << c.what;
        // The good calls around it are read.
        ASSERT_GE(lines.size(), 2u) << c.what;
        EXPECT_EQ(lines.front(), lines.back()) << c.what;
    }
    // A gap gives that direction up: nothing after it is read; the flow ends once both are lost.
    qmdpi_flow* f = e.flow(true, 800, 2049);
    ASSERT_EQ(messages(e.feed(f, true, record(ok.bytes)).attrs).size(), 1u);
    EXPECT_FALSE(e.gap(f, true, 100).offload());
    EXPECT_TRUE(messages(e.feed(f, true, record(ok.bytes)).attrs).empty());
    EXPECT_TRUE(e.gap(f, false, 10).offload());
    e.destroy(f);
}

// NFS-Ganesha with rpcbind, libnfs's nfs-ls, nfs-cat, nfs-cp both ways and a rename
// (tests/dpi/make_protocol_captures.sh): every NFS and MOUNT call and reply as tshark reads it.
TEST_F(RpcTest, GaneshaAgreesWithTshark) {
    if (!dssltest::tsharkAvailable()) GTEST_SKIP() << "tshark missing";
    const std::string file = std::string(MF_SOURCE_DIR) + "/tests/dpi/captures/nfs_ganesha.pcap";
    static const char* const v3[] = {"NULL",   "GETATTR", "SETATTR",  "LOOKUP", "ACCESS",  "READLINK",
                                     "READ",   "WRITE",   "CREATE",   "MKDIR",  "SYMLINK", "MKNOD",
                                     "REMOVE", "RMDIR",   "RENAME",   "LINK",   "READDIR", "READDIRPLUS",
                                     "FSSTAT", "FSINFO",  "PATHCONF", "COMMIT"};
    static const char* const mountProcs[] = {"NULL", "MNT", "DUMP", "UMNT", "UMNTALL", "EXPORT"};
    // Per client port: "C|R command names" for NFS, "C|R procedure path" for MOUNT.
    std::map<std::string, std::vector<std::string>> oracle, ours;
    for (const auto& row :
         dssltest::tsharkFrames(file, "nfs || mount",
                                {"tcp.srcport", "tcp.dstport", "rpc.msgtyp", "rpc.program",
                                 "nfs.procedure_v3", "nfs.name", "mount.procedure_v3", "mount.path"})) {
        const bool call = row[2] == "0";
        const std::string port = call ? row[0] : row[1];
        if (row[3] == "100003")
            oracle[port].push_back(std::string(call ? "C " : "R ") + v3[std::stoi(row[4])] + " " +
                                   (call ? row[5] : ""));
        else
            oracle[port].push_back(std::string(call ? "C " : "R ") + mountProcs[std::stoi(row[6])] + " " +
                                   (call ? row[7] : ""));
    }
    ASSERT_FALSE(oracle.empty());
    size_t renames = 0, mounts = 0;
    for (const auto& c : dpitest::replayInOrder(file)) {
        if (c.serverPort == 111) continue;
        qmdpi_flow* f = e.flow(c.tcp, c.clientPort, c.serverPort);
        std::vector<Attr> attrs;
        for (const auto& piece : c.pieces) {
            ASSERT_FALSE(piece.gap);
            Fed fed = e.feed(f, piece.fromClient, piece.data);
            attrs.insert(attrs.end(), fed.attrs.begin(), fed.attrs.end());
        }
        e.destroy(f);
        std::string type, line, names;
        for (const Attr& a : attrs) {
            if (a.protocol == rpc::kProtocol && a.id == rpc::kMessageType)
                type = a.value == "Call" ? "C " : "R ";
            if ((a.protocol == nfs::kProtocol && a.id == nfs::kCommand) ||
                (a.protocol == mnt::kProtocol && a.id == mnt::kEvent1))
                line = type + a.value + " ";
            if (type == "C " && ((a.protocol == nfs::kProtocol && a.id == nfs::kFilename) ||
                                 (a.protocol == mnt::kProtocol && a.id == mnt::kPath)))
                names += (names.empty() ? "" : ",") + a.value;
            if (a.id == QMDPI_ATTR_END_OF_MESSAGE && a.protocol != rpc::kProtocol) {
                ours[std::to_string(c.clientPort)].push_back(line + names);
                renames += line == "C RENAME " && names == "up.bin,renamed.bin";
                mounts += line == "C MNT " && names == "/tmp/marrowfin-nfs-export";
                line.clear(), names.clear();
            }
        }
    }
    // Calls and replies in their own order (libnfs may have several calls out).
    auto split = [](std::map<std::string, std::vector<std::string>> m) {
        for (auto& [port, lines] : m)
            std::stable_partition(lines.begin(), lines.end(), [](const auto& l) { return l[0] == 'C'; });
        return m;
    };
    EXPECT_EQ(split(ours), split(oracle));
    EXPECT_EQ(renames, 1u);
    EXPECT_GE(mounts, 4u);
    EXPECT_EQ(dpi::protocolCounters(e.engine, nfs::kProtocol).errors, 0u);
}

}  // namespace dpi_rpc_test
