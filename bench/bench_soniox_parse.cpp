// The strict provider-message reader against a plain Boost.JSON DOM parse of the same bytes: a
// typical two-way result of 20 tokens (12 transcript tokens with timing and confidence, 8
// translated ones without). The reader is meant to cost no more than twice the DOM parse.
#include <string>

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>

#include "backend/stt/soniox_protocol.hpp"

namespace {

std::string typical_result() {
  const char* words[] = {"Good", " morning", " everyone,", " thanks", " for",   " joining",
                         " the", " weekly",  " planning",  " call",   " today", "."};
  const char* translated[] = {"Buenos",   " días", " a",     " todos,",
                              " gracias", " por",  " venir", " hoy."};
  std::string text = R"({"tokens":[)";
  unsigned ms = 1200;
  bool first = true;
  for (const char* word : words) {
    if (!first)
      text += ',';
    first = false;
    text +=
        R"({"text":")" + std::string(word) + R"(","start_ms":)" + std::to_string(ms) +
        R"(,"end_ms":)" + std::to_string(ms + 180) +
        R"(,"confidence":0.987,"is_final":true,"speaker":"1","language":"en","translation_status":"original"})";
    ms += 240;
  }
  for (const char* word : translated) {
    text +=
        R"(,{"text":")" + std::string(word) +
        R"(","is_final":false,"language":"es","translation_status":"translation","source_language":"en"})";
  }
  text += R"(],"final_audio_proc_ms":3840,"total_audio_proc_ms":4200})";
  return text;
}

const std::string k_message = typical_result();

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

void bm_boost_json_dom_parse(benchmark::State& state) {
  for (auto _ : state) {
    auto value = boost::json::parse(k_message);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<long long>(state.iterations() * k_message.size()));
}
BENCHMARK(bm_boost_json_dom_parse);

}  // namespace

BENCHMARK_MAIN();
