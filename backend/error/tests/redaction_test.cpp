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
      {"temp key stops at a slash", "url temp:ab.C_d:1-2/rest?x", "url temp:[REDACTED]/rest?x"},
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
