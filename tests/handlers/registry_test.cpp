// The handler registry with test-only classes of every switching kind, added
// through the registry's extra lines: enabling and the engine's registrations
// follow the configured streams, extra attributes are registered at engine
// start, the SQL switch, a parent handing a child protocol's attributes to its
// child, TDS 7 flows reported as TDS, and packets after an offload counted in
// their own direction.
#include "qosmos/support/l3_support.hpp"

#include <qosmos/FlowDirectionProtocolHandler.hpp>
#include <qosmos/HierarchicalProtocolHandler.hpp>
#include <qosmos/NfsProtocolHandler.hpp>
#include <qosmos/ProtocolHandlerFactory.hpp>
#include <qosmos/QosmosProtocol.hpp>
#include <qosmos/ScalarProtocolHandler.hpp>
#include <qosmos/SqlTermExtractorBase.hpp>

#include <expect_throw.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace registry_test {

using namespace qosmos::handlers;
using namespace l3test;

// Tables on real catalogue attributes, mapped to terms of the shipped vocabulary.
constexpr _TERM_ATTR_TUPLE kOnOffTerms[] = {{0, 555, "dns.name"}, {0, 617, "icmp.event"}, {0, 0, nullptr}};
constexpr _TERM_ATTR_TUPLE kOnOnlyTerms[] = {{0, 555, "dns.host"}, {0, 617, "igmp.event"}, {0, 0, nullptr}};
constexpr _TERM_ATTR_TUPLE kOwnTerms[] = {{0, 607, "dns.name"}, {0, 617, "arp.event"}, {0, 0, nullptr}};
constexpr _TERM_ATTR_TUPLE kAvpTerms[] = {
    {0, 14, "dns.transaction-id"}, {0, 617, "icmp.type"}, {0, 0, nullptr}};
constexpr _TERM_ATTR_TUPLE kSqlTerms[] = {{0, 581, "dns.query"}, {0, 617, "icmp.code"}, {0, 0, nullptr}};

template <class T, int id, const _TERM_ATTR_TUPLE* terms>
class Paired : public HierarchicalProtocolHandler<T, id, TermExtractor, 5ul> {
public:
    static const _TERM_ATTR_TUPLE* getAttributeMappingTable() { return terms; }
    static void setVocabulary(const ferrowind::Vocabulary& v) { T::m_term_map.init(id, terms, v); }
};

class OnOffClass : public Paired<OnOffClass, 75, kOnOffTerms> {};
class AvpClass : public Paired<AvpClass, 158, kAvpTerms> {};

class OnOnlyClass : public FlowDirectionProtocolHandler<OnOnlyClass, 45, TermExtractor> {
public:
    static const _TERM_ATTR_TUPLE* getAttributeMappingTable() { return kOnOnlyTerms; }
};

class SqlClass : public FlowDirectionProtocolHandler<SqlClass, 126, SqlTermExtractorBase> {
public:
    static const _TERM_ATTR_TUPLE* getAttributeMappingTable() { return kSqlTerms; }
    static void setOwnSwitches(const ferrowind::Vocabulary& v, const std::set<TermRef>& wanted) {
        SqlTermExtractorBase::setSqlSwitch(v, wanted);
    }
};

// Its own rule: enabled by either of two terms; registration stays when disabled.
class OwnClass : public Paired<OwnClass, 186, kOwnTerms> {
public:
    static void setEventTerms(const ferrowind::Vocabulary& v, const std::set<TermRef>& wanted) {
        switchClass(wanted.count(v.findTerm("arp.event")) || wanted.count(v.findTerm("dns.query")),
                    HandlerSwitching::onOnly);
    }
};

