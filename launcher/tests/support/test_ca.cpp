#include "support/test_ca.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "support/temp_dir.hpp"

namespace corvantis::testing {
namespace {

// These deleters free the keys and certificates even when generation throws part-way.
struct KeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct CertFree { void operator()(X509* c) const { X509_free(c); } };
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

Key make_key() {
    Key k(EVP_EC_gen("P-256"));
    check(k != nullptr, "key generation");
    return k;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The issuer is passed so that the authority key identifier extension can read the issuer's
    // subject key identifier.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

Cert make_cert(const char* common_name, long serial, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
    Cert c(X509_new());
    check(c != nullptr, "certificate");
    // The version value 2 selects an X.509 v3 certificate, which extensions need; validity runs
    // from one hour before now to seven days after.
    X509_set_version(c.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c.get()), 7L * 24 * 3600);
    X509_set_pubkey(c.get(), key);
    X509_NAME* name = X509_get_subject_name(c.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("corvantis tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    // A null issuer means self-signed: the certificate names itself as issuer, gets CA:TRUE with
    // certificate-signing usage and is signed with its own key. Otherwise it becomes a server leaf
    // signed with issuer_key.
    X509* signer = issuer != nullptr ? issuer : c.get();
    X509_set_issuer_name(c.get(), X509_get_subject_name(signer));
    add_ext(c.get(), signer, NID_subject_key_identifier, "hash");
    if (issuer == nullptr) {
        add_ext(c.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(c.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(c.get(), signer, NID_authority_key_identifier, "keyid");
        add_ext(c.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(c.get(), signer, NID_key_usage, "critical,digitalSignature");
        add_ext(c.get(), signer, NID_ext_key_usage, "serverAuth");
        add_ext(c.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    }
    check(X509_sign(c.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "signing");
    return c;
}

void write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    check(f != nullptr, "open output");
    // A non-null cert is written as a certificate and key is ignored; otherwise the private key is
    // written unencrypted.
    bool ok = cert != nullptr ? PEM_write_X509(f, cert) == 1
                              : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(f);
    check(ok, "write PEM");
}

TestCa generate(const TempDir& dir) {
    Key ca_key = make_key();
    Cert ca = make_cert("corvantis test CA", 1, ca_key.get(), nullptr, nullptr);
    Key server_key = make_key();
    Cert server = make_cert("127.0.0.1", 2, server_key.get(), ca.get(), ca_key.get());
    TestCa out{dir / "ca.pem", dir / "server.pem", dir / "server-key.pem"};
    write_pem(out.ca_cert, ca.get(), nullptr);
    write_pem(out.server_cert, server.get(), nullptr);
    write_pem(out.server_key, nullptr, server_key.get());
    return out;
}

}  // namespace

const TestCa& test_ca() {
    // Function-local statics are initialised once, even across threads; dir is built first, and at
    // process exit its destructor deletes the PEM files.
    static const TempDir dir;
    static const TestCa ca = generate(dir);
    return ca;
}

void trust_test_ca() { ::setenv("SSL_CERT_FILE", test_ca().ca_cert.c_str(), 1); }

void distrust_test_ca() { ::unsetenv("SSL_CERT_FILE"); }

}  // namespace corvantis::testing
