/*
 * Inserts the script hashes into the constant page policy.
 */
#include "backend/app_context/content_policy.hpp"

namespace quillora::app_context {

std::string page_policy_header(std::span<const std::string> script_hashes) {
  constexpr std::string_view k_script_directive = "script-src 'self'";
  const auto at = k_content_security_policy.find(k_script_directive);
  static_assert(k_content_security_policy.find(k_script_directive) != std::string_view::npos);
  // The split falls right after 'self', so one hash 'sha256-x' gives "script-src 'self'
  // 'sha256-x'; style-src 'self'; ..." and no hashes give the policy unchanged.
  const auto split = at + k_script_directive.size();
  std::string header{k_content_security_policy.substr(0, split)};
  for (const auto& hash : script_hashes) {
    header += ' ';
    header += hash;
  }
  header += k_content_security_policy.substr(split);
  return header;
}

}  // namespace quillora::app_context
