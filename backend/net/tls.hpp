#pragma once

#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include "backend/net/endpoint.hpp"
#include "backend/net/net_error.hpp"

// OpenSSL's connection type, as Asio's native handle gives it.
struct ssl_st;

namespace quillora::net {

struct tls_options {
  // PEM text of one or more certificates to trust in addition to the system's trust store.
  // Tests put the certificate authority they made here; the program leaves it empty.
  std::string extra_trust_anchor_pem;
};

// A client context: TLS 1.2 or newer, OpenSSL's default trust store (set_default_verify_paths)
// plus the extra anchor, and peer verification on. A bad extra anchor fails with `tls_failed`.
// The context is not changed afterwards; connections made from it may run on any thread.
[[nodiscard]] boost::system::result<std::shared_ptr<boost::asio::ssl::context>, net_error>
make_tls_client_context(const tls_options& options);

// Prepares one connection before its handshake: SNI with the host name (not for an IP address,
// where SNI is not allowed) and verification of the certificate against the host name or the IP
// address of `target`, done by OpenSSL inside the handshake.
//
// The host name is matched against the certificate's subjectAltName DNS entries only (RFC 9525,
// as browsers do): the subject's common name is never used, so a certificate that names the host
// only there is refused as issued for another host name. Wildcards match the whole left-most
// label only. An address is matched against the subjectAltName IP entries. One trailing dot of
// the host name ("relay.example.com.") is dropped for the server name and for the check; the TCP
// connection uses the name as given.
[[nodiscard]] boost::system::result<void, net_error> prepare_tls_connection(ssl_st* ssl,
                                                                            const endpoint& target);

// Turns a failed handshake into this layer's error: a certificate for another host and an
// untrusted certificate get their own plain wording; anything else names the TLS failure.
[[nodiscard]] net_error describe_tls_failure(ssl_st* ssl, const endpoint& target,
                                             boost::system::error_code cause);

}  // namespace quillora::net
