// RSA keys made once per test program by the openssl command-line tool.
#pragma once

#include <string>

namespace keystore_test {

struct TestKeys {
    std::string plain;        // unencrypted PKCS#8
    std::string encrypted;    // PKCS#8 encrypted with `password`
    std::string traditional;  // "RSA PRIVATE KEY" encrypted with `password`
    std::string other;        // a second unencrypted key
    std::string certificate;  // a certificate, not a key
    std::string password;     // holds markup characters on purpose

    static const TestKeys& get();
};

}  // namespace keystore_test
