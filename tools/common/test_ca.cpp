// Run-time test CA: keys, self-signed CA certificates and server certificates
// written with mbed TLS's x509write.
#include "tools/common/test_ca.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <mbedtls/asn1write.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <mbedtls/oid.h>
#include <mbedtls/x509_crt.h>
#include <mbedtls/x509_csr.h>

namespace {

// One random source per call: tests make a handful of certificates.
struct Rng {
    // The entropy and DRBG contexts are initialized before seeding, so the destructor can free
    // them even when the seeding fails.
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    // This is false when seeding failed. create and issue check it and return -1 before drawing
    // any random bytes.
    bool ok = false;
    Rng() {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        // "test_ca" is only the personalization string mixed into the seed; the randomness itself
        // comes from mbedtls_entropy_func.
        ok = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy,
                                   (const unsigned char*)"test_ca", 7) == 0;
    }
    ~Rng() {
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
};

// Pk, CrtWriter and Mpi free their mbed TLS context in the destructor, so each early "return -1"
// in the helpers below releases it.
struct Pk {
    mbedtls_pk_context pk;
    Pk() { mbedtls_pk_init(&pk); }
    ~Pk() { mbedtls_pk_free(&pk); }
};

struct CrtWriter {
    mbedtls_x509write_cert crt;
    CrtWriter() { mbedtls_x509write_crt_init(&crt); }
    ~CrtWriter() { mbedtls_x509write_crt_free(&crt); }
};

struct Mpi {
    mbedtls_mpi v;
    Mpi() { mbedtls_mpi_init(&v); }
    ~Mpi() { mbedtls_mpi_free(&v); }
};

// Fills an initialized, empty pk with a fresh P-256 EC key drawn from rng. The result is -1 if
// either setup or key generation fails.
int make_key(mbedtls_pk_context* pk, Rng& rng) {
    if (mbedtls_pk_setup(pk, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)) != 0) return -1;
    return mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(*pk), mbedtls_ctr_drbg_random,
                               &rng.drbg) == 0 ? 0 : -1;
}

// mbed TLS writes NUL-terminated PEM text into buf, and the text is copied up to that NUL. A key
// whose PEM does not fit in 2048 bytes gives -1.
int key_to_pem(mbedtls_pk_context* pk, std::string* out) {
    unsigned char buf[2048];
    if (mbedtls_pk_write_key_pem(pk, buf, sizeof buf) != 0) return -1;
    *out = (const char*)buf;
    return 0;
}

// Escapes characters that the distinguished-name parser treats specially.
std::string dn_value(const std::string& v) {
    // Each comma, equals sign or backslash gets a backslash before it, so a common name can't add
    // attributes to the subject: "a,O=x" becomes "a\,O\=x".
    std::string s;
    for (char c : v) {
        if (c == ',' || c == '=' || c == '\\') s += '\\';
        s += c;
    }
    return s;
}

// subjectAltName: SEQUENCE OF [2] IA5String dNSName, written back to front.
int write_san(mbedtls_x509write_cert* crt, const std::vector<std::string>& names) {
    // The asn1 writers fill buf from its end backwards and return how many bytes they wrote. Names
    // are therefore walked last to first so that they come out in the given order, and p ends at
    // the first byte of the finished SEQUENCE.
    unsigned char buf[1024];
    unsigned char* p = buf + sizeof buf;
    size_t len = 0;
    int rc;
    for (size_t i = names.size(); i-- > 0;) {
        const std::string& n = names[i];
        // Each entry is written as bytes, then length, then tag, so "a.b" comes out as 0x82 0x03
        // followed by its three characters; 0x82 is context-specific tag 2.
        if ((rc = mbedtls_asn1_write_raw_buffer(&p, buf, (const unsigned char*)n.data(), n.size())) < 0)
            return -1;
        size_t one = (size_t)rc;
        if ((rc = mbedtls_asn1_write_len(&p, buf, one)) < 0) return -1;
        one += (size_t)rc;
        if ((rc = mbedtls_asn1_write_tag(&p, buf, MBEDTLS_ASN1_CONTEXT_SPECIFIC | 2)) < 0) return -1;
        len += one + (size_t)rc;
    }
    // The outer length covers every entry, and the SEQUENCE tag closes the value. If the names
    // overflow the 1024-byte buffer, a writer returns a negative code and the function returns -1.
    if ((rc = mbedtls_asn1_write_len(&p, buf, len)) < 0) return -1;
    len += (size_t)rc;
    if ((rc = mbedtls_asn1_write_tag(&p, buf, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE)) < 0)
        return -1;
    len += (size_t)rc;
    // The extension is added as non-critical (the 0).
    return mbedtls_x509write_crt_set_extension(crt, MBEDTLS_OID_SUBJECT_ALT_NAME,
                                               MBEDTLS_OID_SIZE(MBEDTLS_OID_SUBJECT_ALT_NAME), 0, p,
                                               len) == 0 ? 0 : -1;
}