// No term table: its own enable switch and its own registration, and one
// event per flow into which every packet is counted.
class OwnHooksClass : public ScalarProtocolHandler<OwnHooksClass> {
public:
    static TermRef eventTermRef() { return m_event_term.load(); }
    int getId() const override { return 198; }
    bool isEnabled() const override { return m_is_enabled; }
    std::uint32_t attr_count() const override { return 0; }
    bool processQosmosEvent(EventContainer&, FlowPacketContext&, const FlowTerms&,
                            QosmosAttrInfo* attr) override {
        initEvent(attr);
        return false;
    }
    bool processFlowContext(EventContainer& events, const FlowPacketContext& ctx,
                            const FlowTerms& t) override {
        initEvent(nullptr);
        return ScalarProtocolHandler::processFlowContext(events, ctx, t);
    }
    static void setVocabulary(const ferrowind::Vocabulary& v) {
        m_event_term = findTerm(v, "flow.tcp-event");
    }
    static void setEventTerms(const ferrowind::Vocabulary&, const std::set<TermRef>& wanted) {
        m_is_enabled = wanted.count(m_event_term.load()) != 0;
        if (!QosmosDpiManager::running()) return;
        if (m_is_enabled)
            setProtocolAttributeHooks();
        else
            removeProtocolAttributeHooks();
    }
    static void setProtocolAttributeHooks() {
        if (m_hooks_registered || !m_is_enabled) return;
        QosmosDpiManager::regAttrInternal(198, 1, true);
        m_hooks_registered = true;
    }
    static void removeProtocolAttributeHooks() {
        if (!m_hooks_registered) return;
        QosmosDpiManager::regAttrInternal(198, 1, false);
        m_hooks_registered = false;
    }
    static inline std::atomic<TermRef> m_event_term{0};
};

constexpr _TERM_ATTR_TUPLE kFailingTerms[] = {{0, 617, "icmp.event"}, {0, 0, nullptr}};

class FailingClass : public Paired<FailingClass, 199, kFailingTerms> {
public:
    bool processQosmosEvent(EventContainer& events, FlowPacketContext&, const FlowTerms&,
                            QosmosAttrInfo*) override {
        events.emplace_back();  // appended before it failed: still delivered, so counted
        throw std::runtime_error("bad attribute");
    }
};

class TdsLike : public FlowDirectionProtocolHandler<TdsLike, 208, TermExtractor> {
public:
    static const _TERM_ATTR_TUPLE* getAttributeMappingTable() { return kSqlTerms; }
};

using enum HandlerSwitching;

const std::vector<HandlerDef>& testLines() {
    static const std::vector<HandlerDef> lines = {
        define<OwnHooksClass>(198, "flow.tcp-event", own),
        define<OnOffClass>(75, "icmp.event", onAndOff, {695}),
        define<OnOnlyClass>(45, "igmp.event", onOnly),
        define<AvpClass>(158, "icmp.type", onAndOff, {30, 31}, {}, ExtraRegistration::whetherOff),
        define<OwnClass>(186, "arp.event", own, {513}),
        define<TdsLike>(208, "icmp.code", onOnly),
        define<FailingClass>(199, "icmp.event", onAndOff),
    };
    return lines;
}

// The test lines while a test runs with other lines.
struct LinesDuringTest {
    explicit LinesDuringTest(std::span<const HandlerDef> lines) { setExtraHandlerLines(lines); }
    ~LinesDuringTest() { setExtraHandlerLines(testLines()); }
};

class RegistryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setExtraHandlerLines(testLines());
        ProtocolHandlerFactory().setVocabulary(vocabulary());
    }
    static void TearDownTestSuite() {
        // The test classes take no part in later suites.
        ProtocolHandlerFactory().setEventTerms(vocabulary(), {});
        setExtraHandlerLines({});
    }
    void SetUp() override {
        makeProxy({"dns.event"})->setProcessorCount(2);  // the engine runs, as in the program
    }
    static void configure(const std::set<std::string>& wanted) { makeProxy(wanted); }
    static bool registered(int protocol, int attribute) {
        return QosmosDpiManager::attrRegistered(protocol, attribute);
    }
};

TEST_F(RegistryTest, CreateMakesHandlersOnlyForItsLines) {
    ProtocolHandlerFactory registry;
    ferrowind::EventFactory factory;
    for (int id : {0, 4, 947, 99999}) EXPECT_FALSE(registry.create(id, factory)) << id;
    for (const HandlerDef& d : testLines()) {
        auto h = registry.create(d.id, factory);
        ASSERT_TRUE(h) << d.id;
        EXPECT_EQ(d.id, h->getId());
    }
    // A line whose switching does not say what the class supplies is refused when the table is built.
    EXPECT_THROW(define<OnOffClass>(75, "icmp.event", own), std::logic_error);
    EXPECT_THROW(define<OwnClass>(186, "arp.event", onAndOff), std::logic_error);
}

