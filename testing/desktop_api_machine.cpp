/*
 * Answers signed HTTP requests from in-memory state, acting as the server side of device pairing,
 * sessions and entitlements. A request goes through answer, which checks its signature and then
 * hands it to the handler for its route. The usual path is registration, pairing, polls until
 * approval, exchange for tokens, then refresh, entitlements or logout, each step looking up what
 * an earlier one stored. Handlers match records by the installation named in the request, so one
 * installation can't use another's pairing or session. The methods take no lock, so calls on one
 * machine must not overlap.
 */
#include "testing/desktop_api_machine.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <memory>
#include <utility>

#include <openssl/evp.h>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "testing/fake_server_support.hpp"
#include "testing/secret_list.hpp"

namespace quillora::testing {

namespace json = boost::json;

namespace {

// A character's position is its 6-bit value: 'A' is 0, 'a' is 26, '0' is 52, '-' is 62 and '_' is
// 63. The encoder, the decoder and issue all index into it, so reordering it changes every encoded
// value.
constexpr std::string_view k_url_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The signed headers, in the order a request must carry those it has.
constexpr std::array<std::string_view, 6> k_header_order = {
    "X-Quillora-Timestamp",    "X-Quillora-Nonce", "X-Quillora-Signature",
    "X-Quillora-Installation", "Authorization",    "Content-Type"};

// Compares header names without regard to case. The size check comes first because std::equal
// reads as many characters from b as a has, and the casts keep std::tolower away from negative
// values, for which it is undefined.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Gathers bytes in a bit buffer and emits a character for each 6 bits, without padding. Bits
// already emitted stay in the buffer and are cut off by the mask or shifted out. The single byte
// 0xFF gives 63 and then, from its last two bits, 48: "_w". 32 bytes become 43 characters and 64
// bytes become 86.
std::string base64url(const unsigned char* bytes, std::size_t size) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < size; ++i) {
    buffer = (buffer << 8) | bytes[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(k_url_alphabet[(buffer >> bits) & 0x3F]);
    }
  }
  // Two or four bits can be left over; they are moved to the top of a last 6-bit group whose low
  // bits are zero, which is the form from_base64url insists on.
  if (bits > 0) {
    out.push_back(k_url_alphabet[(buffer << (6 - bits)) & 0x3F]);
  }
  return out;
}

// Unpadded base64url with zero unused bits; none otherwise.
std::optional<std::string> from_base64url(std::string_view text) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    const auto at = k_url_alphabet.find(c);
    if (at == std::string_view::npos) {
      return std::nullopt;
    }
    buffer = (buffer << 6) | static_cast<std::uint32_t>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  // Six bits left over mean a lone last character that completes no byte, as in a text of 1 or 5
  // characters. Otherwise the leftover bits must be zero, so that each byte string has one
  // spelling only: "_w" decodes to 0xFF, while "_x" leaves a 1 bit and is refused.
  if (bits >= 6 || (buffer & ((1U << bits) - 1)) != 0) {
    return std::nullopt;
  }
  return out;
}

std::array<unsigned char, 32> sha256(std::string_view bytes) {
  std::array<unsigned char, 32> digest{};
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return digest;
}

std::string hex(const std::array<unsigned char, 32>& bytes) {
  static constexpr char k_digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(k_digits[b >> 4]);
    out.push_back(k_digits[b & 0xF]);
  }
  return out;
}

// Any failure, be it a key of the wrong length, a failed allocation or a signature that doesn't
// match, comes back as false. The smart pointers free the key and the context on every path.
bool ed25519_verifies(std::string_view public_key, std::string_view signature,
                      std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(public_key.data()),
                                  public_key.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  // No digest is named because Ed25519 does its own hashing; OpenSSL then takes the message in one
  // EVP_DigestVerify call rather than in updates.
  if (!key || !context ||
      EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// "2026-01-31T09:05:07Z" exactly; none otherwise.
std::optional<std::chrono::system_clock::time_point> read_stamp(std::string_view text) {
  // Each 'd' stands for a digit and any other character for itself. The offsets passed to number()
  // below are positions in this shape, so the two must change together.
  static constexpr std::string_view k_shape = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != k_shape.size()) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    if (k_shape[i] == 'd' ? !digit : text[i] != k_shape[i]) {
      return std::nullopt;
    }
  }
  // Needs no check of its own, since the loop above has established that these positions hold
  // digits.
  auto number = [&](std::size_t at, std::size_t size) {
    int n = 0;
    for (std::size_t i = at; i < at + size; ++i) {
      n = n * 10 + (text[i] - '0');
    }
    return n;
  };
  // std::tm counts years from 1900 and months from 0, so "2026-01" becomes 126 and 0. timegm reads
  // the fields as UTC, where mktime would apply the local time zone.
  std::tm utc{};
  utc.tm_year = number(0, 4) - 1900;
  utc.tm_mon = number(5, 2) - 1;
  utc.tm_mday = number(8, 2);
  utc.tm_hour = number(11, 2);
  utc.tm_min = number(14, 2);
  utc.tm_sec = number(17, 2);
  return std::chrono::system_clock::from_time_t(timegm(&utc));
}

