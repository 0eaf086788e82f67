/*
 * Sets up certificate verification for outgoing TLS connections and puts its failures into words.
 * A context is made first and can serve many connections; each connection is then given the
 * identity it must prove, before its handshake. If the handshake fails, the reason is read back
 * from the same connection object, so that object must still exist. Every error made here has the
 * kind `tls_failed`, and only the message tells the causes apart.
 */
#include "backend/net/tls.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/asio/buffer.hpp>

namespace quillora::net {

boost::system::result<std::shared_ptr<boost::asio::ssl::context>, net_error>
make_tls_client_context(const tls_options& options) {
  namespace ssl = boost::asio::ssl;
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  // The tls_client method negotiates the version, so the lower bound has to be set separately.
  if (SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION) != 1) {
    return make_net_error(net_error_kind::tls_failed, "TLS 1.2 could not be required");
  }
  boost::system::error_code ec;
  context->set_default_verify_paths(ec);
  if (ec) {
    return make_net_error(net_error_kind::tls_failed,
                          "The TLS trust store could not be loaded: " + ec.message(), ec);
  }
  // Added to the store loaded above, so the system's authorities stay trusted.
  if (!options.extra_trust_anchor_pem.empty()) {
    context->add_certificate_authority(boost::asio::buffer(options.extra_trust_anchor_pem), ec);
    if (ec) {
      return make_net_error(net_error_kind::tls_failed,
                            "The extra TLS trust anchor is not a valid PEM certificate", ec);
    }
  }
  // Without this an OpenSSL client completes the handshake whatever certificate it is shown.
  context->set_verify_mode(ssl::verify_peer);
  return context;
}

boost::system::result<void, net_error> prepare_tls_connection(ssl_st* ssl, const endpoint& target) {
  // Borrowed from the connection, which keeps ownership; it must not be freed here.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (target.host_is_ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str()) != 1) {
      return make_net_error(net_error_kind::tls_failed,
                            "TLS verification could not be set up for " + target.host);
    }
    return {};
  }
  // "relay.example.com." names the same host as "relay.example.com"; certificates and server
  // names never carry the root's dot.
  std::string name = target.host;
  // A host of "." becomes empty here and is refused by the next check.
  if (!name.empty() && name.back() == '.') {
    name.pop_back();
  }
  // The empty name must be stopped before SSL_set1_host, which takes it as a request to check no
  // name at all.
  if (name.empty() || SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
    return make_net_error(net_error_kind::tls_failed,
                          "TLS server name could not be set for " + target.host);
  }
  // Wildcards only in the left-most label, never partial ("f*.example.com"); the subject's
  // common name is never taken for a host name, even in a certificate without subjectAltName.
  SSL_set_hostflags(ssl,
                    X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  if (SSL_set1_host(ssl, name.c_str()) != 1) {
    return make_net_error(net_error_kind::tls_failed,
                          "TLS verification could not be set up for " + target.host);
  }
  return {};
}

net_error describe_tls_failure(ssl_st* ssl, const endpoint& target,
                               boost::system::error_code cause) {
  // X509_V_OK is also the result when no certificate was received, so it means only that
  // verification is not what failed. A null connection is treated the same way.
  long verify = ssl != nullptr ? SSL_get_verify_result(ssl) : X509_V_OK;
  switch (verify) {
    case X509_V_OK:
      return make_net_error(net_error_kind::tls_failed,
                            "TLS handshake with " + target.host + " failed: " + cause.message(),
                            cause);
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return make_net_error(
          net_error_kind::tls_failed,
          "The TLS certificate of " + target.host + " was issued for another host name", cause);
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return make_net_error(net_error_kind::tls_failed,
                            "The TLS certificate of " + target.host +
                                " is not valid now: " + X509_verify_cert_error_string(verify),
                            cause);
    // Covers the remaining verification results, for example an unknown issuer or a self-signed
    // certificate; OpenSSL's text names which one.
    default:
      return make_net_error(net_error_kind::tls_failed,
                            "The TLS certificate of " + target.host +
                                " is not trusted: " + X509_verify_cert_error_string(verify),
                            cause);
  }
}

}  // namespace quillora::net
