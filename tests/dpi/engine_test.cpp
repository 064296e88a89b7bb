// The engine's C interface: start-up, catalogue, flows, classification budget, offload,
// registration, shutdown walk and the error calls.
#include "dpi/support/dpi_engine.hpp"

#include <dpi/qmdpi.h>
#include <gtest/gtest.h>
#include <dpi/catalogue.hpp>
#include <dpi/protocol.hpp>

#include <set>
#include <string>
#include <utility>
#include <vector>

using dpitest::Engine;

namespace dpi_engine_test {

// A DNS query for "a.example" type A.
const std::string kDnsQuery =
    std::string("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12) + std::string(
                                                                              "\x01"
                                                                              "a\x07"
                                                                              "example\x00\x00\x01\x00\x01",
                                                                              15);

TEST(DpiEngineTest, ConfigurationTextIsCheckedAndReadBack) {
    struct Case {
        const char* text;
        int workers;  // 0: refused
    } cases[] = {
        {"injection_mode=stream;nb_workers=3;nb_flows=100000", 3},
        {"nb_workers=2", 2},
        {"", 1},
        {"nb_workers=0", 0},
        {"nb_workers=x", 0},
        {"nb_flows=-5", 0},
        {"injection_mode=packet", 0},
        {"colour=blue", 0},
        {"nb_workers", 0},
    };
    for (const auto& c : cases) {
        qmdpi_engine* e = qmdpi_engine_create(c.text);
        if (!c.workers) {
            EXPECT_EQ(e, nullptr) << c.text;
            EXPECT_EQ(qmdpi_error_get(), QMDPI_EINVAL) << c.text;
            EXPECT_STRNE(qmdpi_error_get_string(nullptr, qmdpi_error_get()), nullptr);
            continue;
        }
        ASSERT_NE(e, nullptr) << c.text;
        EXPECT_EQ(qmdpi_engine_config_get(e, "nb_workers"), c.workers) << c.text;
        EXPECT_LT(qmdpi_engine_config_get(e, "no_such_key"), 0);
        qmdpi_engine_destroy(e);
    }
}

TEST(DpiEngineTest, WorkersAreLimitedAndEngineDestroyTakesWhatIsLeft) {
    qmdpi_engine* e = qmdpi_engine_create("nb_workers=2;nb_flows=2");
    qmdpi_worker* w1 = qmdpi_worker_create(e);
    qmdpi_worker* w2 = qmdpi_worker_create(e);
    ASSERT_TRUE(w1 && w2);
    EXPECT_EQ(qmdpi_worker_create(e), nullptr);
    EXPECT_EQ(qmdpi_error_get(), QMDPI_ELIMIT);
    qmdpi_bundle* b = qmdpi_bundle_create_from_file(e, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(qmdpi_bundle_create_from_file(e, nullptr), nullptr);  // one bundle per engine
    uint8_t a[4] = {10, 0, 0, 1};
    ASSERT_NE(qmdpi_flow_create(w1, QMDPI_PROTO_IP, QMDPI_PROTO_UDP, a, 1, a, 53), nullptr);
    ASSERT_NE(qmdpi_flow_create(w2, QMDPI_PROTO_IP, QMDPI_PROTO_UDP, a, 2, a, 53), nullptr);
    EXPECT_EQ(qmdpi_flow_create(w2, QMDPI_PROTO_IP, QMDPI_PROTO_UDP, a, 3, a, 53), nullptr);  // nb_flows
    EXPECT_EQ(qmdpi_error_get(), QMDPI_ELIMIT);
    EXPECT_EQ(qmdpi_bundle_flow_get_count(b), 2);
    qmdpi_engine_destroy(e);  // workers, their flows and the bundle go with it (ASan checks)
}

// Workers take the flow budget in leases: whatever one holds in spare, another still gets every
// flow up to the limit, and never one more.
TEST(DpiEngineTest, FlowLimitIsExactAcrossWorkers) {
    struct Case {
        int limit, first, workers;  // flows the first worker makes before the others try
    };
    for (const Case c : {Case{2, 1, 2}, Case{33, 1, 3}, Case{100, 70, 2}, Case{100, 100, 3}}) {
        const std::string config =
            "nb_workers=" + std::to_string(c.workers) + ";nb_flows=" + std::to_string(c.limit);
        qmdpi_engine* e = qmdpi_engine_create(config.c_str());
        qmdpi_bundle* b = qmdpi_bundle_create_from_file(e, nullptr);
        std::vector<qmdpi_worker*> workers;
        for (int i = 0; i < c.workers; ++i) workers.push_back(qmdpi_worker_create(e));
        uint8_t a[4] = {10, 0, 0, 1};
        std::vector<std::pair<qmdpi_worker*, qmdpi_flow*>> flows;
        uint16_t port = 1;
        auto make = [&](qmdpi_worker* w) {
            qmdpi_flow* f = qmdpi_flow_create(w, QMDPI_PROTO_IP, QMDPI_PROTO_UDP, a, port++, a, 53);
            if (f) flows.emplace_back(w, f);
            return f != nullptr;
        };
        for (int i = 0; i < c.first; ++i) ASSERT_TRUE(make(workers[0])) << c.limit << " " << i;
        // The others, in turn, take the rest.
        for (int i = c.first; i < c.limit; ++i) ASSERT_TRUE(make(workers[1 + i % (c.workers - 1)])) << i;
        for (qmdpi_worker* w : workers) {
            EXPECT_FALSE(make(w)) << c.limit;
            EXPECT_EQ(qmdpi_error_get(), QMDPI_ELIMIT);
        }
        EXPECT_EQ(qmdpi_bundle_flow_get_count(b), c.limit);
        // A flow ended on one worker makes room for a flow on another.
        ASSERT_EQ(qmdpi_flow_destroy(flows[0].first, flows[0].second, nullptr), 0);
        flows.erase(flows.begin());
        EXPECT_EQ(qmdpi_bundle_flow_get_count(b), c.limit - 1);
        EXPECT_TRUE(make(workers.back()));
        EXPECT_FALSE(make(workers[0]));
        for (auto [w, f] : flows) ASSERT_EQ(qmdpi_flow_destroy(w, f, nullptr), 0);
        EXPECT_EQ(qmdpi_bundle_flow_get_count(b), 0);
        // A worker that goes gives back what it held.
        qmdpi_worker_destroy(workers.back());
        workers.pop_back();
        flows.clear();
        for (int i = 0; i < c.limit; ++i) ASSERT_TRUE(make(workers[0])) << i;
        EXPECT_FALSE(make(workers[0]));
        qmdpi_engine_destroy(e);
    }
}

TEST(DpiEngineTest, CatalogueIsOneConsistentTable) {
    std::set<int> ids;
    std::set<std::string> names;
    for (const auto& p : dpi::protocols()) {
        EXPECT_TRUE(ids.insert(p.id).second) << p.id;
        EXPECT_TRUE(names.insert(p.name).second) << p.name;
    }
    for (const auto& p : dpi::protocols()) EXPECT_TRUE(p.parent == 0 || ids.count(p.parent)) << p.name;
    // The ids the handlers use.
    for (int id : {9,   29,  32,  45,  67,  75,  90,  94,  100, 110, 118, 126, 131,  147, 150, 158,
                   167, 174, 175, 182, 185, 186, 190, 198, 208, 213, 602, 738, 2822, 947, 4})
        EXPECT_TRUE(ids.count(id)) << id;
    auto attrs = dpi::attributes();
    for (size_t i = 0; i < attrs.size(); ++i) {
        const auto& a = attrs[i];
        EXPECT_TRUE(a.protocol == 0 || ids.count(a.protocol)) << a.name;
        if (i)
            EXPECT_TRUE(attrs[i - 1].protocol < a.protocol ||
                        (attrs[i - 1].protocol == a.protocol && attrs[i - 1].id < a.id))
                << "catalogue not sorted at " << a.name;
        EXPECT_TRUE(a.parent == 0 || dpi::findAttr(a.protocol, a.parent)) << a.name;
        EXPECT_EQ(dpi::findAttr(a.protocol, a.name), &a) << "attribute name not unique: " << a.name;
    }
    // The types terms fed by DNS attributes must have in the vocabulary.
    EXPECT_EQ(dpi::vocabularyTypeOf(dpi::findAttr(32, 6)->type), 6);     // transaction id: uint32
    EXPECT_EQ(dpi::vocabularyTypeOf(dpi::findAttr(32, 10)->type), 13);   // address: text
    EXPECT_EQ(dpi::vocabularyTypeOf(dpi::findAttr(67, 530)->type), 19);  // body bytes: blob
    EXPECT_EQ(dpi::vocabularyTypeOf(dpi::findAttr(32, 617)->type), 0);
    for (const auto& d : dpi::registeredProtocols()) {
        ASSERT_NE(dpi::findProtocol(d.id), nullptr) << d.name;
        EXPECT_STREQ(dpi::findProtocol(d.id)->name, d.name);
    }
}

TEST(DpiEngineTest, CatalogueLookupsThroughTheInterface) {
    Engine e;
    const qmdpi_signature* s = qmdpi_worker_signature_get_byid(e.worker, e.bundle, 32);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(qmdpi_signature_id_get(s), 32);
    EXPECT_STREQ(qmdpi_signature_name_get(s), "dns");

    const qmdpi_attr* a = qmdpi_worker_attr_get_byid(e.worker, e.bundle, 32, 6);
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(qmdpi_attr_name_get(a), "transaction_id");
    EXPECT_EQ(qmdpi_attr_datatype_get(a), QMDPI_DT_UINT16);
    EXPECT_EQ(qmdpi_attr_parent_id_get(qmdpi_worker_attr_get_byid(e.worker, e.bundle, 32, 17)), 9);
    // The end mark exists for every protocol.
    for (int proto : {32, 67, 199})
        EXPECT_NE(qmdpi_worker_attr_get_byid(e.worker, e.bundle, proto, QMDPI_ATTR_END_OF_MESSAGE), nullptr)
            << proto;

    EXPECT_EQ(qmdpi_worker_signature_get_byid(e.worker, e.bundle, 31337), nullptr);
    EXPECT_EQ(qmdpi_error_get(), QMDPI_ENOTFOUND);
    EXPECT_EQ(qmdpi_worker_attr_get_byid(e.worker, e.bundle, 32, 9999), nullptr);
    EXPECT_EQ(qmdpi_error_get(), QMDPI_ENOTFOUND);
    EXPECT_EQ(qmdpi_bundle_attr_register(e.bundle, "dns", "no_such"), QMDPI_ENOTFOUND);
    EXPECT_EQ(qmdpi_bundle_attr_register(e.bundle, "nope", "query"), QMDPI_ENOTFOUND);
    EXPECT_EQ(qmdpi_bundle_attr_register(e.bundle, "dns", "query"), 0);
    EXPECT_EQ(qmdpi_bundle_signature_disable(e.bundle, "sharepoint_document"), QMDPI_ENOTFOUND);
}

TEST(DpiEngineTest, ForeachPermittedVisitsEverySignatureAndStopsOnFailure) {
    Engine e;
    std::set<int> seen;
    auto collect = [](qmdpi_bundle*, const qmdpi_signature* s, void* user) {
        static_cast<std::set<int>*>(user)->insert(qmdpi_signature_id_get(s));
        return 0;
    };
    EXPECT_EQ(qmdpi_bundle_signature_foreach_permitted(e.bundle, collect, &seen), 0);
    EXPECT_EQ(seen.size(), dpi::protocols().size());
    int calls = 0;
    auto failAt3 = [](qmdpi_bundle*, const qmdpi_signature*, void* user) {
        return ++*static_cast<int*>(user) == 3 ? -7 : 0;
    };
    EXPECT_EQ(qmdpi_bundle_signature_foreach_permitted(e.bundle, failAt3, &calls), -7);
    EXPECT_EQ(calls, 3);
}

TEST(DpiEngineTest, FlowsNeedTcpOrUdpAndAPduBeforeProcessing) {
    Engine e;
    uint8_t a[16] = {};
    EXPECT_EQ(qmdpi_flow_create(e.worker, QMDPI_PROTO_IP, 132 /* SCTP */, a, 1, a, 2), nullptr);
    EXPECT_EQ(qmdpi_error_get(), QMDPI_EINVAL);
    EXPECT_EQ(qmdpi_flow_create(e.worker, 99, QMDPI_PROTO_TCP, a, 1, a, 2), nullptr);
    qmdpi_flow* f = e.flow(false);
    qmdpi_result* r = nullptr;
    EXPECT_EQ(qmdpi_worker_process(e.worker, f, &r), QMDPI_ESTATE);
    EXPECT_EQ(qmdpi_worker_pdu_set(e.worker, "x", 1, nullptr, 0, 3, 0), QMDPI_EINVAL);
}

TEST(DpiEngineTest, ClassifiedFlowReportsPathAndDirection) {
    Engine e;
    qmdpi_flow* f = e.flow(false, 40000, 53, true);
    auto fed = e.feed(f, true, kDnsQuery);
    ASSERT_EQ(fed.status, 0);
    EXPECT_EQ(fed.path, (std::vector<int>{QMDPI_PROTO_BASE, QMDPI_PROTO_IP6, QMDPI_PROTO_UDP, 32}));
    EXPECT_EQ(fed.flags >> QMDPI_RFLAG_DIR_SHIFT & 3, 1u);
    EXPECT_TRUE(fed.offload());  // nothing registered: nothing to dissect
    EXPECT_TRUE(fed.attrs.empty());
    fed = e.feed(f, false, kDnsQuery);
    EXPECT_EQ(fed.flags >> QMDPI_RFLAG_DIR_SHIFT & 3, 2u);
    EXPECT_EQ(dpi::protocolCounters(e.engine, 32).flows, 1u);
}

TEST(DpiEngineTest, UnrecognisedFlowBecomesUnknownWithinTheBudgetAndIsOffloaded) {
    Engine e;
    qmdpi_flow* f = e.flow(true, 40000, 7777);
    std::string noise(100, 'z');
    unsigned pieces = 0;
    dpitest::Fed fed;
    do {
        fed = e.feed(f, pieces % 2 == 0, noise);
        ++pieces;
    } while (!fed.offload() && pieces < 100);
    EXPECT_TRUE(fed.offload());
    EXPECT_LE(pieces, dpi::kProbePieces);
    EXPECT_TRUE(fed.path.empty());  // no path: protocol 4
    // A probe that could still say yes ("GE" is the start of "GET ") keeps the flow open, but
    // only within the same budget.
    qmdpi_flow* g = e.flow(true, 40001, 7777);
    for (pieces = 0; pieces < 100 && !(fed = e.feed(g, true, "GE")).offload(); ++pieces) {
    }
    EXPECT_LT(pieces, dpi::kProbePieces);
}

TEST(DpiEngineTest, AProbeThatRuledAFlowOutIsNotAskedAgain) {
    Engine e;
    // Every UDP probe says no to the first datagram: the flow is decided at once, and a DNS query
    // that follows is not offered to the DNS probe any more.
    qmdpi_flow* f = e.flow(false);
    auto fed = e.feed(f, true, std::string(40, 'z'));
    EXPECT_TRUE(fed.offload());
    EXPECT_EQ(fed.protocol(), QMDPI_PROTO_UNKNOWN);
    EXPECT_EQ(e.feed(f, true, kDnsQuery).protocol(), QMDPI_PROTO_UNKNOWN);
    EXPECT_EQ(dpi::protocolCounters(e.engine, 32).flows, 0u);
}

TEST(DpiEngineTest, PortHintsOnlyBreakTiesAndDisabledSignaturesAreNotProbed) {
    Engine e;
    // DNS on the HTTP port is still DNS; HTTP on the DNS port is still HTTP.
    EXPECT_EQ(e.feed(e.flow(false, 40000, 80), true, kDnsQuery).protocol(), 32);
    EXPECT_EQ(e.feed(e.flow(true, 40000, 53), true, "GET / HTTP/1.1\r\n").protocol(), 67);
    ASSERT_EQ(qmdpi_bundle_signature_disable(e.bundle, "dns"), 0);
    auto fed = e.feed(e.flow(false), true, kDnsQuery);
    EXPECT_EQ(fed.protocol(), QMDPI_PROTO_UNKNOWN);
    EXPECT_TRUE(fed.offload());
}

TEST(DpiEngineTest, ProtocolWithoutDissectorIsOffloadedOnceClassified) {
    Engine e;
    qmdpi_flow* f = e.flow(true, 40000, 443);
    auto fed = e.feed(f, true, std::string("\x16\x03\x01\x00\x40\x01\x00\x00\x3c\x03\x03", 11));
    EXPECT_EQ(fed.protocol(), 199);
    EXPECT_TRUE(fed.offload());
    auto last = e.destroy(f);
    EXPECT_EQ(last.protocol(), 199);
}

TEST(DpiEngineTest, OnlyRegisteredAttributesAreReported) {
    Engine e;
    ASSERT_EQ(qmdpi_bundle_attr_register(e.bundle, "dns", "query"), 0);
    ASSERT_EQ(qmdpi_bundle_attr_register(e.bundle, "dns", "end_of_message"), 0);
    auto fed = e.feed(e.flow(false), true, kDnsQuery);
    ASSERT_EQ(fed.ids(), (std::vector<int>{581, QMDPI_ATTR_END_OF_MESSAGE}));
    EXPECT_EQ(fed.attrs[0].value, "a.example");
    EXPECT_EQ(fed.attrs[1].flags, int(QMDPI_AFLAG_END));
    ASSERT_EQ(qmdpi_bundle_attr_unregister(e.bundle, "dns", "query"), 0);
    EXPECT_EQ(e.feed(e.flow(false), true, kDnsQuery).ids(), (std::vector<int>{QMDPI_ATTR_END_OF_MESSAGE}));
    auto counters = dpi::protocolCounters(e.engine, 32);
    EXPECT_EQ(counters.attributes, 3u);
    EXPECT_EQ(counters.messages, 2u);
    const qmdpi_result_item* items = nullptr;
    const char* bytes = nullptr;
    EXPECT_EQ(qmdpi_result_items_get(nullptr, &items, &bytes), QMDPI_EINVAL);
}

TEST(DpiEngineTest, ShutdownWalkVisitsEveryFlowOfAWorker) {
    Engine e;
    for (uint16_t port = 1; port <= 5; ++port) e.flow(port % 2, port, 53);
    EXPECT_EQ(qmdpi_bundle_flow_get_count(e.bundle), 5);
    int walked = 0;
    for (qmdpi_flow* f = qmdpi_bundle_get_gc_head(e.worker, e.bundle); f;) {
        qmdpi_flow* next = qmdpi_bundle_get_gc_next(f);
        EXPECT_EQ(qmdpi_flow_destroy(e.worker, f, nullptr), 0);
        f = next;
        ++walked;
    }
    EXPECT_EQ(walked, 5);
    EXPECT_EQ(qmdpi_bundle_flow_get_count(e.bundle), 0);
}

TEST(DpiEngineTest, ValuesAreFormattedAsText) {
    Engine e;
    char buf[64];
    auto text = [&](int proto, int attr, const void* v, int n, int size = 64) {
        int rc = qmdpi_worker_data_attr_to_buffer(e.worker, e.bundle, buf, size, proto, attr, 0,
                                                  static_cast<const char*>(v), n);
        return rc < 1 ? std::string("<") + std::to_string(rc) + ">" : std::string(buf);
    };
    uint16_t id = 4660;
    uint32_t code = 3;
    uint8_t v4[4] = {192, 0, 2, 7};
    uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    int64_t tv[2] = {2, 500};
    EXPECT_EQ(text(32, 6, &id, 2), "4660");
    EXPECT_EQ(text(32, 15, &code, 4), "3");
    EXPECT_EQ(text(32, 10, v4, 4), "192.0.2.7");
    EXPECT_EQ(text(32, 11, v6, 16), "2001:db8::1");
    EXPECT_EQ(text(32, 16, tv, 16), "2.000500");
    EXPECT_EQ(text(67, 530, "\x01\xff", 2), "01ff");
    int32_t error = -2146232060;
    EXPECT_EQ(text(208, 845, &error, 4), "-2146232060");        // signed
    EXPECT_EQ(text(175, 8, "4.25", 4), "4.25");                 // decimal text as it came
    EXPECT_EQ(text(32, 581, "example.org", 11, 8), "example");  // cut to the buffer, NUL kept
    EXPECT_EQ(text(32, 6, &id, 1), "<-1>");                     // too short for its type
    EXPECT_EQ(text(32, 4242, &id, 2), "<-3>");
    EXPECT_EQ(text(32, 10, nullptr, 0), "<-1>");
}

}  // namespace dpi_engine_test