// The reverse of read_stamp, in UTC and whole seconds. The text is 20 characters plus the
// terminator, which fits the buffer.
std::string stamp_text(std::chrono::system_clock::time_point at) {
  const auto seconds = std::chrono::system_clock::to_time_t(at);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// The length is tested first so that text[14], the version digit, exists. Upper-case hex digits
// are refused, so one nonce can't come back in another case and pass as new.
bool is_lower_uuid_v4(std::string_view text) {
  if (text.size() != 36 || text[14] != '4') {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') {
        return false;
      }
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

relay_response json_answer(unsigned status, const json::value& body) {
  relay_response r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = json::serialize(body);
  return r;
}

// The code doubles as the message, so clients and tests have one text to compare.
relay_response error_answer(unsigned status, std::string_view code) {
  return json_answer(status,
                     json::object{{"error", json::object{{"code", code}, {"message", code}}}});
}

relay_response empty_answer(unsigned status) {
  relay_response r;
  r.status = status;
  return r;
}

// The body as an object with exactly the string members `names`, in this order, written compact;
// none otherwise.
std::optional<json::object> exact_body(std::string_view body,
                                       std::initializer_list<std::string_view> names) {
  json::error_code ec;
  json::value value = json::parse(body, ec);
  // Serializing the parsed value and comparing it with the input is what enforces the compact
  // form: a space after a colon, or an escape the serializer would not write, makes the two
  // differ. The size check makes sure that the walk below can't run past the last member.
  if (ec || !value.is_object() || json::serialize(value) != body ||
      value.get_object().size() != names.size()) {
    return std::nullopt;
  }
  // Boost.JSON objects keep insertion order, so walking members and names side by side also checks
  // the order in the body.
  auto member = value.get_object().begin();
  for (auto name : names) {
    if (member->key() != name || !member->value().is_string()) {
      return std::nullopt;
    }
    ++member;
  }
  return std::move(value.get_object());
}

// For objects that exact_body returned with this name in its list; there the member is known to
// exist and to be a string.
std::string text_of(const json::object& o, std::string_view name) {
  const auto& s = o.at(name).get_string();
  return std::string(s.data(), s.size());
}

// Splits at each slash and keeps empty segments: "pairings/x/exchange" gives three, "pairings/"
// gives two with an empty last one, and an empty route gives one empty segment. A stray slash
// therefore changes the count that route_answer matches on.
std::vector<std::string_view> route_segments(std::string_view route) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const auto slash = route.find('/', start);
    out.push_back(route.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) {
      return out;
    }
    start = slash + 1;
  }
}

}  // namespace

desktop_api_machine::desktop_api_machine(desktop_api_settings settings)
    : m_settings(std::move(settings)) {}

// Replaces the settings alone. Installations, pairings and sessions stay, and a pairing made
// earlier keeps the end computed from the old lifetime.
void desktop_api_machine::set_settings(desktop_api_settings settings) {
  m_settings = std::move(settings);
}

// Skew, pairing expiry and token expiry all read the time here, so a clock given in the settings
// moves them together.
std::chrono::system_clock::time_point desktop_api_machine::now() const {
  return m_settings.now ? m_settings.now() : std::chrono::system_clock::now();
}

// Writes 36 characters in the version 4 layout: dashes at 8, 13, 18 and 23, the version digit at
// 14, and at 19 the variant digit, which 8 + digit % 4 keeps within 8, 9, a and b.
std::string desktop_api_machine::uuid() {
  std::uniform_int_distribution<int> digit(0, 15);
  static constexpr char k_digits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      out.push_back('-');
    } else if (i == 14) {
      out.push_back('4');
    } else if (i == 19) {
      out.push_back(k_digits[8 + digit(m_random) % 4]);
    } else {
      out.push_back(k_digits[digit(m_random)]);
    }
  }
  return out;
}

