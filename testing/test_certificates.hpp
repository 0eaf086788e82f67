#pragma once

#include <string>

namespace quillora::testing {

// A certificate and its private key, both PEM.
struct pem_identity {
  std::string certificate_pem;
  std::string private_key_pem;
};

// Throw-away TLS material made in-process at test time (EC P-256, SHA-256, valid from an hour ago
// for two days). Nothing is read from or written to disk.
struct test_certificates {
  // The certificate authority: the extra trust anchor a test gives the client.
  std::string authority_pem;
  // Issued by the authority for "localhost", 127.0.0.1 and ::1.
  pem_identity localhost;
  // Issued by the authority for "other.invalid" only: a certificate of another host name.
  pem_identity other_host;
  // Self-signed for "localhost", 127.0.0.1 and ::1; no anchor trusts it.
  pem_identity untrusted;
  // Issued by the authority with "localhost" as the subject's common name and no
  // subjectAltName at all: names the host only where a client must not look.
  pem_identity localhost_in_subject_only;
};

// Made once per process on first use; thread-safe.
const test_certificates& get_test_certificates();

}  // namespace quillora::testing
