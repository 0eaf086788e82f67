#include "backend/error/redaction.hpp"

#include <stdexcept>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "backend/text/unicode.hpp"

namespace quillora::error {

namespace {

// The Unicode White_Space property spelled out: PCRE2's \s under UCP also takes U+180E, which
// Unicode no longer counts as white space.
#define QUILLORA_WHITE_SPACE \
  "\\t\\n\\x{0B}\\f\\r "     \
  "\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}"
#define QUILLORA_WS "[" QUILLORA_WHITE_SPACE "]"
#define QUILLORA_NOT_WS "[^" QUILLORA_WHITE_SPACE "]"

constexpr std::string_view k_authorization_pattern =
    "authorization:" QUILLORA_WS "*(?:bearer" QUILLORA_WS "+)?" QUILLORA_NOT_WS "+";
constexpr std::string_view k_api_key_pattern = "api_key=" QUILLORA_NOT_WS "+";
constexpr std::string_view k_temp_key_pattern = "temp:[A-Za-z0-9._:-]+";

#undef QUILLORA_NOT_WS
#undef QUILLORA_WS
#undef QUILLORA_WHITE_SPACE

// What comes back if PCRE2 ever fails at run time (it cannot on these patterns and valid UTF-8):
// nothing of the input, so nothing secret.
constexpr std::string_view k_fallback = "[REDACTED]";

class pattern {
 public:
  pattern(std::string_view source, uint32_t options, const char* fault) {
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    m_code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                           options | PCRE2_UTF | PCRE2_UCP, &error_code, &error_offset, nullptr);
    if (!m_code)
      throw std::logic_error(fault);
  }
  pattern(const pattern&) = delete;
  pattern& operator=(const pattern&) = delete;
  ~pattern() { pcre2_code_free(m_code); }

  // Replaces every match in `subject` by `replacement`, taken literally. False on a PCRE2 error.
  bool replace_all(const std::string& subject, std::string_view replacement,
                   std::string& out) const {
    // A compiled pattern is read-only during matching; each call brings its own match data.
    pcre2_match_data* match_data = pcre2_match_data_create_from_pattern(m_code, nullptr);
    if (!match_data)
      return false;
    out.resize(subject.size() + 64);
    bool ok = false;
    for (int attempt = 0; attempt < 2; ++attempt) {
      PCRE2_SIZE out_length = out.size();
      const int rc = pcre2_substitute(
          m_code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
          PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_LITERAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH |
              PCRE2_NO_UTF_CHECK,
          match_data, nullptr, reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
          reinterpret_cast<PCRE2_UCHAR*>(out.data()), &out_length);
      if (rc >= 0) {
        out.resize(out_length);
        ok = true;
        break;
      }
      if (rc != PCRE2_ERROR_NOMEMORY)
        break;
      out.resize(out_length);  // the length the result needs
    }
    pcre2_match_data_free(match_data);
    return ok;
  }

 private:
  pcre2_code* m_code = nullptr;
};

struct patterns {
  pattern authorization{k_authorization_pattern, PCRE2_CASELESS,
                        "authorization redaction regex must compile"};
  pattern api_key{k_api_key_pattern, PCRE2_CASELESS, "api key redaction regex must compile"};
  pattern temp_key{k_temp_key_pattern, 0, "temp key redaction regex must compile"};
};

const patterns& compiled() {
  static const patterns instance;
  return instance;
}

}  // namespace

std::string redact_sensitive_text(std::string_view text) {
  const patterns& p = compiled();
  // PCRE2_NO_UTF_CHECK above relies on this: the subject is always valid UTF-8.
  std::string current = text::to_valid_utf8(text);
  std::string next;
  if (!p.authorization.replace_all(current, "Authorization: [REDACTED]", next))
    return std::string(k_fallback);
  current.swap(next);
  if (!p.api_key.replace_all(current, "api_key=[REDACTED]", next))
    return std::string(k_fallback);
  current.swap(next);
  if (!p.temp_key.replace_all(current, "temp:[REDACTED]", next))
    return std::string(k_fallback);
  return next;
}

}  // namespace quillora::error
