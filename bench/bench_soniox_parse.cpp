// The strict provider-message reader on a typical two-way result of 20 tokens (12 transcript
// tokens with timing and confidence, 8 translated ones without), beside its floors:
//
// - syntax_only_floor: boost::json::basic_parser with a handler that keeps nothing; what reading
//   the bytes as JSON costs at all.
// - dom_to_record_floor: a Boost.JSON DOM parse (into a reused parser and a stack buffer) and a
//   walk of the DOM that builds the same SonioxResult the reader returns (checked equal), with
//   the control tokens taken out in the same way.
// - dom_parse: the DOM parse alone, for reference.
//
// The reader is meant to cost no more than twice the DOM parse that builds the same record.

#include <string>

#include <benchmark/benchmark.h>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/parser.hpp>

#include "backend/stt/soniox_protocol.hpp"
#include "bench/typical_result.hpp"

namespace {

namespace json = boost::json;
using quillora::stt::SonioxResult;
using quillora::stt::SonioxToken;

const std::string k_message = quillora::bench::typical_result(false, false);

// Takes every event and keeps nothing.
struct null_handler {
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t, json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return true; }
  bool on_object_end(std::size_t, json::error_code&) { return true; }
  bool on_string_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_string(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_key_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_key(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code&) { return true; }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return true; }
  bool on_double(double, json::string_view, json::error_code&) { return true; }
  bool on_bool(bool, json::error_code&) { return true; }
  bool on_null(json::error_code&) { return true; }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

// The DOM walk: the fields of the result and of each token as the reader maps them (absent
// fields keep their defaults), then the control tokens taken out.
std::optional<std::string> optional_string(const json::object& o, json::string_view key) {
  if (const auto* v = o.if_contains(key); v != nullptr && v->is_string()) {
    return std::string(v->get_string());
  }
  return std::nullopt;
}

std::optional<std::uint64_t> optional_uint(const json::object& o, json::string_view key) {
  if (const auto* v = o.if_contains(key); v != nullptr) {
    if (v->is_uint64()) {
      return v->get_uint64();
    }
    if (v->is_int64() && v->get_int64() >= 0) {
      return static_cast<std::uint64_t>(v->get_int64());
    }
  }
  return std::nullopt;
}

bool record_from_dom(const json::value& doc, SonioxResult& out) {
  const json::object* root = doc.if_object();
  if (root == nullptr) {
    return false;
  }
  bool endpoint = false;
  bool finalized = false;
  if (const auto* tokens = root->if_contains("tokens"); tokens != nullptr) {
    const json::array* list = tokens->if_array();
    if (list == nullptr) {
      return false;
    }
    out.tokens.reserve(list->size());
    for (const auto& item : *list) {
      const json::object* t = item.if_object();
      if (t == nullptr) {
        return false;
      }
      SonioxToken token;
      if (auto text = optional_string(*t, "text")) {
        token.text = std::move(*text);
      }
      token.start_ms = optional_uint(*t, "start_ms");
      token.end_ms = optional_uint(*t, "end_ms");
      if (const auto* c = t->if_contains("confidence"); c != nullptr) {
        token.confidence = c->to_number<double>();
      }
      if (const auto* f = t->if_contains("is_final"); f != nullptr && f->is_bool()) {
        token.is_final = f->get_bool();
      }
      token.speaker = optional_string(*t, "speaker");
      token.language = optional_string(*t, "language");
      token.translation_status = optional_string(*t, "translation_status");
      token.source_language = optional_string(*t, "source_language");
      endpoint = endpoint || token.text == quillora::stt::k_endpoint_token;
      finalized = finalized || token.text == quillora::stt::k_finalized_token;
      if (!quillora::stt::is_control_token(token)) {
        out.tokens.push_back(std::move(token));
      }
    }
  }
  out.final_audio_proc_ms = optional_uint(*root, "final_audio_proc_ms").value_or(0);
  out.total_audio_proc_ms = optional_uint(*root, "total_audio_proc_ms").value_or(0);
  if (const auto* f = root->if_contains("finished"); f != nullptr && f->is_bool()) {
    out.finished = f->get_bool();
  }
  out.endpoint = endpoint;
  out.finalized = finalized || out.finished;
  return true;
}

// One DOM parse into a reused parser, its values in a buffer on the stack.
template <class Use>
bool with_dom(json::parser& parser, const std::string& text, Use use) {
  unsigned char buffer[16384];
  json::monotonic_resource resource(buffer, sizeof buffer);
  parser.reset(&resource);
  json::error_code ec;
  parser.write(text, ec);
  if (ec) {
    return false;
  }
  return use(parser.release());
}

void bm_parse_soniox_message(benchmark::State& state) {
  for (auto _ : state) {
    auto parsed = quillora::stt::parse_soniox_message(k_message);
    if (!parsed || parsed->tokens.size() != 20)
      state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<long long>(state.iterations() * k_message.size()));
}
BENCHMARK(bm_parse_soniox_message);

void bm_syntax_only_floor(benchmark::State& state) {
  for (auto _ : state) {
    json::basic_parser<null_handler> parser(json::parse_options{});
    json::error_code ec;
    const std::size_t n = parser.write_some(false, k_message.data(), k_message.size(), ec);
    if (ec || n != k_message.size())
      state.SkipWithError("syntax-only parse failed");
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<long long>(state.iterations() * k_message.size()));
}
BENCHMARK(bm_syntax_only_floor);

void bm_dom_to_record_floor(benchmark::State& state) {
  json::parser parser;
  const auto reader = quillora::stt::parse_soniox_message(k_message);
  SonioxResult expected;
  const bool built = with_dom(
      parser, k_message, [&](const json::value& doc) { return record_from_dom(doc, expected); });
  if (!reader || !built || expected != *reader) {
    state.SkipWithError("the DOM floor does not build the reader's record");
    return;
  }
  for (auto _ : state) {
    SonioxResult out;
    if (!with_dom(parser, k_message,
                  [&](const json::value& doc) { return record_from_dom(doc, out); }))
      state.SkipWithError("DOM parse failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<long long>(state.iterations() * k_message.size()));
}
BENCHMARK(bm_dom_to_record_floor);

void bm_dom_parse(benchmark::State& state) {
  json::parser parser;
  for (auto _ : state) {
    if (!with_dom(parser, k_message, [](const json::value& doc) {
          benchmark::DoNotOptimize(doc);
          return true;
        }))
      state.SkipWithError("DOM parse failed");
  }
  state.SetBytesProcessed(static_cast<long long>(state.iterations() * k_message.size()));
}
BENCHMARK(bm_dom_parse);

}  // namespace

BENCHMARK_MAIN();