// Writes one certificate for subject_key, signed by issuer_key.
int write_cert(const std::string& subject, const std::string& issuer, mbedtls_pk_context* subject_key,
               mbedtls_pk_context* issuer_key, const TestCertOptions& opt, Rng& rng,
               std::string* pem) {
    // CrtWriter frees the writer on every return path.
    CrtWriter w;
    mbedtls_x509write_crt_set_version(&w.crt, MBEDTLS_X509_CRT_VERSION_3);
    mbedtls_x509write_crt_set_md_alg(&w.crt, MBEDTLS_MD_SHA256);
    mbedtls_x509write_crt_set_subject_key(&w.crt, subject_key);
    mbedtls_x509write_crt_set_issuer_key(&w.crt, issuer_key);
    Mpi serial;
    unsigned char sb[16];
    // The serial is 16 random bytes. Clearing the top bit keeps the DER INTEGER positive, and
    // setting the low bit keeps the first byte nonzero so none is dropped as a leading zero: a
    // first byte of 0xFE becomes 0x7E, then 0x7F.
    if (mbedtls_ctr_drbg_random(&rng.drbg, sb, sizeof sb) != 0) return -1;
    sb[0] &= 0x7F;   // positive
    sb[0] |= 0x01;
    if (mbedtls_mpi_read_binary(&serial.v, sb, sizeof sb) != 0) return -1;
    if (mbedtls_x509write_crt_set_serial(&w.crt, &serial.v) != 0) return -1;
    if (mbedtls_x509write_crt_set_subject_name(&w.crt, subject.c_str()) != 0) return -1;
    if (mbedtls_x509write_crt_set_issuer_name(&w.crt, issuer.c_str()) != 0) return -1;
    // mbed TLS takes only 14-digit YYYYMMDDhhmmss strings here; any other form makes this return
    // -1.
    if (mbedtls_x509write_crt_set_validity(&w.crt, opt.not_before.c_str(), opt.not_after.c_str()) != 0)
        return -1;
    // A maximum path length of -1 leaves pathLenConstraint out, so a CA certificate puts no limit
    // on the chain depth below it.
    if (mbedtls_x509write_crt_set_basic_constraints(&w.crt, opt.is_ca ? 1 : 0, -1) != 0) return -1;
    // The subject key identifier comes from the subject key and the authority key identifier from
    // the issuer key. For the self-signed CA both are the same key.
    if (mbedtls_x509write_crt_set_subject_key_identifier(&w.crt) != 0) return -1;
    if (mbedtls_x509write_crt_set_authority_key_identifier(&w.crt) != 0) return -1;
    // A CA gets certificate and CRL signing. Any other certificate gets digital signature and key
    // agreement, the ECDSA and ECDH uses of its EC key.
    unsigned int usage = opt.is_ca ? (MBEDTLS_X509_KU_KEY_CERT_SIGN | MBEDTLS_X509_KU_CRL_SIGN)
                                   : (MBEDTLS_X509_KU_DIGITAL_SIGNATURE | MBEDTLS_X509_KU_KEY_AGREEMENT);
    if (mbedtls_x509write_crt_set_key_usage(&w.crt, usage) != 0) return -1;
    if (!opt.dns_names.empty() && write_san(&w.crt, opt.dns_names) < 0) return -1;
    // The PEM writer signs with issuer_key, using rng, and NUL-terminates its output. A
    // certificate whose PEM exceeds 4096 bytes gives -1.
    unsigned char buf[4096];
    if (mbedtls_x509write_crt_pem(&w.crt, buf, sizeof buf, mbedtls_ctr_drbg_random, &rng.drbg) != 0)
        return -1;
    *pem = (const char*)buf;
    return 0;
}

}  // namespace

// key_ stays initialized and empty until create or load succeeds.
TestCa::TestCa() { mbedtls_pk_init(&key_); }

TestCa::~TestCa() { mbedtls_pk_free(&key_); }

