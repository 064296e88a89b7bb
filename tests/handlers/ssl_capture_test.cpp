// An SSL/TLS session whose server key is known is classified again on its
// decrypted stream (curl against nginx over TLS 1.0, tests/dssl/ssl-captures/).
#include "qosmos/support/l3_support.hpp"

#include <gtest/gtest.h>

namespace ssl_capture_test {

using namespace l3test;

TEST(SslCaptureTest, DecryptedSessionIsClassifiedFromScratch) {
    const std::string capture = sourceFile("tests/dssl/ssl-captures/nginx-tls10.pcap");
    auto proxy = makeProxy({"dns.event"});
    proxy->setProcessorCount(2);
    const auto decrypted = replay(capture, proxy, {sourceFile("tests/dssl/ssl-captures/server.key")});
    ASSERT_EQ(2u, decrypted.flows.size());
    for (const auto& flow : decrypted.flows) {
        EXPECT_EQ(SESSION_TYPE_SSL, flow->type);
        EXPECT_EQ("ip:tcp:ssl:http", flow->stack);
    }
}

}  // namespace ssl_capture_test