// Makes a token of the prefix and 40 random characters. It is recorded both in m_secrets and
// through note_secret before anyone receives it, so new kinds of secret should be made here or be
// recorded in the same two places.
std::string desktop_api_machine::issue(std::string_view prefix) {
  std::uniform_int_distribution<std::size_t> pick(0, k_url_alphabet.size() - 1);
  std::string secret(prefix);
  for (int i = 0; i < 40; ++i) {
    secret.push_back(k_url_alphabet[pick(m_random)]);
  }
  m_secrets.push_back(secret);
  note_secret(secret);
  return secret;
}

// Returns the first rule the request breaks, as text, or none when its signature holds. The order
// matters: the header counts come first because the later steps dereference find_header for the
// three required headers.
std::optional<std::string> desktop_api_machine::signature_problem(const recorded_request& request) {
  for (auto name : {k_header_order[0], k_header_order[1], k_header_order[2]}) {
    if (count_headers(request.headers, name) != 1) {
      return "not exactly one " + std::string(name);
    }
  }
  for (auto name : {k_header_order[3], k_header_order[4], k_header_order[5]}) {
    if (count_headers(request.headers, name) > 1) {
      return "more than one " + std::string(name);
    }
  }
  // Walks the headers as sent and demands rising positions in k_header_order; other headers may
  // stand anywhere. `first` is needed because `last` starts at 0, which would otherwise refuse a
  // leading timestamp. Nonce (1) followed by timestamp (0) is out of order.
  std::size_t last = 0;
  bool first = true;
  for (const auto& [name, value] : request.headers) {
    for (std::size_t i = 0; i < k_header_order.size(); ++i) {
      if (same_name(name, k_header_order[i])) {
        if (!first && i <= last) {
          return "header out of order: " + name;
        }
        last = i;
        first = false;
      }
    }
  }
  const auto content_type = find_header(request.headers, "Content-Type");
  // The header and the body must come together: a body without Content-Type fails, and so does
  // Content-Type on an empty body.
  if (request.body.empty() != !content_type.has_value() ||
      (content_type && *content_type != "application/json")) {
    return std::string("Content-Type does not match the body");
  }
  if (request.target.find_first_of("?#") != std::string::npos) {
    return std::string("a query or fragment in the target");
  }
  const std::string timestamp = *find_header(request.headers, k_header_order[0]);
  const auto at = read_stamp(timestamp);
  if (!at) {
    return "time stamp not in its form: " + timestamp;
  }
  // The larger time is the one subtracted from, so the skew is never negative and a client clock
  // running ahead is judged like one running behind.
  const auto skew = *at > now() ? *at - now() : now() - *at;
  if (skew > m_settings.allowed_skew) {
    return "time stamp too far from the server's time: " + timestamp;
  }
  const std::string nonce = *find_header(request.headers, k_header_order[1]);
  if (!is_lower_uuid_v4(nonce)) {
    return "nonce not a version 4 UUID: " + nonce;
  }
  // insert reports false for a nonce seen before. It is stored before the signature is checked, so
  // a request that fails further down has still used up its nonce, and a retry needs a new one.
  if (!m_nonces.insert(nonce).second) {
    return "reused nonce: " + nonce;
  }
  const auto signature = from_base64url(*find_header(request.headers, k_header_order[2]));
  if (!signature || signature->size() != 64) {
    return std::string("signature not 64 bytes of unpadded base64url");
  }
  std::string public_key;
  const auto installation = find_header(request.headers, k_header_order[3]);
  if (installation) {
    const auto known = std::find_if(m_installations.begin(), m_installations.end(),
                                    [&](const auto& i) { return i.id == *installation; });
    if (known == m_installations.end()) {
      return "unknown installation: " + *installation;
    }
    public_key = known->public_key;
  } else {
    // Only the registration names no installation: its own body carries the key.
    json::error_code ec;
    const json::value body = json::parse(request.body, ec);
    const auto* key =
        !ec && body.is_object() ? body.get_object().if_contains("publicKey") : nullptr;
    if (key == nullptr || !key->is_string()) {
      return std::string("no installation and no public key");
    }
    public_key = std::string(key->get_string());
  }
  // Both sources of the key meet here: the stored key of a known installation and the key in the
  // body go through the same decoding and length check.
  const auto key_bytes = from_base64url(public_key);
  if (!key_bytes || key_bytes->size() != 32) {
    return std::string("public key not 32 bytes of unpadded base64url");
  }
  // The signed text is method, target, time stamp, nonce and the lower-case hex SHA-256 of the
  // body, joined by single line feeds with none at the end. An empty body still adds its 64 hex
  // digits. The client must build the same bytes, so a change here breaks every signature.
  std::string text = request.method;
  text += '\n';
  text += request.target;
  text += '\n';
  text += timestamp;
  text += '\n';
  text += nonce;
  text += '\n';
  text += hex(sha256(request.body));
  if (!ed25519_verifies(*key_bytes, *signature, text)) {
    return std::string("signature does not verify");
  }
  return std::nullopt;
}