// Lines set after the first flow are found, and of two lines for one id the first makes the handler.
TEST_F(RegistryTest, CreateFindsLinesSetLaterAndTakesTheFirstOfAnId) {
    ProtocolHandlerFactory registry;
    ferrowind::EventFactory factory;
    ASSERT_TRUE(registry.create(199, factory));
    EXPECT_FALSE(registry.create(99998, factory));
    const std::vector<HandlerDef> lines = {define<OnOnlyClass>(99998, "igmp.event", onOnly),
                                           define<OnOffClass>(99998, "icmp.event", onAndOff)};
    {
        LinesDuringTest during(lines);
        auto h = registry.create(99998, factory);
        ASSERT_TRUE(h);
        EXPECT_EQ(45, h->getId());  // OnOnlyClass's
        EXPECT_FALSE(registry.create(199, factory));
    }
    EXPECT_FALSE(registry.create(99998, factory));
    EXPECT_TRUE(registry.create(199, factory));
}

TEST_F(RegistryTest, EachSwitchingKindFollowsTheConfiguredStreams) {
    configure({"icmp.event", "igmp.event", "arp.event", "flow.tcp-event"});
    struct Case {
        const char* what;
        std::atomic<bool>& enabled;
        int protocol, attribute;
    };
    const Case cases[] = {
        {"on and off", OnOffClass::m_is_enabled, 75, 555},
        {"on only", OnOnlyClass::m_is_enabled, 45, 555},
        {"own switch", OwnClass::m_is_enabled, 186, 607},
        {"own registration", OwnHooksClass::m_is_enabled, 198, 1},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(c.enabled) << c.what;
        EXPECT_TRUE(registered(c.protocol, c.attribute)) << c.what;
        EXPECT_TRUE(registered(c.protocol, QMDPI_ATTR_END_OF_MESSAGE) || c.protocol == 198) << c.what;
    }

    configure({"dns.event"});  // none of them wanted
    for (const Case& c : cases) EXPECT_FALSE(c.enabled) << c.what;
    EXPECT_FALSE(registered(75, 555));  // on and off: unregistered
    EXPECT_TRUE(registered(45, 555));   // on only: stays
    EXPECT_TRUE(registered(186, 607));  // the class's own rule keeps it
    EXPECT_FALSE(registered(198, 1));   // the class's own registration removed it

    configure({"dns.query"});  // the own class's second term
    EXPECT_TRUE(OwnClass::m_is_enabled);
    EXPECT_FALSE(OnOffClass::m_is_enabled);
}

TEST_F(RegistryTest, ExtraAttributesAreRegisteredOnlyAtEngineStart) {
    ProtocolHandlerFactory registry;
    configure({"dns.event"});
    registry.removeProtocolAttributeHooks();
    // The engine start of SetUp registered them, the class being disabled; unregistering
    // leaves them.
    EXPECT_TRUE(registered(158, 30));
    QosmosDpiManager::regAttrInternal(158, 30, false);
    QosmosDpiManager::regAttrInternal(158, 31, false);
    EXPECT_FALSE(registered(75, 695));
    configure({"icmp.event"});  // enabled with the engine running: its term map only
    EXPECT_TRUE(registered(75, 555));
    EXPECT_FALSE(registered(75, 695));
    EXPECT_FALSE(registered(158, 30));
    EXPECT_FALSE(registered(186, 513));

    OnOffClass::m_hooks_registered = false;  // as before the engine's first start
    registry.setProtocolAttributeHooks();
    EXPECT_TRUE(registered(75, 695));
    // The AVP attributes whether their class is enabled or not; its term map only when it is.
    EXPECT_FALSE(AvpClass::m_is_enabled);
    EXPECT_TRUE(registered(158, 30) && registered(158, 31));
    EXPECT_FALSE(registered(158, 14));
    EXPECT_FALSE(registered(186, 513));  // the own class is disabled: nothing of it

    configure({"arp.event"});
    OwnClass::m_hooks_registered = false;
    registry.setProtocolAttributeHooks();
    EXPECT_TRUE(registered(186, 513) && registered(186, 607));
    // The IMAP-like class was disabled by the last streams: its term map went, its extra
    // attribute stays until a class registered at the engine start is unregistered.
    EXPECT_FALSE(registered(75, 555));
    EXPECT_TRUE(registered(75, 695));
    registry.removeProtocolAttributeHooks();
    EXPECT_FALSE(registered(186, 513) || registered(186, 607));
}

