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

// Reads the object form. Both "type" and "id" are required and other keys are ignored. Refusals
// use the strict reader's wording: a value that is not an object expects "internally tagged enum
// EntitlementSource"; a "type" that is not a string expects "variant identifier", an unknown one
// is an "unknown variant" listing account and wallet; a key given twice is a "duplicate field".
// The tag may come after "id", so "id" is judged only once the tag is known, as the tag decides
// which record ("struct variant EntitlementSource::Account" or "...::Wallet") it belongs to.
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