// Keeps the exact reason in m_signature_failures for the test to read, while the client is told
// only invalid_signature.
bool desktop_api_machine::verify(const recorded_request& request) {
  if (auto problem = signature_problem(request)) {
    m_signature_failures.push_back(std::move(*problem));
    return false;
  }
  return true;
}

// A request without a route gets 404 before any signature check, so it neither uses up a nonce nor
// adds a signature failure.
relay_response desktop_api_machine::answer(const recorded_request& request,
                                           const std::optional<std::string>& route) {
  if (!route) {
    return error_answer(404, "not_found");
  }
  if (!verify(request)) {
    return error_answer(401, "invalid_signature");
  }
  return route_answer(request, *route);
}

// Expects a verified request. A known route with the wrong method gives 405 and an unknown route
// 404. Registration is matched before the installation header is demanded, because a new client
// has no id to send yet.
relay_response desktop_api_machine::route_answer(const recorded_request& request,
                                                 std::string_view route) {
  const auto segments = route_segments(route);
  const std::string& method = request.method;
  if (segments.size() == 1 && segments[0] == "installations") {
    return method == "POST" ? register_installation(request) : error_answer(405, "not_allowed");
  }
  const auto installation = find_header(request.headers, "X-Quillora-Installation");
  // signature_problem accepts a key from the body whatever the route, so a request can verify
  // without naming an installation. From here on the id is present, and it is one that
  // signature_problem found in m_installations.
  if (!installation) {
    return error_answer(401, "installation_required");
  }
  if (segments.size() == 1 && segments[0] == "pairings") {
    return method == "POST" ? create_pairing(request, *installation)
                            : error_answer(405, "not_allowed");
  }
  if (segments.size() == 2 && segments[0] == "pairings") {
    const std::string id(segments[1]);
    if (method == "GET") {
      // The body is checked here because poll_pairing isn't given the request.
      return request.body.empty() ? poll_pairing(*installation, id)
                                  : error_answer(400, "invalid_request");
    }
    return method == "DELETE" ? cancel_pairing(request, *installation, id)
                              : error_answer(405, "not_allowed");
  }
  if (segments.size() == 3 && segments[0] == "pairings" && segments[2] == "exchange") {
    return method == "POST" ? exchange_pairing(request, *installation, std::string(segments[1]))
                            : error_answer(405, "not_allowed");
  }
  if (segments.size() == 2 && segments[0] == "sessions" && segments[1] == "refresh") {
    return method == "POST" ? refresh_session(request, *installation)
                            : error_answer(405, "not_allowed");
  }
  if (segments.size() == 2 && segments[0] == "sessions" && segments[1] == "current") {
    return method == "DELETE" ? logout_session(request, *installation)
                              : error_answer(405, "not_allowed");
  }
  if (segments.size() == 1 && segments[0] == "entitlements") {
    return method == "GET" ? entitlements(request, *installation)
                           : error_answer(405, "not_allowed");
  }
  return error_answer(404, "not_found");
}

// Finds the installation by the text of its key, or adds one with a fresh id and no registrations.
// The reference points into a vector, so it is good only until the next installation is added.
desktop_api_installation& desktop_api_machine::installation_of_key(std::string_view public_key) {
  const auto known = std::find_if(m_installations.begin(), m_installations.end(),
                                  [&](const auto& i) { return i.public_key == public_key; });
  if (known != m_installations.end()) {
    return *known;
  }
  m_installations.push_back({uuid(), std::string(public_key), {}, 0});
  return m_installations.back();
}