TEST_F(RegistryTest, SqlAnalysisSwitch) {
    ferrowind::Vocabulary withBoth(vocabulary());  // the shipped sql terms
    ASSERT_NE(0u, withBoth.findTerm("sql.affected-tables"));
    ASSERT_NE(0u, withBoth.findTerm("sql.statement-type"));
    ferrowind::Vocabulary tablesOnly(withBoth);
    tablesOnly.removeTerm("sql.statement-type");
    ferrowind::Vocabulary neither(tablesOnly);
    neither.removeTerm("sql.affected-tables");
    const auto ref = [](const ferrowind::Vocabulary& v, const char* id) { return v.findTerm(id); };
    struct Case {
        const char* what;
        const ferrowind::Vocabulary& vocabulary;
        std::set<TermRef> wanted;
        bool parse;
    };
    const Case cases[] = {
        {"tables wanted", withBoth, {ref(withBoth, "sql.affected-tables")}, true},
        {"statement type wanted", withBoth, {ref(withBoth, "sql.statement-type")}, true},
        {"neither wanted", withBoth, {ref(withBoth, "dns.event")}, false},
        {"tables wanted, no statement type known",
         tablesOnly,
         {ref(tablesOnly, "sql.affected-tables")},
         true},
    };
    static const std::vector<HandlerDef> withSql = [] {
        auto lines = testLines();
        lines.push_back(define<SqlClass>(126, "icmp.code", onOnly));
        return lines;
    }();
    LinesDuringTest during(withSql);
    ProtocolHandlerFactory registry;
    for (const Case& c : cases) {
        SqlTermExtractorBase::m_parse_sql = !c.parse;
        registry.setEventTerms(c.vocabulary, c.wanted);
        EXPECT_EQ(c.parse, SqlTermExtractorBase::m_parse_sql) << c.what;
    }
    EXPECT_THROW_MESSAGE(registry.setEventTerms(tablesOnly, {}), UnknownTermException,
                         "Protocol configuration references an unknown term: sql.statement-type");
    EXPECT_THROW_MESSAGE(registry.setEventTerms(neither, {}), UnknownTermException,
                         "Protocol configuration references an unknown term: sql.affected-tables");
    EXPECT_THROW_MESSAGE(SqlTermExtractorBase::setSqlVocabulary(tablesOnly), UnknownTermException,
                         "Protocol configuration references an unknown term: sql.statement-type");
    SqlTermExtractorBase::setSqlVocabulary(withBoth);
    EXPECT_EQ(ref(withBoth, "sql.affected-tables"), SqlTermExtractorBase::m_affected_tables_term_ref);
}

TEST_F(RegistryTest, VocabularyCheckCoversEveryLine) {
    ferrowind::Vocabulary v(vocabulary());
    v.removeTerm("arp.event");       // an own-switched class's event term
    v.removeTerm("flow.tcp-event");  // the event term of a class without a table
    v.updateTerm(ferrowind::Vocabulary::Term("dns.host", ferrowind::Vocabulary::TYPE_UINT32));
    const auto problems = ProtocolHandlerFactory::checkVocabulary(v);
    for (const char* expected :
         {"flow.tcp-event: missing", "arp.event: missing", "dns.host: vocabulary type 6, handler stores 13"})
        EXPECT_NE(std::find(problems.begin(), problems.end(), expected), problems.end()) << expected;

    static const std::vector<HandlerDef> unknownExtra = {
        define<OnOffClass>(75, "icmp.event", onAndOff, {4242})};
    LinesDuringTest during(unknownExtra);
    const auto extra = ProtocolHandlerFactory::checkVocabulary(vocabulary());
    EXPECT_EQ(std::vector<std::string>{"icmp.event: extra attribute 4242 unknown to the engine"}, extra);
}

