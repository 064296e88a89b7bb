// The RPC, Mount and NFS handlers on attribute streams as the engine reports them: the RPC handler
// makes its program's handler, MOUNT teaches mounted paths, NFS calls are resolved through the
// caches, names with slashes, two handles in one call, renames, and the mode in octal.
#include "qosmos/support/l3_support.hpp"

#include <qosmos/NfsProtocolHandler.hpp>

#include <gtest/gtest.h>

#include <deque>

namespace nfs_handler_test {

using namespace qosmos::handlers;
using l3test::texts;
using l3test::vocabulary;

constexpr int kRpc = 167, kMount = 118, kNfs = 131;

class NfsHandlerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        RpcProtocolHandler::setVocabulary(vocabulary());
        MountProtocolHandler::setVocabulary(vocabulary());
        NfsProtocolHandler::setVocabulary(vocabulary());
    }
    void SetUp() override {
        MountProtocolHandler::m_file_handle_cache.clear();
        NfsProtocolHandler::m_file_handle_cache.clear();
        NfsProtocolHandler::m_is_file_cache_enabled = true;
        NfsProtocolHandler::m_is_enabled = MountProtocolHandler::m_is_enabled = true;
    }
    void TearDown() override { NfsProtocolHandler::m_is_file_cache_enabled = false; }

    std::shared_ptr<RpcProtocolHandler> flow() {
        auto h = std::make_shared<RpcProtocolHandler>();
        h->setEventFactory(&factory);
        return h;
    }
    QosmosAttrInfo attr(int proto, int id, std::string value, int type, int direction) {
        values.push_back(std::move(value));
        QosmosAttrInfo a;
        a.protoId = proto;
        a.attrId = id;
        a.value = values.back().data();
        a.valueLen = static_cast<std::int32_t>(values.back().size());
        a.dataType = static_cast<std::uint8_t>(type);
        a.direction = direction;
        // NFS fields name the command as parent (the catalogue's rows).
        a.parentId = proto == kNfs && id != 1 && id != 608 && id != 617 ? 1 : 0;
        if (id == QMDPI_ATTR_END_OF_MESSAGE) a.flags = QMDPI_AFLAG_END;
        return a;
    }
    static std::string u32(std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

    // One message: the RPC header, then (attribute id, value) pairs of the program's protocol.
    void message(RpcProtocolHandler& h, int proto, std::uint32_t xid, bool call,
                 std::vector<std::pair<int, std::string>> fields, std::uint32_t program = 0) {
        ++ctx.packetCount;
        const int dir = call ? 1 : 2;
        auto feed = [&](QosmosAttrInfo a) { h.processQosmosEvent(events, ctx, l3test::terms(), &a); };
        if (call) feed(attr(kRpc, 1, u32(program ? program : proto == kNfs ? 100003 : 100005), 3, dir));
        feed(attr(kRpc, 5, u32(xid), 3, dir));
        feed(attr(kRpc, 6, call ? "Call" : "Reply", QMDPI_DT_STRING, dir));
        for (auto& [id, v] : fields) {
            const bool binary = (proto == kNfs && id == 3) || (proto == kMount && id == 6);
            const bool number = proto == kNfs && (id == 10 || id == 608);
            feed(attr(proto, id, v,
                      binary   ? QMDPI_DT_BINARY
                      : number ? QMDPI_DT_UINT32
                               : QMDPI_DT_STRING,
                      dir));
        }
        feed(attr(proto, QMDPI_ATTR_END_OF_MESSAGE, "", QMDPI_DT_NONE, dir));
    }
    // mount point|path|file name of the last event.
    std::string resolved() const {
        const auto& e = *events.back();
        auto join = [&](const char* id) {
            std::string out;
            for (const auto& v : texts(e, id)) out += (out.empty() ? "" : ",") + v;
            return out;
        };
        return join("nfs.mount-point") + "|" + join("nfs.path") + "|" + join("nfs.filename");
    }
    void mount(const std::string& path, const std::string& handle) {
        auto h = flow();
        message(*h, kMount, 1, true, {{1, "MNT"}, {3, path}});
        message(*h, kMount, 1, false, {{1, "MNT"}, {5, "MNT3_OK"}, {6, handle}});
    }

    ferrowind::EventFactory factory;
    ferrowind::EventContainer events;
    FlowPacketContext ctx{.flowTime = boost::posix_time::ptime(boost::gregorian::date(2026, 1, 1))};
    std::deque<std::string> values;
};

