// A certificate authority made at run time, for tests and test tools only.
//
// Makes a self-signed CA and server certificates (ECDSA P-256, SHA-256) with
// mbed TLS.  Nothing here is trusted by a real plug: a test CA reaches a
// simulated plug only through its board directory (sim_board_set_trust_anchors).
#pragma once
#include <string>
#include <vector>

#include <mbedtls/pk.h>

struct TestCertOptions {
    std::string common_name;               // e.g. the server's host name
    std::vector<std::string> dns_names;    // subjectAltName entries; empty: none
    std::string not_before = "20000101000000";   // YYYYMMDDhhmmss, UTC
    std::string not_after = "20991231235959";
    bool is_ca = false;
};

struct TestCredential {
    std::string cert_pem;    // the certificate
    std::string key_pem;     // its private key
};

class TestCa {
public:
    TestCa();
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    // A new self-signed CA with a fresh key; 0 or -1.
    int create(const std::string& common_name,
               const std::string& not_before = "20000101000000",
               const std::string& not_after = "20991231235959");
    // A CA from earlier PEM texts (a tool keeps its CA between runs); 0 or -1.
    int load(const std::string& cert_pem, const std::string& key_pem);

    const std::string& cert_pem() const { return ca_.cert_pem; }
    const std::string& key_pem() const { return ca_.key_pem; }
    const std::string& subject() const { return subject_; }

    // A certificate signed by this CA, with a fresh key; 0 or -1.
    int issue(const TestCertOptions& opt, TestCredential* out) const;

private:
    TestCredential ca_;
    std::string subject_;
    mutable mbedtls_pk_context key_;
    bool ready_ = false;
};

// Writes text to path (mode 0600 for keys, 0644 otherwise); 0 or -1.
int test_ca_write_file(const std::string& path, const std::string& text, bool secret);
// Reads a whole file; 0 or -1.
int test_ca_read_file(const std::string& path, std::string* text);
