#include "backend/error/redaction.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quillora::error {
namespace {

struct redaction_case {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(Redaction, ReplacesTheThreePatternsInOrder) {
  const redaction_case cases[] = {
      {"bearer credential starting with temp: goes as a whole",
       "upgrade failed: Authorization: Bearer temp:abc.123 next words",
       "upgrade failed: Authorization: [REDACTED] next words"},
      {"lower case header without space", "authorization:secret-token tail",
       "Authorization: [REDACTED] tail"},
      {"upper-case api key with further query parameters",
       "GET /ws?API_KEY=abc123&model=x&lang=en HTTP/1.1", "GET /ws?api_key=[REDACTED] HTTP/1.1"},
      {"capital T temp prefix stays", "key Temp:abc123 stays", "key Temp:abc123 stays"},
      {"temp key runs over slashes, plus and equals signs", "url temp:ab.C_d:1-2/r+s=t?x",
       "url temp:[REDACTED]?x"},
      {"no pattern", "Connection refused (os error 111)", "Connection refused (os error 111)"},
      {"empty", "", ""},
      {"temp inside a longer word", "xtemp:abc", "xtemp:[REDACTED]"},
      {"every occurrence", "temp:a and temp:b", "temp:[REDACTED] and temp:[REDACTED]"},
      {"header ending in bearer alone", "authorization: bearer", "Authorization: [REDACTED]"},
      {"mixed-case header and bearer", "AuThOrIzAtIoN: bEaReR tok more",
       "Authorization: [REDACTED] more"},
      {"header name alone", "authorization:", "authorization:"},
      {"header name and spaces", "authorization:   ", "authorization:   "},
      {"api_key without value", "api_key= x", "api_key= x"},
      {"header covers an api_key value", "Authorization: api_key=zzz rest",
       "Authorization: [REDACTED] rest"},
      {"api key value starting with temp:", "api_key=temp:abc rest", "api_key=[REDACTED] rest"},
      {"line breaks are white space", "Authorization:\nBearer\r\ntok after",
       "Authorization: [REDACTED] after"},
      // Unicode White_Space: U+3000 and U+0085 separate, U+180E does not.
      {"ideographic space",
       "authorization:\xE3\x80\x80"
       "bearer\xE3\x80\x80tok next",
       "Authorization: [REDACTED] next"},
      {"next line ends the value",
       "api_key=abc\xC2\x85"
       "def",
       "api_key=[REDACTED]\xC2\x85"
       "def"},
      {"mongolian vowel separator is part of the value",
       "authorization: a\xE1\xA0\x8E"
       "b c",
       "Authorization: [REDACTED] c"},
      {"non-ASCII credential", "api_key=\xED\x82\xA4 x", "api_key=[REDACTED] x"},
      {"invalid UTF-8 cannot cut a credential short",
       "Authorization: ab\xFF"
       "cd tail",
       "Authorization: [REDACTED] tail"},
      {"NUL inside text", std::string("a\0temp:k b", 10), std::string("a\0temp:[REDACTED] b", 19)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_sensitive_text(c.input), c.expected) << c.name;
    // Redacting again changes nothing.
    EXPECT_EQ(redact_sensitive_text(c.expected), c.expected) << c.name;
  }
}

// The forms a secret takes in the texts the program composes: headers, queries, JSON (also JSON
// inside a JSON string), free text and URLs. Names and words in any case; what follows the value
// stays.
TEST(Redaction, CatchesTheCommonFormsOfASecret) {
  const redaction_case cases[] = {
      // Authorization headers with another scheme than bearer.
      {"basic credentials", "Authorization: Basic dXNlcjpwYXNz= next",
       "Authorization: [REDACTED] next"},
      {"digest and token schemes", "authorization: digest abc, authorization:Token t2 x",
       "Authorization: [REDACTED] Authorization: [REDACTED] x"},
      {"proxy header", "Proxy-Authorization: Basic abc x", "Proxy-Authorization: [REDACTED] x"},
      // A bearer token outside a header.
      {"bearer in free text", "refused bearer abc.def-ghi_j/k+l= for x",
       "refused bearer [REDACTED] for x"},
      {"bearer in a JSON string", R"({"authorization":"Bearer eyJ0eXAi.x","n":1})",
       R"({"authorization":"[REDACTED]","n":1})"},
      {"bearer value ends at a quote", R"(["Bearer tok","x"])", R"(["Bearer [REDACTED]","x"])"},
      {"bearer value ends at a backtick", "unknown variant `bearer abc`",
       "unknown variant `bearer [REDACTED]`"},
      // Key and token names in header, query and JSON forms.
      {"api key header", "X-API-Key: k-123 sent", "X-API-Key: [REDACTED] sent"},
      {"api key header without space", "x-api-key:k-123", "x-api-key:[REDACTED]"},
      {"access token query", "GET /x?access_token=t0k&lang=en HTTP/1.1",
       "GET /x?access_token=[REDACTED]&lang=en HTTP/1.1"},
      {"camel-case query", "?apiKey=k1&b=2", "?apiKey=[REDACTED]&b=2"},
      {"hyphenated query", "?api-key=k1#f", "?api-key=[REDACTED]#f"},
      {"JSON api_key", R"({"api_key":"sk-1","model":"m"})",
       R"({"api_key":"[REDACTED]","model":"m"})"},
      {"JSON apiKey with spaces", R"({"apiKey" : "sk 1", "x": 2})",
       R"({"apiKey" : "[REDACTED]", "x": 2})"},
      {"JSON accessToken", R"({"accessToken":"a'b"})", R"({"accessToken":"[REDACTED]"})"},
      {"JSON number value", R"({"access_token":12345,"y":1})",
       R"({"access_token":[REDACTED],"y":1})"},
      {"JSON inside a JSON string", R"("{"apiKey":"sk-2","n":1}")",
       R"("{"apiKey":"[REDACTED]","n":1}")"},
      {"single quotes", "{'x-api-key': 'k3'}", "{'x-api-key': '[REDACTED]'}"},
      {"quoted query value", R"(access_token="t o k" rest)", R"(access_token="[REDACTED]" rest)"},
      {"name inside a longer name", R"({"soniox_api_key":"k4"})",
       R"({"soniox_api_key":"[REDACTED]"})"},
      // User information of a URL.
      {"user and password", "connect wss://user:pa55@stt.example.com/ws failed",
       "connect wss://[REDACTED]@stt.example.com/ws failed"},
      {"user alone", "https://me@host", "https://[REDACTED]@host"},
      {"an at sign inside the password", "https://u:p@ss@host/x", "https://[REDACTED]@host/x"},
      {"an at sign in the path is no user information", "https://host/a@b", "https://host/a@b"},
      {"no authority", "mailto:me@example.com", "mailto:me@example.com"},
      // Names without a value, and look-alikes.
      {"name without value", "api_key is missing", "api_key is missing"},
      {"access token name alone", "access_token:", "access_token:"},
      {"bearer alone", "bearer", "bearer"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_sensitive_text(c.input), c.expected) << c.name;
    EXPECT_EQ(redact_sensitive_text(c.expected), c.expected) << c.name;
  }
  // A long value goes like a short one: nothing falls back to redacting the whole text.
  const std::string long_value(200000, 'k');
  EXPECT_EQ(redact_sensitive_text(R"({"apiKey":")" + long_value + R"(","n":1} tail)"),
            R"({"apiKey":"[REDACTED]","n":1} tail)");
  EXPECT_EQ(redact_sensitive_text("{'apiKey':'" + long_value + "'} tail"),
            "{'apiKey':'[REDACTED]'} tail");
}

TEST(Redaction, AUrlForALogLineKeepsOnlyWhereItLeads) {
  const redaction_case cases[] = {
      {"query and user information", "https://user:pw@example.com:8443/a/b?token=x&y=2#frag",
       "https://[REDACTED]@example.com:8443/a/b?[REDACTED]#[REDACTED]"},
      {"nothing to hide", "quillora://localhost/controls.html",
       "quillora://localhost/controls.html"},
      {"empty query and fragment", "https://example.com/?#", "https://example.com/?#"},
      {"fragment alone", "https://example.com#access_token=t", "https://example.com#[REDACTED]"},
      {"no path", "https://example.com?q=1", "https://example.com?[REDACTED]"},
      {"no authority", "about:blank", "about:blank"},
      {"data URL keeps its path", "data:text/html,hello?x", "data:text/html,hello?[REDACTED]"},
      {"a key in the path", "https://example.com/k/temp:abc/def",
       "https://example.com/k/temp:[REDACTED]"},
      {"no scheme", "relative/path?q", "relative/path?[REDACTED]"},
      {"empty", "", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(redact_url(c.input), c.expected) << c.name;
}

TEST(Redaction, SafeFromManyThreadsAtFirstUse) {
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&results, i] {
      for (int n = 0; n < 200; ++n)
        results[i] = redact_sensitive_text("api_key=secret" + std::to_string(n));
    });
  }
  for (auto& t : threads)
    t.join();
  for (const auto& r : results)
    EXPECT_EQ(r, "api_key=[REDACTED]");
}

}  // namespace
}  // namespace quillora::error
