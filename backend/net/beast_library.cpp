// Beast's compiled parts, built once for the whole program, with the source of WebSocket keys and
// frame masks replaced by OpenSSL's random generator.
//
// Why: Boost 1.81's "secure" generator (websocket/detail/prng.ipp, a ChaCha20 keyed once per
// process) advances its block counter only every 16th block, so each block of output comes out
// sixteen times in a row: handshakes repeat their Sec-WebSocket-Key and frames repeat their
// masking keys. RFC 6455 asks for a fresh random key per handshake and masks that cannot be
// predicted. Beast offers no option for either: the key is drawn inside its handshake, and the
// mask in every write. What it does offer is separate compilation
// (BOOST_BEAST_SEPARATE_COMPILATION, set by the quillora_beast target for everything that links
// it), in which `detail::make_prng` and `detail::prng_seed` are ordinary functions defined in one
// translation unit. This is that unit: it compiles all of Beast's sources except prng.ipp, and
// defines those two functions itself.
//
// Every translation unit of the program that includes Beast must see the same definition of
// BOOST_BEAST_SEPARATE_COMPILATION; a target that uses Beast links quillora_beast for that.

#include <openssl/rand.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>

#ifndef BOOST_BEAST_SEPARATE_COMPILATION
#error "Beast must be built with BOOST_BEAST_SEPARATE_COMPILATION: link quillora_beast"
#endif

// Leaves out Beast's own generator; its declarations (prng.hpp) stay.
#define BOOST_BEAST_WEBSOCKET_DETAIL_PRNG_IPP
#include <boost/beast/src.hpp>

namespace boost::beast::websocket::detail {

namespace {

// Four bytes from OpenSSL's generator (a DRBG per thread, seeded and reseeded from the
// operating system). Thread-safe. Without entropy no key or mask may go out: the failure is
// thrown, which ends the handshake or the connection that asked.
std::uint32_t random_word() {
  unsigned char bytes[sizeof(std::uint32_t)];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    throw std::runtime_error("OpenSSL's random generator failed");
  }
  std::uint32_t word = 0;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

}  // namespace

// Beast calls this for every handshake key (secure = true) and every mask (secure as the
// stream's secure_prng option says). Both draw from the same source: there is no fast, weaker
// choice to make.
generator make_prng(bool /*secure*/) {
  return &random_word;
}

// Only `stream::seed_prng` reaches this; a seed has no use, as nothing here is seeded by hand.
std::uint32_t const* prng_seed(std::seed_seq* /*ss*/) {
  static const std::uint32_t unused[8] = {};
  return unused;
}

}  // namespace boost::beast::websocket::detail
