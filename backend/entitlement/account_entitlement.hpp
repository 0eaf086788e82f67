#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/entitlement/entitlement_source.hpp"

// One time source with the time left on it: an element of the entitlement list the controls
// window asks for, and the account of a signed-in desktop.
namespace quillora::entitlement {

struct AccountEntitlement {
  EntitlementSource source;               // "source"
  std::string display_name;               // "displayName"
  std::int64_t remaining_seconds = 0;     // "remainingSeconds"
  std::optional<std::string> period_end;  // "periodEnd": left out when absent

  friend bool operator==(const AccountEntitlement&, const AccountEntitlement&) = default;
};

// {"source":{"type","id"},"displayName","remainingSeconds"[,"periodEnd"]}
void append_account_entitlement(std::string& out, const AccountEntitlement& entitlement);

// A JSON array in the order given, [] when empty.
[[nodiscard]] std::string to_json(const std::vector<AccountEntitlement>& entitlements);

}  // namespace quillora::entitlement
