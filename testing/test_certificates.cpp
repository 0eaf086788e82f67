/*
 * Builds an authority and four server identities in memory with OpenSSL and hands them out as PEM
 * text. make_all makes the authority first, because three of the identities are signed with its
 * key; the fourth signs itself. Each goes through make_key, make_certificate and the PEM writers,
 * and a failed step throws through check. get_test_certificates keeps the one result for the life
 * of the process.
 */
#include "testing/test_certificates.hpp"

#include <memory>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace quillora::testing {

namespace {

// These deleters let unique_ptr free keys, certificates and BIOs when check throws halfway
// through.
struct key_deleter {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct cert_deleter {
  void operator()(X509* cert) const noexcept { X509_free(cert); }
};
struct bio_deleter {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
using key_ptr = std::unique_ptr<EVP_PKEY, key_deleter>;
using cert_ptr = std::unique_ptr<X509, cert_deleter>;
using bio_ptr = std::unique_ptr<BIO, bio_deleter>;

void check(bool ok, const char* what) {
  if (!ok) {
    throw std::runtime_error(std::string("test certificate: ") + what);
  }
}

key_ptr make_key() {
  key_ptr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation failed");
  return key;
}

// X509_add_ext puts its own copy into the certificate, so the extension made here is freed whether
// or not adding worked. The result is checked only after that, since check throws.
void add_extension(X509* cert, X509V3_CTX* context, int nid, const char* value) {
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, context, nid, value);
  check(extension != nullptr, "extension");
  const int added = X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
  check(added == 1, "add extension");
}

// Borrowed pointers: the certificate and key must outlive each make_certificate call that uses
// them.
struct issuer {
  X509* cert;
  EVP_PKEY* key;
};

// `issued_by` null makes a self-signed certificate.
cert_ptr make_certificate(EVP_PKEY* key, const char* common_name, const issuer* issued_by,
                          bool authority, const char* subject_alt_names) {
  cert_ptr cert(X509_new());
  check(cert != nullptr, "X509_new");
  // The encoded version counts from zero, so 2 means X.509 v3, the version that allows extensions.
  check(X509_set_version(cert.get(), 2) == 1, "version");

  unsigned char serial_bytes[8];
  check(RAND_bytes(serial_bytes, sizeof serial_bytes) == 1, "serial");
  // With the top bit clear (0xff becomes 0x7f) the serial fits in 63 bits, and its DER integer
  // needs no extra leading zero byte.
  serial_bytes[0] &= 0x7f;
  BIGNUM* serial = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
  check(serial != nullptr, "serial");
  check(BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())) != nullptr, "serial");
  BN_free(serial);

  check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "not before");
  check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2L * 24 * 3600) != nullptr, "not after");
  check(X509_set_pubkey(cert.get(), key) == 1, "public key");

  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                                   0) == 1,
        "subject");
  // A self-signed certificate is its own signer. The issuer name is copied from the signer's
  // subject, so the subject has to be filled in before this point.
  X509* signer = issued_by != nullptr ? issued_by->cert : cert.get();
  EVP_PKEY* signing_key = issued_by != nullptr ? issued_by->key : key;
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "issuer");

  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The extension builder reads the issuer and subject from this context. "hash" is computed from
  // the subject's public key, which is why X509_set_pubkey comes earlier.
  X509V3_set_ctx(&context, signer, cert.get(), nullptr, nullptr, 0);
  add_extension(cert.get(), &context, NID_subject_key_identifier, "hash");
  // "keyid:always" copies the issuer's subject key identifier and fails if the issuer has none;
  // the authority gets its own from the line above.
  if (issued_by != nullptr) {
    add_extension(cert.get(), &context, NID_authority_key_identifier, "keyid:always");
  }
  if (authority) {
    add_extension(cert.get(), &context, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), &context, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), &context, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), &context, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_extension(cert.get(), &context, NID_ext_key_usage, "serverAuth");
  }
  if (subject_alt_names != nullptr) {
    add_extension(cert.get(), &context, NID_subject_alt_name, subject_alt_names);
  }
  // Signing comes last because the signature covers all fields and extensions; a later change
  // would invalidate it. X509_sign returns the signature's size, hence the test for more than
  // zero.
  check(X509_sign(cert.get(), signing_key, EVP_sha256()) > 0, "sign");
  return cert;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // data points into the BIO's own buffer, which has no terminating NUL, so the text is copied by
  // length while the BIO is still alive.
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string certificate_pem(X509* cert) {
  bio_ptr bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "write certificate");
  return bio_text(bio.get());
}

std::string key_pem(EVP_PKEY* key) {
  bio_ptr bio(BIO_new(BIO_s_mem()));
  // The null cipher writes the private key unencrypted, so loading it needs no passphrase.
  check(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "write key");
  return bio_text(bio.get());
}

test_certificates make_all() {
  constexpr const char* k_local_names = "DNS:localhost,IP:127.0.0.1,IP:::1";
  test_certificates out;

  key_ptr authority_key = make_key();
  cert_ptr authority =
      make_certificate(authority_key.get(), "Quillora Test Authority", nullptr, true, nullptr);
  out.authority_pem = certificate_pem(authority.get());
  const issuer by_authority{authority.get(), authority_key.get()};

  key_ptr local_key = make_key();
  cert_ptr local =
      make_certificate(local_key.get(), "localhost", &by_authority, false, k_local_names);
  out.localhost = {certificate_pem(local.get()), key_pem(local_key.get())};

  key_ptr other_key = make_key();
  cert_ptr other =
      make_certificate(other_key.get(), "other.invalid", &by_authority, false, "DNS:other.invalid");
  out.other_host = {certificate_pem(other.get()), key_pem(other_key.get())};

  // The names equal those of the localhost identity. Only the null issuer differs, so a client
  // that refuses this one does so over trust and not over the host name.
  key_ptr untrusted_key = make_key();
  cert_ptr untrusted =
      make_certificate(untrusted_key.get(), "localhost", nullptr, false, k_local_names);
  out.untrusted = {certificate_pem(untrusted.get()), key_pem(untrusted_key.get())};

  key_ptr subject_only_key = make_key();
  cert_ptr subject_only =
      make_certificate(subject_only_key.get(), "localhost", &by_authority, false, nullptr);
  out.localhost_in_subject_only = {certificate_pem(subject_only.get()),
                                   key_pem(subject_only_key.get())};
  return out;
}

}  // namespace

const test_certificates& get_test_certificates() {
  // If make_all throws, the static stays uninitialised and the next call tries again.
  static const test_certificates certificates = make_all();
  return certificates;
}

}  // namespace quillora::testing
