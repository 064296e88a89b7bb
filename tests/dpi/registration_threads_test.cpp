// Registration and signature switches flipped by the configuration path while processing threads
// run their workers (run under ThreadSanitizer).
#include "dpi/support/dpi_engine.hpp"

#include <gtest/gtest.h>
#include <dpi/protocol.hpp>

#include <atomic>
#include <thread>
#include <vector>

namespace dpi_registration_threads_test {

TEST(DpiThreadsTest, RegistrationChangesWhileWorkersProcess) {
    qmdpi_engine* engine = qmdpi_engine_create("injection_mode=stream;nb_workers=2;nb_flows=1000");
    qmdpi_bundle* bundle = qmdpi_bundle_create_from_file(engine, nullptr);
    ASSERT_EQ(qmdpi_bundle_activate(bundle), 0);
    std::vector<qmdpi_worker*> workers = {qmdpi_worker_create(engine), qmdpi_worker_create(engine)};
    const std::string query = std::string("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12) +
                              std::string(
                                  "\x01"
                                  "a\x07"
                                  "example\x00\x00\x01\x00\x01",
                                  15);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> ends{0};
    std::vector<std::thread> threads;
    for (qmdpi_worker* w : workers) {
        threads.emplace_back([&, w] {
            uint8_t a[4] = {10, 0, 0, 1};
            for (uint16_t port = 1; !stop.load(); ++port) {
                qmdpi_flow* f = qmdpi_flow_create(w, QMDPI_PROTO_IP, QMDPI_PROTO_UDP, a, port, a, 53);
                qmdpi_result* r = nullptr;
                qmdpi_worker_pdu_set(w, query.data(), static_cast<int>(query.size()), nullptr, 0,
                                     QMDPI_DIR_CTS, 0);
                if (qmdpi_worker_process(w, f, &r) == 0) {
                    int index = 0, proto, id, len, flags;
                    const char* value;
                    while (qmdpi_result_attr_getnext_with_index(r, &proto, &index, &id, &value, &len,
                                                                &flags) == 0)
                        if (id == QMDPI_ATTR_END_OF_MESSAGE) ends.fetch_add(1);
                }
                qmdpi_flow_destroy(w, f, nullptr);
            }
        });
    }
    // The configuration path: switch DNS's attributes and signature on and off, read counters.
    for (int i = 0; i < 2000 || ends.load() == 0; ++i) {
        qmdpi_bundle_attr_register(bundle, "dns", "end_of_message");
        qmdpi_bundle_attr_register(bundle, "dns", "query");
        qmdpi_bundle_signature_disable(bundle, "dns");
        qmdpi_bundle_signature_enable(bundle, "dns");
        qmdpi_bundle_attr_unregister(bundle, "dns", "query");
        (void)dpi::protocolCounters(engine, 32);
        if (i > 1000000) break;
    }
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_GT(ends.load(), 0u);
    EXPECT_EQ(dpi::protocolCounters(engine, 32).messages, ends.load());
    for (qmdpi_worker* w : workers) qmdpi_worker_destroy(w);
    qmdpi_bundle_destroy(bundle);
    qmdpi_engine_destroy(engine);
}

}  // namespace dpi_registration_threads_test