TEST_F(NfsHandlerTest, OnlyMountAndNfsProgramsMakeAChild) {
    auto h = flow();
    ++ctx.packetCount;
    QosmosAttrInfo early = attr(kRpc, 5, u32(3), 3, 1);
    EXPECT_FALSE(h->processQosmosEvent(events, ctx, l3test::terms(), &early));  // before the program: dropped
    message(*h, kNfs, 9, true, {{1, "LOCK"}}, 100021);                          // the lock manager
    EXPECT_FALSE(h->m_child);
    EXPECT_FALSE(h->finishAllEvents(events, ctx, l3test::terms()));
    EXPECT_TRUE(events.empty());

    auto m = flow();
    message(*m, kMount, 1, true, {{1, "MNT"}, {3, "/export"}});
    ASSERT_TRUE(m->m_child);
    EXPECT_EQ(m->m_child->getId(), kMount);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(texts(*events[0], "mount.path"), std::vector<std::string>{"/export"});
}

TEST_F(NfsHandlerTest, MountedHandleNamesAndLearntHandlesResolve) {
    mount("/export", "H");
    auto h = flow();
    message(*h, kNfs, 2, true, {{1, "LOOKUP"}, {608, u32(3)}, {3, "H"}, {541, "report.txt"}});
    EXPECT_EQ(resolved(), "/export||report.txt");
    message(*h, kNfs, 2, false, {{1, "LOOKUP"}, {2, "NFS3_OK"}, {3, "H2"}});
    EXPECT_EQ(resolved(), "/export||report.txt");
    message(*h, kNfs, 3, true, {{1, "READ"}, {3, "H2"}});
    EXPECT_EQ(resolved(), "/export||report.txt");
    // A handle neither cache knows: nothing resolved.
    message(*h, kNfs, 4, true, {{1, "READ"}, {3, "unknown"}});
    EXPECT_EQ(resolved(), "||");
    // An XID of 0: no learning or resolving.
    message(*h, kNfs, 0, true, {{1, "READ"}, {3, "H2"}});
    EXPECT_EQ(resolved(), "||");
}

TEST_F(NfsHandlerTest, NamesWithSlashesGoIntoThePath) {
    auto share = std::make_shared<FileHandleKeyValue>();
    share->mountPoint = "/export";
    share->fileName = "share";
    NfsProtocolHandler::m_file_handle_cache.store("D", share);
    auto h = flow();
    message(*h, kNfs, 5, true, {{1, "LOOKUP"}, {3, "D"}, {541, "docs/2020/a.txt"}});
    EXPECT_EQ(resolved(), "/export|share/docs/2020|a.txt");
}

TEST_F(NfsHandlerTest, SuccessfulRenamesMoveTheHandle) {
    mount("/export", "ROOT");
    auto h = flow();
    message(*h, kNfs, 10, true, {{1, "CREATE"}, {3, "ROOT"}, {541, "old.txt"}});
    message(*h, kNfs, 10, false, {{1, "CREATE"}, {2, "NFS3_OK"}, {3, "F"}});
    message(*h, kNfs, 11, true,
            {{1, "RENAME"}, {3, "ROOT"}, {541, "old.txt"}, {3, "ROOT"}, {541, "new.txt"}});
    // Two handles, two mount points and names, the source first.
    EXPECT_EQ(resolved(), "/export,/export||old.txt,new.txt");
    // A refused rename changes nothing.
    message(*h, kNfs, 11, false, {{1, "RENAME"}, {2, "NFS3ERR_ACCES"}});
    FileHandleRecord r;
    ASSERT_TRUE(NfsProtocolHandler::m_file_handle_cache.lookup("F", r));
    EXPECT_EQ(r->fileName, "old.txt");
    message(*h, kNfs, 12, true,
            {{1, "RENAME"}, {3, "ROOT"}, {541, "old.txt"}, {3, "ROOT"}, {541, "new.txt"}});
    message(*h, kNfs, 12, false, {{1, "RENAME"}, {2, "NFS3_OK"}});
    message(*h, kNfs, 13, true, {{1, "GETATTR"}, {3, "F"}});
    EXPECT_EQ(resolved(), "/export||new.txt");
    // A LOOKUP reply is never taken for a rename.
    message(*h, kNfs, 14, true, {{1, "LOOKUP"}, {3, "ROOT"}, {541, "new.txt"}});
    message(*h, kNfs, 14, false, {{1, "LOOKUP"}, {2, "NFS3_OK"}, {3, "F"}});
    message(*h, kNfs, 15, true, {{1, "GETATTR"}, {3, "F"}});
    EXPECT_EQ(resolved(), "/export||new.txt");
}

