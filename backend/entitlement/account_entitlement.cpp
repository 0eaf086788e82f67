/*
 * Writes account entitlements as JSON, appending to the caller's string so that a list is built in
 * one buffer.
 */
#include "backend/entitlement/account_entitlement.hpp"

#include "backend/json/object_writer.hpp"

namespace quillora::entitlement {

void append_account_entitlement(std::string& out, const AccountEntitlement& entitlement) {
  json::object_writer o(out);
  // Writes the nested object straight behind its key, so it has to be complete before the next
  // member starts.
  append_entitlement_source(o.key("source"), entitlement.source);
  o.string("displayName", entitlement.display_name)
      .integer("remainingSeconds", entitlement.remaining_seconds)
      .string_if_present("periodEnd", entitlement.period_end);
  o.end();
}

std::string to_json(const std::vector<AccountEntitlement>& entitlements) {
  std::string out;
  json::append_array(out, entitlements, append_account_entitlement);
  return out;
}

}  // namespace quillora::entitlement
