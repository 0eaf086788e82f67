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
// A value in free text, a header or a query: up to white space, a quote or a separator.
#define QUILLORA_VALUE "[^" QUILLORA_WHITE_SPACE "\"'`&#,;}]+"
// The name of a secret, with what may stand between it and its value: the name's closing quote
// (JSON, or JSON inside a JSON string) and "=" or ":" (white space allowed around the colon only,
// so "api_key= x" names no value).
#define QUILLORA_SECRET_NAME                                                        \
  "((?:api[-_]?key|access[-_]?token|authorization)(?:\\\\?[\"'])?(?:=|" QUILLORA_WS \
  "*:" QUILLORA_WS "*))"

constexpr std::string_view k_authorization_pattern =
    "authorization:" QUILLORA_WS "*(?:(?:bearer|basic|digest|dpop|negotiate|ntlm|token)" QUILLORA_WS
    "+)?" QUILLORA_NOT_WS "+";
constexpr std::string_view k_api_key_pattern = "api_key=" QUILLORA_NOT_WS "+";
constexpr std::string_view k_temp_key_pattern = "temp:[A-Za-z0-9._:/+=-]+";
constexpr std::string_view k_bearer_pattern = "\\b(bearer)" QUILLORA_WS "+" QUILLORA_VALUE;
// A quoted value runs to the next quote of its kind (the backslash of JSON inside a JSON string
// before it is part of the value). One pattern per kind of quote: a class repeated, never a group,
// so the match needs no stack however long the value.
constexpr std::string_view k_double_quoted_secret_pattern =
    QUILLORA_SECRET_NAME "(\\\\?)\"[^\"\\n]*\"";
constexpr std::string_view k_single_quoted_secret_pattern =
    QUILLORA_SECRET_NAME "(\\\\?)'[^'\\n]*'";
constexpr std::string_view k_bare_secret_pattern =
    QUILLORA_SECRET_NAME "(?!\\\\?[\"'])" QUILLORA_VALUE;
constexpr std::string_view k_user_info_pattern =
    "([a-z][a-z0-9+.-]*://)[^" QUILLORA_WHITE_SPACE "/?#]*@";

#undef QUILLORA_SECRET_NAME
#undef QUILLORA_VALUE
#undef QUILLORA_NOT_WS
#undef QUILLORA_WS
#undef QUILLORA_WHITE_SPACE

// What comes back if PCRE2 ever fails at run time (a match limit; valid UTF-8 is ensured): nothing
// of the input, so nothing secret.
constexpr std::string_view k_fallback = "[REDACTED]";

enum class substitution {
  literal,  // the replacement is taken as it is
  groups,   // "$1" in the replacement stands for the first group of the match
};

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

  // Replaces every match in `subject` by `replacement`. False on a PCRE2 error (a match limit).
  bool replace_all(const std::string& subject, std::string_view replacement, substitution kind,
                   std::string& out) const {
    // A compiled pattern is read-only during matching; each call brings its own match data.
    pcre2_match_data* match_data = pcre2_match_data_create_from_pattern(m_code, nullptr);
    if (!match_data)
      return false;
    uint32_t options =
        PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | PCRE2_NO_UTF_CHECK;
    if (kind == substitution::literal)
      options |= PCRE2_SUBSTITUTE_LITERAL;
    out.resize(subject.size() + 64);
    bool ok = false;
    for (int attempt = 0; attempt < 2; ++attempt) {
      PCRE2_SIZE out_length = out.size();
      const int rc = pcre2_substitute(
          m_code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, options,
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

struct replacement_rule {
  pattern compiled;
  std::string_view replacement;
  substitution kind;
};

// In the order they run; each works on the result of the ones before.
struct patterns {
  replacement_rule rules[8] = {
      {{k_authorization_pattern, PCRE2_CASELESS, "authorization redaction regex must compile"},
       "Authorization: [REDACTED]",
       substitution::literal},
      {{k_api_key_pattern, PCRE2_CASELESS, "api key redaction regex must compile"},
       "api_key=[REDACTED]",
       substitution::literal},
      {{k_temp_key_pattern, 0, "temp key redaction regex must compile"},
       "temp:[REDACTED]",
       substitution::literal},
      {{k_bearer_pattern, PCRE2_CASELESS, "bearer redaction regex must compile"},
       "$1 [REDACTED]",
       substitution::groups},
      {{k_double_quoted_secret_pattern, PCRE2_CASELESS,
        "double-quoted secret redaction regex must compile"},
       "$1$2\"[REDACTED]$2\"",
       substitution::groups},
      {{k_single_quoted_secret_pattern, PCRE2_CASELESS,
        "single-quoted secret redaction regex must compile"},
       "$1$2'[REDACTED]$2'",
       substitution::groups},
      {{k_bare_secret_pattern, PCRE2_CASELESS, "secret redaction regex must compile"},
       "$1[REDACTED]",
       substitution::groups},
      {{k_user_info_pattern, PCRE2_CASELESS, "user information redaction regex must compile"},
       "$1[REDACTED]@",
       substitution::groups},
  };
};

const patterns& compiled() {
  static const patterns instance;
  return instance;
}

bool is_scheme_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// The length of "scheme:" at the start of `url`, or 0 when it has none.
std::size_t scheme_length(std::string_view url) noexcept {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0)
    return 0;
  const char first = url.front();
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z')))
    return 0;
  for (std::size_t i = 1; i < colon; ++i) {
    if (!is_scheme_char(url[i]))
      return 0;
  }
  return colon + 1;
}

}  // namespace

std::string redact_sensitive_text(std::string_view text) {
  const patterns& p = compiled();
  // PCRE2_NO_UTF_CHECK above relies on this: the subject is always valid UTF-8.
  std::string current = text::to_valid_utf8(text);
  std::string next;
  for (const replacement_rule& rule : p.rules) {
    if (!rule.compiled.replace_all(current, rule.replacement, rule.kind, next))
      return std::string(k_fallback);
    current.swap(next);
  }
  return current;
}

std::string redact_url(std::string_view url) {
  constexpr std::string_view k_redacted = "[REDACTED]";
  std::string out;
  out.reserve(url.size() + 2 * k_redacted.size());
  std::size_t pos = scheme_length(url);
  out.append(url.substr(0, pos));
  if (pos > 0 && url.substr(pos).starts_with("//")) {
    pos += 2;
    out.append("//");
    std::size_t end = url.find_first_of("/?#", pos);
    if (end == std::string_view::npos)
      end = url.size();
    std::string_view authority = url.substr(pos, end - pos);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      out.append(k_redacted).push_back('@');
      authority.remove_prefix(at + 1);
    }
    out.append(authority);
    pos = end;
  }
  std::size_t end = url.find_first_of("?#", pos);
  if (end == std::string_view::npos)
    end = url.size();
  out.append(url.substr(pos, end - pos));
  pos = end;
  if (pos < url.size() && url[pos] == '?') {
    std::size_t query_end = url.find('#', pos);
    if (query_end == std::string_view::npos)
      query_end = url.size();
    out.push_back('?');
    if (query_end > pos + 1)
      out.append(k_redacted);
    pos = query_end;
  }
  if (pos < url.size()) {
    out.push_back('#');
    if (url.size() > pos + 1)
      out.append(k_redacted);
  }
  return redact_sensitive_text(out);
}

}  // namespace quillora::error
