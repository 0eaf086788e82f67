#pragma once

// How failing checks of the device-auth suites show records, states and errors: never a secret,
// not even as the bytes of the object.

#include <ostream>
#include <variant>

#include "backend/device_auth/credential_record.hpp"
#include "backend/device_auth/device_auth_state.hpp"
#include "backend/device_auth/edge_error.hpp"

namespace quillora::device_auth {

inline void PrintTo(const CredentialRecord& r, std::ostream* os) {
  *os << "{version " << int(r.version) << ", device " << r.device_id << ", "
      << (r.state == CredentialState::active ? "active" : "tombstone") << "}";
}

inline void PrintTo(const DeviceAuthState& s, std::ostream* os) {
  *os << status_text(s);
  if (const auto* p = std::get_if<Pending>(&s.value)) {
    *os << " " << p->challenge_id << " until " << p->expires_at;
  } else if (const auto* i = std::get_if<SignedIn>(&s.value)) {
    *os << " " << i->device_id << " " << i->account_display.value_or("(no account)");
  } else if (const auto* f = std::get_if<Failed>(&s.value)) {
    *os << " " << f->code << ": " << f->message;
  }
}

inline void PrintTo(const EdgeError& e, std::ostream* os) {
  *os << e.code << ": " << e.message;
  if (e.status) {
    *os << " (" << *e.status << ")";
  }
}

}  // namespace quillora::device_auth