TEST_F(RegistryTest, StatisticsCountAFailedAttributeAsAnError) {
    configure({"icmp.event"});
    const auto line = [] {
        for (const auto& s : handlerStatistics())
            if (s.id == 199) return s;
        return HandlerStatistics{};
    };
    const HandlerStatistics before = line();
    auto p = std::static_pointer_cast<QosmosProtocol>(QosmosProtocol().clone());
    const QosmosProtocol::EngineAttribute attrs[] = {{199, 617, "x", 1, 0}};
    ferrowind::EventContainer events;
    EXPECT_THROW(p->dispatchResult(events, 1u << QMDPI_RFLAG_DIR_SHIFT, 199, attrs), std::runtime_error);
    const HandlerStatistics after = line();
    EXPECT_EQ("icmp.event", after.eventTerm);
    EXPECT_EQ(before.flows + 1, after.flows);
    EXPECT_EQ(before.attributes + 1, after.attributes);
    EXPECT_EQ(before.errors + 1, after.errors);
    EXPECT_EQ(before.events + 1, after.events);
}

// The RPC parent keeps the flow while the attributes of its child protocol (NFS, 131) arrive,
// and hands them to the NFS child it makes.
TEST_F(RegistryTest, ChildProtocolAttributesReachTheParentsChild) {
    configure({"nfs.event"});
    auto p = std::static_pointer_cast<QosmosProtocol>(QosmosProtocol().clone());
    const std::uint32_t program = 100003, xid = 7;
    const char command[] = "READ";
    using A = QosmosProtocol::EngineAttribute;
    const A first[] = {{167, 1, reinterpret_cast<const char*>(&program), 4, 0},
                       {167, 5, reinterpret_cast<const char*>(&xid), 4, 0}};
    // The command opens the message (no parent: key 0), the status (under the command) gives it
    // its key, the end mark closes it.
    const A nfs[] = {{131, 1, command, 4, 0}, {131, 2, "OK", 2, 0}, {131, 617, nullptr, 0, QMDPI_AFLAG_END}};
    const unsigned clientToServer = 1u << QMDPI_RFLAG_DIR_SHIFT;
    ferrowind::EventContainer events;
    p->dispatchResult(events, clientToServer, 167, first);
    ASSERT_TRUE(dynamic_cast<RpcProtocolHandler*>(p->handler().get()));
    p->dispatchResult(events, clientToServer, 131, nfs);
    auto* parent = dynamic_cast<RpcProtocolHandler*>(p->handler().get());
    ASSERT_TRUE(parent) << "the child protocol's attributes kept the parent";
    ASSERT_TRUE(dynamic_cast<NfsProtocolHandler*>(parent->m_child.get()));
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(term("nfs.event"), events[0]->getType());
    EXPECT_EQ(std::vector<std::string>{"READ"}, texts(*events[0], "nfs.command"));

    // Another protocol that is no child replaces the parent, which finishes its child's open
    // message first.
    const char write[] = "WRITE";
    const A open[] = {{131, 1, write, 5, 0}, {131, 2, "OK", 2, 0}};
    p->dispatchResult(events, clientToServer, 131, open);
    const A other[] = {{75, 555, command, 4, 0}};
    p->dispatchResult(events, clientToServer, 75, other);
    // The first line for protocol 75 makes its handler (the program's own IMAP line, once it has one).
    ASSERT_TRUE(p->handler());
    EXPECT_NE(167, p->handler()->getId());
    EXPECT_EQ(75, p->handler()->getId());
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(std::vector<std::string>{"WRITE"}, texts(*events[1], "nfs.command"));
}

