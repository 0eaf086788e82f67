#include "backend/stt/soniox_protocol.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "backend/json/member_probe.hpp"
#include "backend/json/reader.hpp"
#include "backend/json/writer.hpp"
#include "backend/stt/stt_errors.hpp"

namespace quillora::stt {

void describe(json::record<SonioxToken>& r) {
  r.name("struct SonioxToken");
  r.optional("text", &SonioxToken::text);
  r.optional("start_ms", &SonioxToken::start_ms);
  r.optional("end_ms", &SonioxToken::end_ms);
  r.optional("confidence", &SonioxToken::confidence);
  r.optional("is_final", &SonioxToken::is_final);
  r.optional("speaker", &SonioxToken::speaker);
  r.optional("language", &SonioxToken::language);
  r.optional("translation_status", &SonioxToken::translation_status);
  r.optional("source_language", &SonioxToken::source_language);
  r.allow_short_arrays();
}

void describe(json::record<RawSonioxResult>& r) {
  r.name("struct RawSonioxResult");
  r.optional("tokens", &RawSonioxResult::tokens);
  r.optional("final_audio_proc_ms", &RawSonioxResult::final_audio_proc_ms);
  r.optional("total_audio_proc_ms", &RawSonioxResult::total_audio_proc_ms);
  r.optional("finished", &RawSonioxResult::finished);
  r.allow_short_arrays();
}

namespace {

constexpr std::string_view k_error_code_key = "error_code";
constexpr std::string_view k_error_message_key = "error_message";

// The two members that make an object an error report. A member given twice keeps its last
// value, as a parsed document would.
struct error_members {
  std::optional<boost::json::value> code;
  std::optional<boost::json::value> message;

  bool present() const noexcept { return code.has_value() || message.has_value(); }

  json::sink* capture(std::string_view key, std::unique_ptr<json::sink>& child) {
    auto& slot = key == k_error_code_key ? code : message;
    slot.emplace();
    child = std::make_unique<json::value_sink>(*slot);
    return child.get();
  }
};

bool is_error_key(std::string_view key) noexcept {
  return key == k_error_code_key || key == k_error_message_key;
}

// Root of the one pass that serves the common case: reads the result record and notes the error
// members on the way. Whether the object is an error report is known only at its end, so a
// result that breaks a rule before an error member shows up is settled by `error_probe` below.
class message_sink final : public json::sink {
 public:
  explicit message_sink(RawSonioxResult& out) : m_result(out) {}

  std::string expected() const override { return m_result.expected(); }

  bool on_object_begin(json::read_context& cx) override { return m_result.on_object_begin(cx); }

  json::sink* on_key(std::string_view key, json::read_context& cx) override {
    if (is_error_key(key))
      return m_errors.capture(key, m_child);
    return m_result.on_key(key, cx);
  }

  bool on_object_end(json::read_context& cx) override { return m_result.on_object_end(cx); }
  bool on_array_begin(json::read_context& cx) override { return m_result.on_array_begin(cx); }
  json::sink* on_element(json::read_context& cx) override { return m_result.on_element(cx); }
  bool on_array_end(json::read_context& cx) override { return m_result.on_array_end(cx); }

  error_members& errors() noexcept { return m_errors; }

 private:
  json::record_sink<RawSonioxResult> m_result;
  error_members m_errors;
  std::unique_ptr<json::sink> m_child;
};

// Second pass, taken only when the first refused the shape: finds the error members of a
// top-level object and skips everything else.
class error_probe final : public json::member_probe {
 public:
  error_members& errors() noexcept { return m_errors; }

 private:
  json::sink* on_member(std::string_view key, json::read_context& cx) override {
    if (is_error_key(key))
      return m_errors.capture(key, m_child);
    return &cx.skip();
  }

  error_members m_errors;
  std::unique_ptr<json::sink> m_child;
};

error::AppError provider_error(error_members& members) {
  std::string code = "unknown";
  if (members.code) {
    if (const auto* text = members.code->if_string()) {
      code.assign(text->data(), text->size());
    } else {
      code = json::write(*members.code);
    }
  }
  std::optional<std::string> message;
  if (members.message) {
    if (const auto* text = members.message->if_string())
      message.emplace(text->data(), text->size());
  }
  return soniox_provider_error(code, std::move(message));
}

SonioxResult finish(RawSonioxResult raw) {
  SonioxResult out;
  out.final_audio_proc_ms = raw.final_audio_proc_ms;
  out.total_audio_proc_ms = raw.total_audio_proc_ms;
  out.finished = raw.finished;
  for (const auto& token : raw.tokens) {
    if (token.text == k_endpoint_token)
      out.endpoint = true;
    if (token.text == k_finalized_token)
      out.finalized = true;
  }
  out.finalized = out.finalized || raw.finished;
  out.tokens = drop_control_tokens(std::move(raw.tokens));
  return out;
}

}  // namespace

bool is_control_token(const SonioxToken& token) noexcept {
  return token.text == k_endpoint_token || token.text == k_finalized_token;
}

std::vector<SonioxToken> drop_control_tokens(std::vector<SonioxToken> tokens) {
  tokens.erase(std::remove_if(tokens.begin(), tokens.end(),
                              [](const SonioxToken& t) { return is_control_token(t); }),
               tokens.end());
  return tokens;
}

namespace {

bool is_translation(const SonioxToken& token) noexcept {
  return token.translation_status && *token.translation_status == k_translation_status;
}

token_refs select(const std::vector<SonioxToken>& tokens, bool translations) {
  token_refs out;
  for (const auto& token : tokens) {
    if (is_translation(token) == translations)
      out.emplace_back(token);
  }
  return out;
}

}  // namespace

token_refs original_tokens(const std::vector<SonioxToken>& tokens) {
  return select(tokens, false);
}

token_refs translation_tokens(const std::vector<SonioxToken>& tokens) {
  return select(tokens, true);
}

boost::system::result<SonioxResult, error::AppError> parse_soniox_message(std::string_view text) {
  RawSonioxResult raw;
  std::optional<json::read_error> refused;
  {
    message_sink root(raw);
    auto read = json::read_into(text, root);
    if (read) {
      if (root.errors().present())
        return provider_error(root.errors());
      return finish(std::move(raw));
    }
    if (read.error().kind == json::read_error_kind::syntax) {
      return soniox_invalid_message(read.error().with_position());
    }
    refused = read.error();
  }
  // The text is JSON (the reader reports syntax first) but not a result. It may still be an
  // error report whose error member came after the fault.
  error_probe probe;
  if (json::read_into(text, probe) && probe.errors().present())
    return provider_error(probe.errors());
  return soniox_invalid_result(refused->with_position());
}

}  // namespace quillora::stt
