#pragma once

#include <string>
#include <string_view>

namespace quillora::error {

// Removes secrets from a text the program composes: every AppError message (its constructors
// call this) and every diagnostic line of the program's own (`write_program_log`). Replacements,
// each on the result of the one before:
//   1. "authorization:" (any case), white space, an optional scheme word ("bearer", "basic",
//      "digest", "dpop", "negotiate", "ntlm" or "token", any case) with white space, and the
//      following run of non-white-space characters -> "Authorization: [REDACTED]";
//   2. "api_key=" (any case) and the following run of non-white-space characters
//      -> "api_key=[REDACTED]";
//   3. "temp:" (exact case) and the following run of letters, digits and '.', '_', ':', '-',
//      '/', '+', '=' -> "temp:[REDACTED]" (no word boundary: "xtemp:abc" is redacted too);
//   4. the word "bearer" (any case), white space and a value -> "bearer [REDACTED]", the word as
//      written (free text, and a JSON string such as "Bearer abc");
//   5. a secret's name ("api_key", "apiKey", "api-key", "X-API-Key", "access_token",
//      "accessToken", "authorization", any case; a name may stand inside a longer one) with a
//      quoted value: "name":"v", 'name': 'v', \"name\":\"v\" (JSON inside a JSON string) and
//      name="v" keep their quotes around "[REDACTED]";
//   6. such a name with a bare value: header form (name: v), query and form (name=v), JSON
//      (name: 12) -> "name: [REDACTED]", "name=[REDACTED]";
//   7. the user information of a URL: "wss://user:pass@host" -> "wss://[REDACTED]@host".
// A value (4, 6) runs to white space or one of " ' ` & # , ; }. White space means the Unicode
// White_Space property. Bytes that are not well-formed UTF-8 are first replaced by U+FFFD, so an
// invalid byte inside a credential cannot cut the credential short and leave its tail in clear.
// Redacting a redacted text changes nothing. Safe to call from any thread; the patterns are
// compiled once.
std::string redact_sensitive_text(std::string_view text);

// A URL for a diagnostic line: user information, query and fragment replaced by "[REDACTED]"
// ("https://[REDACTED]@host/path?[REDACTED]#[REDACTED]"; an empty query or fragment stays empty),
// scheme, host, port and path kept, and the result passed through `redact_sensitive_text`. Text
// without "scheme:" is taken for a path. Any thread.
std::string redact_url(std::string_view url);

}  // namespace quillora::error
