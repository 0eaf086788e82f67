#pragma once

#include <span>
#include <string>
#include <string_view>

// The content security policy of every page. The pages reach the back end only through the
// shell's command channel: its "ipc:" scheme, and the loopback origin under which some web views
// reach the same channel. The GTK shell has no channel there and refuses every load of that
// origin in its web views. Scripts, styles and media come from the page's own origin (media
// also as blob: and data: addresses, for decoded speech clips).
namespace quillora::app_context {

inline constexpr std::string_view k_content_security_policy =
    "default-src 'self'; script-src 'self'; style-src 'self'; "
    "connect-src ipc: http://ipc.localhost; media-src 'self' blob: data:; "
    "object-src 'none'; base-uri 'none'";

// The "Content-Security-Policy" value sent with a page: the policy above with `script_hashes`
// ("'sha256-...'" sources) added to script-src after 'self', in the order given.
[[nodiscard]] std::string page_policy_header(std::span<const std::string> script_hashes);

}  // namespace quillora::app_context
