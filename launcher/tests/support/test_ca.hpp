#pragma once
// A certificate authority and a server certificate for 127.0.0.1 and localhost, made
// once per test process with OpenSSL and kept in a temporary folder until it exits.
#include <filesystem>

namespace corvantis::testing {

struct TestCa {
    std::filesystem::path ca_cert;      // PEM; what clients trust
    std::filesystem::path server_cert;  // PEM; signed by the CA
    std::filesystem::path server_key;   // PEM
};

const TestCa& test_ca();

// Points SSL_CERT_FILE at the test CA, so HTTP clients built afterwards trust it.
void trust_test_ca();
// Removes SSL_CERT_FILE again.
void distrust_test_ca();

}  // namespace corvantis::testing