// A TCP packet of the session 10.0.0.1:40000 -> 10.0.0.2:port (or back).
struct TcpPacket {
    TcpPacket(const std::string& payload, bool fromClient, std::uint16_t port)
        : fake(SESSION_TYPE_TCP, ipv4(6, header(fromClient, port))) {
        fake.bytes[15] = fromClient ? 1 : 2;
        fake.bytes[19] = fromClient ? 2 : 1;
        fake.bytes.insert(fake.bytes.end(), payload.begin(), payload.end());
        fake.pkt.ip_hdr = fake.bytes.data();
        fake.pkt.tcp_hdr = fake.bytes.data() + 20;
        data = reinterpret_cast<const char*>(fake.bytes.data()) + 40;
        length = payload.size();
    }
    static std::vector<unsigned char> header(bool fromClient, std::uint16_t port) {
        std::vector<unsigned char> h(20, 0);
        const std::uint16_t src = fromClient ? 40000 : port, dst = fromClient ? port : 40000;
        h[0] = static_cast<unsigned char>(src >> 8), h[1] = static_cast<unsigned char>(src);
        h[2] = static_cast<unsigned char>(dst >> 8), h[3] = static_cast<unsigned char>(dst);
        h[12] = 0x50;
        return h;
    }
    FakePacket fake;
    const char* data;
    std::size_t length;
};

ferrowind::EventContainer send(QosmosProtocol& p, const TcpPacket& packet, bool fromClient) {
    ferrowind::EventContainer events;
    boost::system::error_code ec;
    p.readNext(fromClient, packet.data, packet.length, const_cast<DSSL_Pkt*>(&packet.fake.pkt), at(0), at(0),
               events, ec);
    return events;
}

TEST_F(RegistryTest, TdsSevenFlowsGoToTheTdsHandler) {
    configure({"icmp.code"});
    // PRELOGIN: header, the VERSION option (offset 6, one byte), the terminator, the byte.
    const std::string prelogin("\x12\x01\x00\x0f\x00\x00\x01\x00\x00\x00\x06\x00\x01\xff\x09", 15);
    const TcpPacket packet(prelogin, true, 1433);
    auto p = std::static_pointer_cast<QosmosProtocol>(QosmosProtocol().clone());
    send(*p, packet, true);
    EXPECT_EQ("ip:tcp:tds:tds7", p->getProtocolStack());
    ASSERT_TRUE(p->handler());
    EXPECT_EQ(208, p->handler()->getId());
}

// One event per SSL flow into which every packet is counted; nothing registered.
class SslCounter : public ScalarProtocolHandler<SslCounter> {
public:
    static TermRef eventTermRef() { return OwnHooksClass::eventTermRef(); }
    int getId() const override { return 199; }
    bool isEnabled() const override { return m_is_enabled; }
    std::uint32_t attr_count() const override { return 0; }
    bool processQosmosEvent(EventContainer&, FlowPacketContext&, const FlowTerms&,
                            QosmosAttrInfo* attr) override {
        initEvent(attr);
        return false;
    }
    bool processFlowContext(EventContainer& events, const FlowPacketContext& ctx,
                            const FlowTerms& t) override {
        initEvent(nullptr);
        return ScalarProtocolHandler::processFlowContext(events, ctx, t);
    }
    static void setVocabulary(const ferrowind::Vocabulary& v) { OwnHooksClass::setVocabulary(v); }
    static void setEventTerms(const ferrowind::Vocabulary&, const std::set<TermRef>& wanted) {
        m_is_enabled = wanted.count(eventTermRef()) != 0;
    }
    static void setProtocolAttributeHooks() {}
    static void removeProtocolAttributeHooks() {}
};

// SSL is offloaded once classified: the server's answer comes with no engine
// result, so it must be counted in its own direction, not the last result's.
TEST_F(RegistryTest, PacketsAfterAnOffloadCountInTheirOwnDirection) {
    const std::vector<HandlerDef> lines = {define<SslCounter>(199, "flow.tcp-event", own)};
    LinesDuringTest during(lines);
    configure({"flow.tcp-event"});
    const std::string request("\x16\x03\x01\x00\x05\x01\x00\x00\x01\x00", 10),
        answer("\x16\x03\x03\x00\x06\x02\x00\x00\x02\x03\x03", 11);
    const TcpPacket get(request, true, 443), reply(answer, false, 443);
    auto p = std::make_shared<QosmosProtocol>();
    p->setConfig(vocabulary(), nullptr);  // the flow terms
    send(*p, get, true);
    ASSERT_TRUE(p->handler());
    send(*p, reply, false);
    ferrowind::EventContainer events;
    p->close(events, false, false);
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(request.size(), u64(*events[0], "flow.cs-bytes"));
    EXPECT_EQ(answer.size(), u64(*events[0], "flow.sc-bytes"));
}

}  // namespace registry_test
