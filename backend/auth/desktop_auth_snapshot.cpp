/*
 * Writes the sign-in snapshot and its failure as JSON. The append functions write into a caller's
 * string, so they can be nested in a larger document, and the `to_json` functions wrap them with a
 * string of their own. The status text comes from the variant's index, the data from a visit of
 * the same variant.
 */
#include "backend/auth/desktop_auth_snapshot.hpp"

#include "backend/json/object_writer.hpp"

namespace quillora::auth {

namespace {

// Joins one lambda per alternative into a single overload set. An alternative without a matching
// lambda makes the visit fail to compile.
template <class... F>
struct desktop_snapshot_visitor : F... {
  using F::operator()...;
};
// clang-14 does not deduce an aggregate's template arguments without a guide.
template <class... F>
desktop_snapshot_visitor(F...) -> desktop_snapshot_visitor<F...>;

}  // namespace

std::string_view status_text(const DesktopAuthSnapshot& snapshot) noexcept {
  constexpr std::string_view k_texts[] = {"signedOut", "pairing", "signedIn", "revoked", "failed"};
  // The texts must stand in the order of the variant's alternatives: index 1 gives "pairing". The
  // compiler does not notice a reordering.
  return k_texts[snapshot.value.index()];
}

void append_desktop_auth_failure(std::string& out, const DesktopAuthFailure& failure) {
  json::object_writer o(out);
  o.string("code", failure.code).string("message", failure.message);
  o.end();
}

std::string to_json(const DesktopAuthFailure& failure) {
  std::string out;
  append_desktop_auth_failure(out, failure);
  return out;
}

void append_desktop_auth_snapshot(std::string& out, const DesktopAuthSnapshot& snapshot) {
  json::object_writer o(out);
  o.string("status", status_text(snapshot));
  std::visit(
      desktop_snapshot_visitor{
          [](const DesktopSignedOut&) {},
          [](const DesktopRevoked&) {},
          [&o](const DesktopPairing& p) {
            // The nested writer continues in the same output, so it has to end before the outer
            // one does. "signedOut" and "revoked" get no "data" at all.
            json::object_writer data(o.key("data"));
            data.string("id", p.id)
                .string("qrPayload", p.qr_payload)
                .string("manualCode", p.manual_code)
                .string("expiresAt", p.expires_at);
            data.end();
          },
          [&o](const DesktopSignedIn& s) {
            json::object_writer data(o.key("data"));
            entitlement::append_account_entitlement(data.key("account"), s.account);
            data.string("deviceId", s.device_id);
            data.end();
          },
          [&o](const DesktopAuthFailure& f) { append_desktop_auth_failure(o.key("data"), f); },
      },
      snapshot.value);
  o.end();
}

std::string to_json(const DesktopAuthSnapshot& snapshot) {
  std::string out;
  append_desktop_auth_snapshot(out, snapshot);
  return out;
}

}  // namespace quillora::auth