// Registering the same key again keeps the id, takes over the new display name and raises the
// count, so a test can tell a repeated registration from a new installation.
relay_response desktop_api_machine::register_installation(const recorded_request& request) {
  const auto body = exact_body(request.body, {"publicKey", "displayName"});
  if (!body) {
    return error_answer(400, "invalid_request");
  }
  auto& installation = installation_of_key(text_of(*body, "publicKey"));
  installation.display_name = text_of(*body, "displayName");
  ++installation.registrations;
  const auto key = from_base64url(installation.public_key);
  const auto digest = sha256(*key);
  return json_answer(200, json::object{{"id", installation.id},
                                       {"fingerprint", base64url(digest.data(), digest.size())},
                                       {"displayName", installation.display_name}});
}

relay_response desktop_api_machine::create_pairing(const recorded_request& request,
                                                   const std::string& installation) {
  if (request.body != "{}") {
    return error_answer(400, "invalid_request");
  }
  desktop_api_pairing pairing;
  pairing.id = uuid();
  pairing.installation_id = installation;
  pairing.state = "pending";
  std::uniform_int_distribution<int> digit(0, 9);
  // The code is built from characters rather than from a number, so leading zeros survive and it
  // is always 8 digits long.
  for (int i = 0; i < 8; ++i) {
    pairing.manual_code.push_back(static_cast<char>('0' + digit(m_random)));
  }
  m_secrets.push_back(pairing.manual_code);
  note_secret(pairing.manual_code);
  pairing.qr_payload = "quillora://pair?code=" + issue("qr_");
  const auto end = now() + m_settings.pairing_lifetime;
  // The two lists run in parallel: m_pairing_ends[i] is the end of m_pairings[i]. Entries must be
  // added, and if ever removed, in both together.
  m_pairings.push_back(pairing);
  m_pairing_ends.push_back(end);
  return json_answer(201, json::object{{"id", pairing.id},
                                       {"qrPayload", pairing.qr_payload},
                                       {"manualCode", pairing.manual_code},
                                       {"expiresAt", stamp_text(end)},
                                       {"status", "pending"}});
}

// Moves a pairing through its states as well as reporting it. Expiry and approval take effect only
// when the client polls; the exchange goes by the state stored here.
relay_response desktop_api_machine::poll_pairing(const std::string& installation,
                                                 const std::string& id) {
  for (std::size_t i = 0; i < m_pairings.size(); ++i) {
    auto& pairing = m_pairings[i];
    if (pairing.id != id || pairing.installation_id != installation) {
      continue;
    }
    ++pairing.polls;
    // Expiry is tested before approval, so a poll at or after the end can't approve a pending
    // pairing, and an approved one that was not exchanged expires too. With approve_on_poll at 3,
    // the first two counted polls answer "pending" and the third "approved".
    if ((pairing.state == "pending" || pairing.state == "approved") && now() >= m_pairing_ends[i]) {
      pairing.state = "expired";
    }
    if (pairing.state == "pending" && pairing.polls >= m_settings.approve_on_poll) {
      pairing.state = "approved";
    }
    return json_answer(200, json::object{{"id", pairing.id},
                                         {"expiresAt", stamp_text(m_pairing_ends[i])},
                                         {"status", pairing.state}});
  }
  return error_answer(404, "not_found");
}

relay_response desktop_api_machine::exchange_pairing(const recorded_request& request,
                                                     const std::string& installation,
                                                     const std::string& id) {
  if (!request.body.empty()) {
    return error_answer(400, "invalid_request");
  }
  for (auto& pairing : m_pairings) {
    if (pairing.id != id || pairing.installation_id != installation) {
      continue;
    }
    // A pending, expired, cancelled or already exchanged pairing gives 409. Since the state
    // changes before the tokens are issued, one approval yields one session.
    if (pairing.state != "approved") {
      return error_answer(409, "pairing_not_approved");
    }
    pairing.state = "exchanged";
    return token_answer(new_session(installation));
  }
  return error_answer(404, "not_found");
}

relay_response desktop_api_machine::cancel_pairing(const recorded_request& request,
                                                   const std::string& installation,
                                                   const std::string& id) {
  if (!request.body.empty()) {
    return error_answer(400, "invalid_request");
  }
  for (auto& pairing : m_pairings) {
    if (pairing.id == id && pairing.installation_id == installation) {
      // Cancelling is repeatable: a pairing that is already cancelled, expired or exchanged keeps
      // its state, and the answer is 204 all the same.
      if (pairing.state == "pending" || pairing.state == "approved") {
        pairing.state = "cancelled";
      }
      return empty_answer(204);
    }
  }
  return error_answer(404, "not_found");
}

