/*
 * Follows a request path through serve_asset to the answer the web view receives: status, body,
 * content type and headers. The path is normalised into candidate keys, the first candidate that
 * can be read supplies the body, and the overlay page is the last one tried. The tests run on the
 * fixture table and compare bodies with the files on disk, so the expected bytes do not pass
 * through the code under test. Failure cases swap in broken streams through editable_table. The
 * policy header and the content type rule are also tested directly, without a request.
 */
#include "backend/app_context/asset_serving.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "backend/app_context/content_policy.hpp"
#include "backend/app_context/tests/fixture_assets.hpp"

namespace quillora::app_context {
namespace {

using testing_support::editable_table;
using testing_support::fixture_file;
using namespace std::string_view_literals;

constexpr std::string_view k_origin = "quillora://localhost";

// Returns the first header whose name matches exactly, case included. The optional keeps a header
// that is absent apart from one that is present with an empty value.
std::optional<std::string> header(const shell::origin_answer& answer, std::string_view name) {
  for (const auto& [key, value] : answer.headers) {
    if (key == name)
      return value;
  }
  return std::nullopt;
}

std::string body_text(const shell::origin_answer& answer) {
  return {answer.body.begin(), answer.body.end()};
}

// One request and its expected answer. The type is listed apart from the served file because it
// can follow the requested path while the bytes come from the fallback page.
struct resolve_case {
  const char* path;
  const char* served;  // the fixture file whose bytes come back
  const char* type;
};

TEST(AssetServingTest, ResolvesRequestPathsToAssets) {
  const resolve_case cases[] = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/controls", "/controls.html", "text/html"},
      {"/controls/", "/controls.html", "text/html"},
      {"/controls.html", "/controls.html", "text/html"},
      {"/audio", "/audio.html", "text/html"},
      {"//controls", "/controls.html", "text/html"},
      {"/assets", "/index.html", "text/html"},
      {"/assets/", "/index.html", "text/html"},
      {"/no/such/page", "/index.html", "text/html"},
      // An unknown path keeps the type its extension names.
      {"/missing.css", "/index.html", "text/css"},
      {"/assets/main-Fx7k2pQa.js", "/assets/main-Fx7k2pQa.js", "text/javascript"},
      {"/assets/main-Bq9sT3vd.css", "/assets/main-Bq9sT3vd.css", "text/css"},
      // Percent escapes, an escaped separator among them.
      {"/%63ontrols", "/controls.html", "text/html"},
      {"/assets/main%2DFx7k2pQa.js", "/assets/main-Fx7k2pQa.js", "text/javascript"},
      {"/assets%2Fmain-Bq9sT3vd.css", "/assets/main-Bq9sT3vd.css", "text/css"},
      // The trailing "/" is removed before decoding, so an escaped one stays part of the name.
      {"/controls%2F", "/index.html", "text/html"},
      // Nothing that does not decode, or decodes to a dot segment, a NUL or a backslash, is
      // looked up: the overlay page answers.
      {"/%zzcontrols", "/index.html", "text/html"},
      {"/controls%", "/index.html", "text/html"},
      {"/controls%0", "/index.html", "text/html"},
      {"/assets/..%2Fcontrols.html", "/index.html", "text/html"},
      {"/./controls.html", "/index.html", "text/html"},
      {"/controls.html%00", "/index.html", "text/html"},
      {"/%00", "/index.html", "text/html"},
      {"/assets%5Cmain-Bq9sT3vd.css", "/index.html", "text/css"},
      {"/../../etc/passwd", "/index.html", "text/html"},
  };
  const auto assets = table_assets(fixture_assets());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto answer = serve_asset(assets, c.path, k_origin);
    // A path that matches nothing is still answered with 200, since the overlay page stands in for
    // it.
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, fixture_file(c.served));
    // For "/missing.css" the body is the overlay page but the type is text/css. The policy check
    // below goes by the served file, so that same answer must still carry the policy.
    EXPECT_EQ(answer.content_type, c.type);
    EXPECT_EQ(header(answer, "Access-Control-Allow-Origin"), k_origin);
    // The policy travels with pages only.
    EXPECT_EQ(header(answer, "Content-Security-Policy").has_value(),
              std::string_view{c.served}.ends_with(".html"));
  }
}