int TestCa::create(const std::string& common_name, const std::string& not_before,
                   const std::string& not_after) {
    Rng rng;
    if (!rng.ok) return -1;
    // The earlier key is dropped and ready_ cleared first, so a create that fails partway leaves
    // issue refusing rather than signing.
    mbedtls_pk_free(&key_);
    mbedtls_pk_init(&key_);
    ready_ = false;
    if (make_key(&key_, rng) < 0) return -1;
    // For common name "x", subject_ is "CN=x,O=plugd test CA". It serves as both subject and
    // issuer, and key_ as both keys, which makes the certificate self-signed.
    subject_ = "CN=" + dn_value(common_name) + ",O=plugd test CA";
    TestCertOptions opt;
    opt.common_name = common_name;
    opt.not_before = not_before;
    opt.not_after = not_after;
    opt.is_ca = true;
    if (write_cert(subject_, subject_, &key_, &key_, opt, rng, &ca_.cert_pem) < 0) return -1;
    if (key_to_pem(&key_, &ca_.key_pem) < 0) return -1;
    ready_ = true;
    return 0;
}

int TestCa::load(const std::string& cert_pem, const std::string& key_pem) {
    mbedtls_x509_crt crt;
    mbedtls_x509_crt_init(&crt);
    // The length includes the terminating NUL, which mbed TLS needs in order to recognize PEM
    // input. The certificate is parsed only to read its subject into dn.
    int rc = mbedtls_x509_crt_parse(&crt, (const unsigned char*)cert_pem.c_str(), cert_pem.size() + 1);
    char dn[512] = "";
    if (rc == 0) rc = mbedtls_x509_dn_gets(dn, sizeof dn, &crt.subject) < 0 ? -1 : 0;
    mbedtls_x509_crt_free(&crt);
    // A bad certificate returns here before key_ is touched, so the previous CA stays usable. A
    // bad key further down leaves ready_ false.
    if (rc != 0) return -1;
    mbedtls_pk_free(&key_);
    mbedtls_pk_init(&key_);
    ready_ = false;
    if (mbedtls_pk_parse_key(&key_, (const unsigned char*)key_pem.c_str(), key_pem.size() + 1, nullptr,
                             0) != 0)
        return -1;
    // mbed TLS prints the subject as "CN=..., O=..."; its parser wants no blanks
    // after the commas.
    std::string s;
    // For example, "CN=x, O=y" becomes "CN=x,O=y", the same form that create builds. The p > dn
    // test keeps p[-1] inside dn.
    for (const char* p = dn; *p; ++p) {
        if (*p == ' ' && p > dn && p[-1] == ',') continue;
        s += *p;
    }
    subject_ = s;
    ca_.cert_pem = cert_pem;
    ca_.key_pem = key_pem;
    ready_ = true;
    return 0;
}

int TestCa::issue(const TestCertOptions& opt, TestCredential* out) const {
    if (!ready_ || !out) return -1;
    Rng rng;
    if (!rng.ok) return -1;
    Pk key;
    if (make_key(&key.pk, rng) < 0) return -1;
    // The issuer is subject_, and key_ signs. opt.is_ca still chooses the key usage and basic
    // constraints, and opt.dns_names the subjectAltName.
    std::string subject = "CN=" + dn_value(opt.common_name) + ",O=plugd test server";
    if (write_cert(subject, subject_, &key.pk, &key_, opt, rng, &out->cert_pem) < 0) return -1;
    return key_to_pem(&key.pk, &out->key_pem);
}

int test_ca_write_file(const std::string& path, const std::string& text, bool secret) {
    // The text is written to path + ".new", which is then renamed over path, so path holds either
    // the old text or all of the new. On any failure the temporary file is removed.
    std::string tmp = path + ".new";
    // The mode applies only when the temporary file is created; a ".new" file left from before
    // keeps its own mode.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, secret ? 0600 : 0644);
    if (fd < 0) return -1;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        // Interrupted writes are retried. A write of zero bytes counts as a failure, so the loop
        // can't spin forever.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(fd);
            unlink(tmp.c_str());
            return -1;
        }
        done += (size_t)n;
    }
    // A failed close can mean data was not written, so it is checked before the rename replaces
    // path.
    if (close(fd) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

int test_ca_read_file(const std::string& path, std::string* text) {
    // text is cleared only after the open succeeds. On a read error it may hold part of the file,
    // and the result is -1.
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return -1;
    text->clear();
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text->append(buf, n);
    bool err = ferror(f) != 0;
    fclose(f);
    return err ? -1 : 0;
}