desktop_api_session& desktop_api_machine::new_session(const std::string& installation) {
  desktop_api_session session;
  session.device_id = uuid();
  session.installation_id = installation;
  m_sessions.push_back(std::move(session));
  return m_sessions.back();
}

// Gives the session a new token pair. The old refresh token moves to superseded_tokens and stops
// matching in refresh_session; a new session has none, so nothing is moved. Access tokens pile up
// in their list instead of being replaced.
relay_response desktop_api_machine::token_answer(desktop_api_session& session) {
  if (!session.refresh_token.empty()) {
    session.superseded_tokens.push_back(session.refresh_token);
  }
  session.refresh_token = issue("drt_");
  session.access_tokens.push_back(issue("dat_"));
  return json_answer(200,
                     json::object{{"accessToken", session.access_tokens.back()},
                                  {"refreshToken", session.refresh_token},
                                  {"expiresAt", stamp_text(now() + m_settings.access_lifetime)},
                                  {"deviceId", session.device_id}});
}

relay_response desktop_api_machine::refresh_session(const recorded_request& request,
                                                    const std::string& installation) {
  const auto body = exact_body(request.body, {"refreshToken"});
  if (!body) {
    return error_answer(400, "invalid_request");
  }
  const std::string token = text_of(*body, "refreshToken");
  for (auto& session : m_sessions) {
    // Only the current refresh token of a live session matches. Sending a superseded one gives 401
    // and leaves the session as it was.
    if (!session.ended && session.installation_id == installation &&
        session.refresh_token == token) {
      ++session.refreshes;
      return token_answer(session);
    }
  }
  return error_answer(401, "invalid_refresh_token");
}

relay_response desktop_api_machine::logout_session(const recorded_request& request,
                                                   const std::string& installation) {
  const auto body = exact_body(request.body, {"refreshToken"});
  if (!body) {
    return error_answer(400, "invalid_request");
  }
  const std::string token = text_of(*body, "refreshToken");
  for (auto& session : m_sessions) {
    if (!session.ended && session.installation_id == installation &&
        session.refresh_token == token) {
      // The session is marked rather than erased. Refresh, logout and entitlements skip ended
      // sessions, so its tokens stop working at once and a second logout gives 401.
      session.ended = true;
      return empty_answer(204);
    }
  }
  return error_answer(401, "invalid_refresh_token");
}

relay_response desktop_api_machine::entitlements(const recorded_request& request,
                                                 const std::string& installation) {
  const auto authorization = find_header(request.headers, "Authorization");
  if (!request.body.empty() || !authorization || !authorization->starts_with("Bearer ")) {
    return error_answer(401, "invalid_access_token");
  }
  // 7 is the length of "Bearer ", which the check above has found at the start.
  const std::string token = authorization->substr(7);
  for (const auto& session : m_sessions) {
    // Any access token in the session's list will do, so one issued before a refresh still works
    // alongside the newest.
    if (session.ended || session.installation_id != installation ||
        std::find(session.access_tokens.begin(), session.access_tokens.end(), token) ==
            session.access_tokens.end()) {
      continue;
    }
    json::object account{
        {"source", json::object{{"type", "account"}, {"id", m_settings.account_id}}},
        {"displayName", m_settings.account_name},
        {"remainingSeconds", m_settings.remaining_seconds}};
    // Without a period end the member is left out, not sent as null.
    if (m_settings.period_end) {
      account["periodEnd"] = *m_settings.period_end;
    }
    return json_answer(200, json::object{{"account", std::move(account)}});
  }
  return error_answer(401, "invalid_access_token");
}

// Sets up a session directly, with no request or pairing, creating the installation if the key is
// new; its registration count then stays at zero.
desktop_api_session desktop_api_machine::issue_session(std::string_view public_key) {
  const std::string installation = installation_of_key(public_key).id;
  auto& session = new_session(installation);
  (void)token_answer(session);
  // Dropping the access token leaves the caller with a refresh token only, so a client starting
  // from this session must refresh before it can read entitlements. The result is a copy and
  // doesn't follow later changes.
  session.access_tokens.clear();
  return session;
}

// Returns a copy, as pairings() does, so a test holds a snapshot that later requests don't alter
// and must ask again to see new state.
std::vector<desktop_api_installation> desktop_api_machine::installations() const {
  return m_installations;
}

std::vector<desktop_api_pairing> desktop_api_machine::pairings() const {
  return m_pairings;
}

}  // namespace quillora::testing
