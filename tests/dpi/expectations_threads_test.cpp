// FTP control connections on one worker announce data ports while data connections to those
// ports run on another worker's thread (run under ThreadSanitizer): each data connection is
// adopted at most once and names only its own control connection's file.
#include "dpi/support/dpi_engine.hpp"

#include <gtest/gtest.h>
#include <dpi/ids/ftp.hpp>

#include <atomic>
#include <string>
#include <thread>

namespace dpi_expectations_threads_test {

namespace ids = dpi::ids::ftp;

dpitest::Fed feed(qmdpi_worker* w, qmdpi_flow* f, bool fromClient, const std::string& data) {
    qmdpi_worker_pdu_set(w, data.data(), static_cast<int>(data.size()), nullptr, 0,
                         fromClient ? QMDPI_DIR_CTS : QMDPI_DIR_STC, 0);
    qmdpi_result* r = nullptr;
    int rc = qmdpi_worker_process(w, f, &r);
    return dpitest::readResult(rc, rc < 0 ? nullptr : r);
}

TEST(ExpectationsThreadsTest, DataConnectionsOnAnotherWorker) {
    dpitest::Engine e;
    e.registerAll("ftp");
    qmdpi_worker* other = qmdpi_worker_create(e.engine);
    ASSERT_NE(other, nullptr);
    constexpr uint16_t kTransfers = 200, kFirstPort = 30000;
    const uint8_t client[4] = {10, 0, 0, 1}, server[4] = {10, 0, 0, 2};
    std::atomic<int> announced{0};
    std::thread control([&] {
        for (uint16_t i = 0; i < kTransfers; ++i) {
            qmdpi_flow* f = qmdpi_flow_create(e.worker, QMDPI_PROTO_IP, QMDPI_PROTO_TCP, client,
                                              static_cast<uint16_t>(20000 + i), server, 21);
            feed(e.worker, f, false, "220 FTP ready\r\n");
            feed(e.worker, f, true, "EPSV\r\n");
            feed(e.worker, f, false,
                 "229 Entering Extended Passive Mode (|||" + std::to_string(kFirstPort + i) + "|)\r\n");
            announced.store(i + 1);
            feed(e.worker, f, true, "RETR file" + std::to_string(i) + "\r\n");
            qmdpi_flow_destroy(e.worker, f, nullptr);
        }
    });
    int adopted = 0;
    for (uint16_t i = 0; i < kTransfers; ++i) {
        while (announced.load() <= i) std::this_thread::yield();
        qmdpi_flow* f = qmdpi_flow_create(other, QMDPI_PROTO_IP, QMDPI_PROTO_TCP, client,
                                          static_cast<uint16_t>(40000 + i), server,
                                          static_cast<uint16_t>(kFirstPort + i));
        const bool ftp = feed(other, f, false, "0123456789").protocol() == ids::kProtocol;
        adopted += ftp;
        qmdpi_result* r = nullptr;
        qmdpi_flow_destroy(other, f, &r);
        for (const auto& a : dpitest::readResult(0, r).attrs)
            if (a.id == ids::kFilename) EXPECT_EQ(a.value, "file" + std::to_string(i));
    }
    control.join();
    EXPECT_EQ(adopted, kTransfers);
    qmdpi_worker_destroy(other);
}

}  // namespace dpi_expectations_threads_test