TEST_F(NfsHandlerTest, ModeInOctalAndNothingResolvedWithoutTheFileNameTerm) {
    NfsProtocolHandler::m_is_file_cache_enabled = false;
    mount("/export", "H");
    auto h = flow();
    message(*h, kNfs, 20, true, {{1, "GETATTR"}, {3, "H"}});
    message(*h, kNfs, 20, false, {{1, "GETATTR"}, {2, "NFS3_OK"}, {10, u32(420)}});
    EXPECT_EQ(texts(*events.back(), "nfs.mode"), std::vector<std::string>{"0644"});
    message(*h, kNfs, 21, true, {{1, "LOOKUP"}, {3, "H"}, {541, "a"}});
    EXPECT_EQ(resolved(), "||a");
}

// The cache's bounds and clean-up, on a clock the test moves.
std::time_t g_now = 1000;
std::time_t testClock() { return g_now; }

FileHandleRecord named(const std::string& name) {
    auto r = std::make_shared<FileHandleKeyValue>();
    r->fileName = name;
    return r;
}

TEST(FileHandleCacheTest, CleanUpAtMostEveryIntervalLeastRecentlyUsedFirst) {
    FileHandleCache cache(2);
    cache.setClock(testClock);
    g_now = 1000;
    cache.store("a", named("a"));
    cache.store("b", named("b"));
    cache.store("c", named("c"));  // over capacity for the first time: kept
    EXPECT_EQ(cache.size(), 3u);
    FileHandleRecord r;
    EXPECT_TRUE(cache.lookup("a", r));  // found: now the most recent
    cache.store("b", named("b2"));      // replaced and moved up, no growth
    EXPECT_EQ(cache.size(), 3u);
    g_now += 300;
    cache.store("d", named("d"));  // not later than the next clean-up
    EXPECT_EQ(cache.size(), 4u);
    g_now += 1;
    cache.store("e", named("e"));
    EXPECT_EQ(cache.size(), 2u);
    // Three too many: one went at once at the hard bound (twice the capacity), two at the clean-up.
    EXPECT_EQ(cache.counters().cleaned.load(), 2u);
    EXPECT_EQ(cache.counters().evicted.load(), 1u);
    EXPECT_FALSE(cache.lookup("c", r));  // stored early, never found
    EXPECT_TRUE(cache.lookup("d", r));
    EXPECT_TRUE(cache.lookup("e", r));
    // The hard bound: never more than twice the capacity, whatever the clock.
    for (int i = 0; i < 10; ++i) cache.store("x" + std::to_string(i), named("x"));
    EXPECT_EQ(cache.size(), 4u);
    EXPECT_GE(cache.counters().evicted.load(), 7u);
    EXPECT_LE(cache.bytes(), cache.maxBytes());
    // What a caller is handed is its own copy.
    ASSERT_TRUE(cache.lookup("x9", r));
    r->fileName = "changed";
    ASSERT_TRUE(cache.lookup("x9", r));
    EXPECT_EQ(r->fileName, "x");
}

TEST(FileHandleCacheTest, XidEntriesExpireAtTheFirstSweepAfterTheirTime) {
    XIDCache xids;
    xids.setClock(testClock);
    g_now = 5000;
    xids.store(1, named("one"));
    g_now += 299;
    xids.store(2, named("two"));
    FileHandleRecord r;
    EXPECT_TRUE(xids.lookup(1, r));
    g_now += 2;  // 301 s after the first store, after the next sweep time
    xids.store(3, named("three"));
    EXPECT_FALSE(xids.lookup(1, r));
    EXPECT_TRUE(xids.lookup(2, r));
    // Storing a known XID keeps its record object and copies the names in.
    FileHandleRecord held;
    ASSERT_TRUE(xids.lookup(3, held));
    xids.store(3, named("again"));
    ASSERT_TRUE(xids.lookup(3, r));
    EXPECT_EQ(r.get(), held.get());
    EXPECT_EQ(r->fileName, "again");
}

TEST(FileHandleCacheTest, PathHelpers) {
    struct Case {
        std::string path, name, full;
    } cases[] = {{"/export", "..", "/"}, {"", "docs", "docs"},  {"a", "", "a"},    {"", "..", ""},
                 {"a", ".", "a"},        {"a/b", "c", "a/b/c"}, {"a/b", "..", "a"}};
    for (const auto& c : cases)
        EXPECT_EQ(FileHandleKeyValue::getFullFileName(c.path, c.name), c.full) << c.path << " " << c.name;
    EXPECT_EQ(FileHandleKeyValue::getFileNameFromPath("a/b/c.txt"), "c.txt");
    EXPECT_EQ(FileHandleKeyValue::getFileNameFromPath(".."), "");
    EXPECT_EQ(FileHandleKeyValue::getParentPath("c.txt"), "");
    EXPECT_EQ(FileHandleKeyValue::getParentPath("a/b/c"), "a/b");
    EXPECT_EQ(FileHandleKeyValue::getParentPath(".."), "..");
}

}  // namespace nfs_handler_test
