#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>
#include <boost/system/result.hpp>

#include "backend/json/read_error.hpp"
#include "backend/json/sinks.hpp"

// The time source a session bills: an account or a wallet, with its identifier. Its JSON form is
// an object tagged by "type": {"type":"account","id":"authenticated-account"}.
namespace quillora::entitlement {

enum class EntitlementSourceType { account, wallet };

// "account" or "wallet".
[[nodiscard]] std::string_view to_string(EntitlementSourceType type) noexcept;

struct EntitlementSource {
  EntitlementSourceType type = EntitlementSourceType::account;
  std::string id;

  // Two sources are the same when type and identifier are equal, byte for byte.
  friend bool operator==(const EntitlementSource&, const EntitlementSource&) = default;
};

// Reads the one JSON form, and the positional form a page may send instead. The refusals use the
// strict reader's wording, the first one met in this order:
// - a value that is neither an object nor an array: "invalid type: <value>, expected internally
//   tagged enum EntitlementSource";
// - an object: its "type" is judged where it stands (not a string: "... expected variant
//   identifier"; another text: "unknown variant `x`, expected `account` or `wallet`"; a second
//   one: "duplicate field `type`"); after the object a missing "type" is named, then the first
//   "id" is judged ("... expected a string"), then a second "id" is a duplicate, then a missing
//   one is named; other members are ignored;
// - an array: the tag first (as above; none: "missing field `type`"), then the identifier, a
//   string, and nothing after it ("invalid length 0, expected struct variant
//   EntitlementSource::Account with 1 element", "invalid length 2, expected 1 element in
//   sequence").
// The identifier is kept as it is: any text, the empty one included.
[[nodiscard]] boost::system::result<EntitlementSource, json::read_error> read_entitlement_source(
    std::string_view text);
[[nodiscard]] boost::system::result<EntitlementSource, json::read_error>
read_entitlement_source_from_value(const boost::json::value& value);

// Appends {"type":...,"id":...} to `out`.
void append_entitlement_source(std::string& out, const EntitlementSource& source);

}  // namespace quillora::entitlement

namespace quillora::json {

template <>
struct reader<entitlement::EntitlementSource> {
  static std::unique_ptr<sink> make(entitlement::EntitlementSource& target);
};

}  // namespace quillora::json
