#include "KeystoreTestKeys.hpp"

#include "KeystoreTestSupport.hpp"

#include <cstdlib>

namespace keystore_test {

const TestKeys& TestKeys::get() {
    static const TestKeys keys = [] {
        TempDir dir;
        TestKeys k;
        k.password = "p&ss<phrase> \"x\"";
        ::setenv("MF_TEST_KEY_PASS", k.password.c_str(), 1);
        const std::string d = dir.str() + "/";
        run("openssl genrsa -out " + d + "plain.pem 1024 2>/dev/null");
        run("openssl genrsa -out " + d + "other.pem 1024 2>/dev/null");
        run("openssl pkcs8 -topk8 -v2 aes-256-cbc -in " + d +
            "plain.pem -passout env:MF_TEST_KEY_PASS -out " + d + "encrypted.pem");
        run("openssl rsa -in " + d + "plain.pem -traditional -aes128 -passout env:MF_TEST_KEY_PASS -out " +
            d + "traditional.pem 2>/dev/null");
        run("openssl req -x509 -key " + d + "plain.pem -subj /CN=test -days 1 -out " + d + "cert.pem");
        k.plain = readFile(d + "plain.pem");
        k.other = readFile(d + "other.pem");
        k.encrypted = readFile(d + "encrypted.pem");
        k.traditional = readFile(d + "traditional.pem");
        k.certificate = readFile(d + "cert.pem");
        return k;
    }();
    return keys;
}

}  // namespace keystore_test
