// NFS and MOUNT end to end: NFS-Ganesha with libnfs clients (tests/dpi/make_protocol_captures.sh)
// through the session library, the layer-3 proxy, the IP plugin and the DPI plugin. Each MOUNT
// and NFS call and reply is one event whose procedure is tshark's; names are resolved from file
// handles through the shared caches, and the rename moves the copied file's handle to its new
// name. The port mapper's own calls give no event.
#include "qosmos/support/l3_support.hpp"

#include <qosmos/DpiStatistics.hpp>
#include <qosmos/NfsProtocolHandler.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

namespace nfs_capture_test {

using namespace l3test;
using qosmos::handlers::FileHandleRecord;
using qosmos::handlers::MountProtocolHandler;
using qosmos::handlers::NfsProtocolHandler;

const std::string kCapture = sourceFile("tests/dpi/captures/nfs_ganesha.pcap");
const std::string kExport = "/tmp/marrowfin-nfs-export";

const char* const kProcedures[] = {"NULL",   "GETATTR", "SETATTR",  "LOOKUP", "ACCESS",  "READLINK",
                                   "READ",   "WRITE",   "CREATE",   "MKDIR",  "SYMLINK", "MKNOD",
                                   "REMOVE", "RMDIR",   "RENAME",   "LINK",   "READDIR", "READDIRPLUS",
                                   "FSSTAT", "FSINFO",  "PATHCONF", "COMMIT"};

std::string first(const Event& e, const std::string& id) {
    auto v = texts(e, id);
    return v.empty() ? std::string("-") : v.front();
}

std::string joined(const std::vector<std::string>& values) {
    std::string out;
    for (const auto& v : values) out += (out.empty() ? "" : ",") + v;
    return out;
}

class NfsCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveTshark()) GTEST_SKIP() << "tshark is not installed";
        MountProtocolHandler::m_file_handle_cache.clear();
        NfsProtocolHandler::m_file_handle_cache.clear();
    }
    Replay run(const std::set<std::string>& wanted) {
        auto proxy = makeProxy(wanted);
        proxy->setProcessorCount(2);
        return replay(kCapture, proxy);
    }
};

TEST_F(NfsCaptureTest, EveryCallAndReplyIsAnEventWithTsharksProcedure) {
    const Replay r = run({"nfs.event", "mount.event", "nfs.filename", "nfs.mount-point", "nfs.path"});
    std::multiset<std::string> ours, oracle;
    for (const auto& e : ofType(r.events, "nfs.event")) ours.insert(first(*e, "nfs.command"));
    for (const auto& row : tsharkFields(kCapture, "nfs", {"nfs.procedure_v3"}))
        oracle.insert(kProcedures[std::stoi(row.at(0))]);
    ASSERT_FALSE(oracle.empty());
    EXPECT_EQ(ours, oracle);

    std::multiset<std::string> mountOurs, mountOracle;
    for (const auto& e : ofType(r.events, "mount.event")) mountOurs.insert(joined(texts(*e, "mount.path")));
    for (const auto& row : tsharkFields(kCapture, "mount", {"mount.path", "mount.export.directory"}))
        mountOracle.insert(row.at(0) + row.at(1));
    EXPECT_EQ(mountOurs, mountOracle);
    EXPECT_GE(mountOurs.count(kExport), 4u);
    // The port mapper's calls and replies (program 100000) are no event of any kind.
    for (const auto& e : r.events) {
        const std::string type = vocabulary().getTerm(e->getType()).id;
        EXPECT_TRUE(type == "nfs.event" || type == "mount.event" || type.rfind("flow.", 0) == 0) << type;
    }
}

TEST_F(NfsCaptureTest, NamesResolvedThroughTheCachesAndTheRenameFollowed) {
    const Replay r = run({"nfs.event", "nfs.filename", "nfs.mount-point", "nfs.path"});
    std::map<std::string, std::multiset<std::string>> byCommand;
    std::string copiedHandle;
    for (const auto& e : ofType(r.events, "nfs.event")) {
        const std::string command = first(*e, "nfs.command");
        const bool call = first(*e, "nfs.status") == "-";
        byCommand[command + (call ? " call" : " reply")].insert(joined(texts(*e, "nfs.mount-point")) + "|" +
                                                                joined(texts(*e, "nfs.path")) + "|" +
                                                                joined(texts(*e, "nfs.filename")));
        if (command == "CREATE" && !call) copiedHandle = texts(*e, "nfs.file-handle").at(0);
    }
    const std::string root = kExport + "||";
    // The mounted directory's handle came from MOUNT; a name inside it is a file there.
    EXPECT_TRUE(byCommand["LOOKUP call"].count(root + "hello.txt"));
    EXPECT_TRUE(byCommand["LOOKUP reply"].count(root + "hello.txt"));
    EXPECT_TRUE(byCommand["CREATE call"].count(root + "up.bin"));
    // Reads and writes name only a handle, which the replies taught.
    EXPECT_TRUE(byCommand["READ call"].count(root + "hello.txt"));
    EXPECT_TRUE(byCommand["READ call"].count(root + "up.bin"));
    EXPECT_TRUE(byCommand["WRITE call"].count(root + "up.bin"));
    EXPECT_TRUE(byCommand["FSINFO call"].count(root));
    // Two handles, two names: the source first.
    EXPECT_EQ(byCommand["RENAME call"],
              std::multiset<std::string>{kExport + "," + kExport + "||up.bin,renamed.bin"});
    // The handle the copy was created under now stands for the new name.
    ASSERT_FALSE(copiedHandle.empty());
    FileHandleRecord record;
    ASSERT_TRUE(NfsProtocolHandler::m_file_handle_cache.lookup(copiedHandle, record));
    EXPECT_EQ(record->fileName, "renamed.bin");
    EXPECT_EQ(record->mountPoint, kExport);
    // Both caches in the statistics, with what they learnt and were asked.
    std::map<std::string, FileHandleCacheStatistics> caches;
    for (const auto& c : fileHandleCacheStatistics()) caches[c.name] = c;
    ASSERT_EQ(caches.size(), 2u);
    EXPECT_EQ(caches["mount"].entries, 1u);  // every MNT gave the export's one handle
    EXPECT_GE(caches["nfs"].entries, 2u);    // hello.txt, up.bin
    EXPECT_GT(caches["nfs"].hits + caches["mount"].hits, 0u);
    EXPECT_EQ(caches["nfs"].capacity, NfsProtocolHandler::DEFAULT_FILE_HANDLE_CACHE_SIZE);
    std::ostringstream xml;
    writeDpiStatisticsXML(xml);
    EXPECT_NE(xml.str().find("<FileHandleCache name=\"nfs\">"), std::string::npos);
}

TEST_F(NfsCaptureTest, WithoutTheFileNameTermNothingIsResolved) {
    const Replay r = run({"nfs.event"});
    ASSERT_FALSE(ofType(r.events, "nfs.event").empty());
    for (const auto& e : ofType(r.events, "nfs.event")) EXPECT_TRUE(texts(*e, "nfs.mount-point").empty());
    EXPECT_EQ(NfsProtocolHandler::m_file_handle_cache.size(), 0u);
}

}  // namespace nfs_capture_test
