#pragma once

// What every usage fuzz target checks of the readers: a refusal of a 2xx body is the one fixed
// error (so nothing of a body reaches an error text), and an accepted answer agrees with a plain
// JSON parse of the same text.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "backend/usage/usage_wire.hpp"

namespace quillora::usage::fuzzing {

inline void require(bool condition) {
  if (!condition)
    std::abort();
}

// The value a plain parse reads from an accepted text; an accepted record is an object or an
// array.
inline boost::json::value plain_value(std::string_view text) {
  boost::system::error_code ec;
  auto value = boost::json::parse(text, ec);
  require(!ec && (value.is_object() || value.is_array()));
  return value;
}

// Whether `v` holds the string `text` anywhere within it.
inline bool holds_string(const boost::json::value& v, std::string_view text) {
  if (const auto* s = v.if_string())
    return *s == text;
  if (const auto* o = v.if_object()) {
    for (const auto& member : *o) {
      if (holds_string(member.value(), text))
        return true;
    }
  }
  if (const auto* a = v.if_array()) {
    for (const auto& element : *a) {
      if (holds_string(element, text))
        return true;
    }
  }
  return false;
}

// Whether `v` holds the unsigned integer `n` anywhere within it.
inline bool holds_integer(const boost::json::value& v, std::uint64_t n) {
  if (v.is_uint64())
    return v.get_uint64() == n;
  if (v.is_int64())
    return v.get_int64() >= 0 && static_cast<std::uint64_t>(v.get_int64()) == n;
  if (const auto* o = v.if_object()) {
    for (const auto& member : *o) {
      if (holds_integer(member.value(), n))
        return true;
    }
  }
  if (const auto* a = v.if_array()) {
    for (const auto& element : *a) {
      if (holds_integer(element, n))
        return true;
    }
  }
  return false;
}

template <class R>
boost::system::result<R, device_auth::EdgeError> decoded(std::string_view text) {
  auto got = decode_usage_answer<R>(text);
  if (!got)
    require(got.error() == invalid_usage_response());
  return got;
}

inline void check_lease(const boost::json::value& whole, const LeaseWire& lease) {
  require(is_lease_id(lease.id));
  require(holds_string(whole, lease.id));
  require(holds_string(whole, lease.status));
  require(holds_string(whole, lease.prepared_expires_at));
  require(holds_integer(whole, lease.lease_version));
  require(holds_integer(whole, lease.billable_seconds));
  if (lease.last_heartbeat_at)
    require(holds_string(whole, *lease.last_heartbeat_at));
}

}  // namespace quillora::usage::fuzzing
