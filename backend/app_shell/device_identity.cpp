#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "backend/app_shell/device_identity.hpp"
#include "backend/text/unicode.hpp"

namespace quillora::app_shell {

std::string device_name_from_env(const env_getter& get) {
  auto raw = read_env_text(get, "COMPUTERNAME");
  if (!raw) {
    raw = read_env_text(get, "HOSTNAME");
  }
  if (!raw) {
    return normalize_device_name(std::nullopt);
  }
  return normalize_device_name(*raw);
}

std::string normalize_device_name(std::optional<std::string_view> raw) {
  const std::string_view text = raw.value_or(std::string_view{});

  // Controls count as white space; runs of white space become one space between words.
  std::string joined;
  joined.reserve(text.size());
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = text::decode_at(text, i);
    i += d.length;
    if (text::is_control(d.code_point) || text::is_white_space(d.code_point)) {
      pending_space = !joined.empty();
      continue;
    }
    if (pending_space) {
      joined.push_back(' ');
      pending_space = false;
    }
    text::append_utf8(joined, d.code_point);
  }

  // Whole characters only, up to the byte limit.
  std::size_t cut = 0;
  while (cut < joined.size()) {
    const auto d = text::decode_at(joined, cut);
    if (cut + d.length > k_max_device_name_bytes) {
      break;
    }
    cut += d.length;
  }
  joined.resize(cut);

  if (joined.empty()) {
    return std::string(k_default_device_name);
  }
  return joined;
}

std::string new_installation_id() {
  // Boost's random generator reads the operating system's random source and sets the version
  // (4) and RFC 4122 variant bits; to_string writes lower-case hyphenated text.
  boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}

std::string load_or_create_installation_id() {
  return load_or_create_installation_id(&credentials::credential_entry);
}

std::string load_or_create_installation_id(const credentials::entry_opener& open) {
  auto entry = open(k_installation_id_service, k_installation_id_account);
  if (!entry) {
    return new_installation_id();
  }
  if (auto stored = credentials::read_secret(*entry); stored && is_uuid_text(stored->expose())) {
    return std::string(stored->expose());
  }
  auto id = new_installation_id();
  // A failed write only means a new identifier next time.
  (void)credentials::write_secret(*entry, credentials::secret_string(id));
  return id;
}

}  // namespace quillora::app_shell
