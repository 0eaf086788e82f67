/*
 * Turns a usage snapshot into one JSON object, either appended to a caller's string or returned as
 * a new one, with its phase spelled as a fixed lowercase word.
 */
#include "backend/usage/usage_snapshot.hpp"

#include "backend/json/object_writer.hpp"

namespace quillora::usage {

namespace {

void usage_integer_or_null(json::object_writer& o, std::string_view key,
                           const std::optional<std::uint64_t>& value) {
  // Tests presence, not the number: a stored 0 is written as 0, and only an empty optional becomes
  // null.
  if (value)
    o.integer(key, *value);
  else
    o.key(key) += "null";
}

}  // namespace

std::string_view to_string(UsagePhase phase) noexcept {
  switch (phase) {
    case UsagePhase::stopped:
      return "stopped";
    case UsagePhase::prepared:
      return "prepared";
    case UsagePhase::active:
      return "active";
    case UsagePhase::recovering:
      return "recovering";
    case UsagePhase::exhausted:
      return "exhausted";
  }
  // Reached only by a value outside the enumerators, such as 7 cast to `UsagePhase`, which then
  // reads as stopped.
  return "stopped";
}

void append_usage_snapshot(std::string& out, const UsageSnapshot& snapshot) {
  json::object_writer o(out);
  o.string("phase", to_string(snapshot.phase)).string_or_null("leaseId", snapshot.lease_id);
  usage_integer_or_null(o, "leaseVersion", snapshot.lease_version);
  o.integer("billableSeconds", snapshot.billable_seconds)
      .string_or_null("lastHeartbeatAt", snapshot.last_heartbeat_at);
  usage_integer_or_null(o, "remainingSeconds", snapshot.remaining_seconds);
  o.end();
}

std::string to_json(const UsageSnapshot& snapshot) {
  std::string out;
  append_usage_snapshot(out, snapshot);
  return out;
}

}  // namespace quillora::usage