TEST(AssetServingTest, PagesCarryThePolicyWithTheScriptHash) {
  const auto& hashes = fixture_assets().script_hashes;
  // Guards hashes[0] and pins the fixture to a single inline hash, which the exact policy string
  // below depends on.
  ASSERT_EQ(hashes.size(), 1u);
  std::string expected = "default-src 'self'; script-src 'self' ";
  expected += hashes[0];
  expected +=
      "; style-src 'self'; connect-src ipc: http://ipc.localhost; media-src 'self' blob: data:; "
      "object-src 'none'; base-uri 'none'";
  const auto assets = table_assets(fixture_assets());
  // The hash list belongs to the table and not to a page, so three different pages must send an
  // identical policy.
  for (const std::string_view path : {"/", "/controls", "/audio.html"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(header(serve_asset(assets, path, k_origin), "Content-Security-Policy"), expected);
  }
}

// Hashes go straight after 'self' in script-src, separated by spaces and in the order given; with
// an empty list the base policy must come back unchanged.
TEST(AssetServingTest, ThePolicyWithoutHashesIsTheBasePolicy) {
  EXPECT_EQ(page_policy_header({}), k_content_security_policy);
  const std::vector<std::string> two{"'sha256-a'", "'sha256-b'"};
  EXPECT_TRUE(page_policy_header(two).starts_with(
      "default-src 'self'; script-src 'self' 'sha256-a' 'sha256-b'; style-src 'self'; "))
      << page_policy_header(two);
}

// Covers an empty origin, one with a line break that would start a second header, and one with a
// NUL. The last is built with an explicit length of 3, because a view made from the bare literal
// would end at "a".
TEST(AssetServingTest, AnOriginThatCannotBeAHeaderIsNotEchoed) {
  const auto assets = table_assets(fixture_assets());
  for (const std::string_view origin :
       {std::string_view{}, std::string_view{"a\r\nSet-Cookie: x"}, std::string_view{"a\0b", 3}}) {
    const auto answer = serve_asset(assets, "/", origin);
    // Only the header is dropped; the page itself is still served.
    EXPECT_EQ(answer.status, 200);
    EXPECT_FALSE(header(answer, "Access-Control-Allow-Origin"));
  }
}

// Bytes that the decompressor rejects, so the asset is found in the table but cannot be read.
std::vector<std::uint8_t> broken_stream() {
  return {0xff, 0xff, 0xff, 0xff};
}

// A set of broken streams, one request and its outcome. The status decides how the last field is
// read: a file to compare the body with on 200, a name to look for in the message on 500.
struct broken_case {
  std::vector<const char*> broken;  // keys whose streams are replaced
  const char* path;
  int status;
  const char* served_or_named;  // the served fixture file, or the asset the 500 names
};

TEST(AssetServingTest, AStreamThatDoesNotDecompressFallsBackOrAnswers500) {
  // When several candidates fail, the 500 names the first one that did not decompress. With both
  // pages broken, "/controls" reports "/controls.html" and not the overlay page that was tried
  // after it.
  const broken_case cases[] = {
      // The overlay page is the last candidate of every path.
      {{"/controls.html"}, "/controls", 200, "/index.html"},
      {{"/index.html"}, "/", 500, "/index.html"},
      {{"/index.html"}, "/controls", 200, "/controls.html"},
      {{"/controls.html", "/index.html"}, "/controls", 500, "/controls.html"},
      {{"/assets/main-Fx7k2pQa.js", "/index.html"},
       "/assets/main-Fx7k2pQa.js",
       500,
       "/assets/main-Fx7k2pQa.js"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    editable_table edited{fixture_assets()};
    for (const auto* key : c.broken)
      edited.replace_stream(key, broken_stream());
    // The replaced entries refer to buffers held by edited, so edited has to outlive this table
    // and the call that serves from it.
    const auto table = edited.table();
    const auto answer = serve_asset(table_assets(table), c.path, k_origin);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(header(answer, "Access-Control-Allow-Origin"), k_origin);
    if (c.status == 200) {
      EXPECT_EQ(answer.body, fixture_file(c.served_or_named));
    } else {
      EXPECT_EQ(answer.content_type, "text/plain");
      EXPECT_NE(body_text(answer).find(c.served_or_named), std::string::npos) << body_text(answer);
      EXPECT_FALSE(header(answer, "Content-Security-Policy"));
    }
  }
}

TEST(AssetServingTest, ATableWithoutTheOverlayPageAnswers500ForUnknownPaths) {
  const asset_table empty{};
  const auto answer = serve_asset(table_assets(empty), "/anything", k_origin);
  EXPECT_EQ(answer.status, 500);
  // The requested path was not in the table and so is no broken asset to report; the message names
  // the fallback page that could not be found.
  EXPECT_NE(body_text(answer).find("/index.html"), std::string::npos);
}

TEST(AssetServingTest, BinaryContentIsTypedByItsBytes) {
  struct type_case {
    std::string_view path;
    std::string_view bytes;
    std::string_view type;
  };
  // A known image signature wins over the extension, so PNG bytes under "logo.html" are image/png.
  // RIFF alone is not enough: the four bytes after the size field must be WEBP, and WAVE falls
  // back to the extension. The sv suffix keeps the NULs of the size field. Extensions ignore case
  // and count only after the last slash, so "dir.css/page" has none and gets text/html.
  const type_case cases[] = {
      {"logo.html", "\x89PNG\r\n\x1a\n....", "image/png"},
      {"photo", "\xff\xd8\xff\xe0", "image/jpeg"},
      {"a.css", "GIF89a", "image/gif"},
      {"a.js", "RIFF\x10\0\0\0WEBPVP8 "sv, "image/webp"},
      {"a.js", "RIFF\x10\0\0\0WAVEfmt "sv, "text/javascript"},
      {"a.JS", "console.log(1)", "text/javascript"},
      {"a.mjs", "", "text/javascript"},
      {"dir.css/page", "", "text/html"},
      {"data.json", "{}", "application/json"},
      {"icon.svg", "<svg/>", "image/svg+xml"},
      {"page", "<html>", "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::vector<std::uint8_t> body(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(content_type_for(c.path, body), c.type);
  }
}

}  // namespace
}  // namespace quillora::app_context
