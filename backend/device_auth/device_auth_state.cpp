/*
 * Turns a sign-in state into its JSON text. to_json starts with an empty string and
 * append_device_auth_state adds one object to it, status first, then the fields of the alternative
 * held.
 */
#include "backend/device_auth/device_auth_state.hpp"

#include <type_traits>

#include "backend/json/object_writer.hpp"

namespace quillora::device_auth {

namespace {

// Joins the call operators of several lambdas into one overload set for std::visit. An alternative
// that no lambda accepts stops the build.
template <class... F>
struct device_state_visitor : F... {
  using F::operator()...;
};
// clang-14 does not deduce an aggregate's template arguments without a guide.
template <class... F>
device_state_visitor(F...) -> device_state_visitor<F...>;

}  // namespace

std::string_view status_text(const DeviceAuthState& state) noexcept {
  // The order must follow the variant's alternatives, because index() picks the text: Pending is
  // index 1 and gives "pending".
  constexpr std::string_view k_texts[] = {"signed_out", "pending", "signed_in", "failed"};
  return k_texts[state.value.index()];
}

void append_device_auth_state(std::string& out, const DeviceAuthState& state) {
  json::object_writer o(out);
  o.string("status", status_text(state));
  std::visit(
      device_state_visitor{
          [](const SignedOut&) {},
          [&o](const Pending& p) {
            o.string("challengeId", p.challenge_id)
                .string("manualCode", p.manual_code)
                .string("qrUri", p.qr_uri)
                .string("expiresAt", p.expires_at);
          },
          [&o](const SignedIn& s) {
            o.string("deviceId", s.device_id).string_or_null("accountDisplay", s.account_display);
          },
          [&o](const Failed& f) { o.string("code", f.code).string("message", f.message); },
      },
      state.value);
  o.end();
}

std::string to_json(const DeviceAuthState& state) {
  std::string out;
  append_device_auth_state(out, state);
  return out;
}

}  // namespace quillora::device_auth
