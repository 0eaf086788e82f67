#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The usage state shown to the pages: the result of `get_usage_state` and the payload of
// "usage://state" and "usage://exhausted". Published whole on every change of the lease.
namespace quillora::usage {

enum class UsagePhase : std::uint8_t { stopped, prepared, active, recovering, exhausted };

// "stopped", "prepared", "active", "recovering", "exhausted".
[[nodiscard]] std::string_view to_string(UsagePhase phase) noexcept;

struct UsageSnapshot {
  UsagePhase phase = UsagePhase::stopped;          // "phase"
  std::optional<std::string> lease_id;             // "leaseId"
  std::optional<std::uint64_t> lease_version;      // "leaseVersion"
  std::uint64_t billable_seconds = 0;              // "billableSeconds"
  std::optional<std::string> last_heartbeat_at;    // "lastHeartbeatAt": the service's text
  std::optional<std::uint64_t> remaining_seconds;  // "remainingSeconds"

  friend bool operator==(const UsageSnapshot&, const UsageSnapshot&) = default;
};

// Always all six keys in declared order; an absent value is written as null.
void append_usage_snapshot(std::string& out, const UsageSnapshot& snapshot);
[[nodiscard]] std::string to_json(const UsageSnapshot& snapshot);

}  // namespace quillora::usage
