/*
 * Checks how one text frame from the speech provider becomes either a SonioxResult or an error
 * value. Table-driven tests feed raw JSON to parse_soniox_message and compare the outcome:
 * accepted frames with their control tokens turned into flags, frames refused for syntax or shape,
 * and frames in which the provider reports an error. The remaining tests take the token list
 * further, splitting it into originals and translations or removing the control tokens. Error
 * cases also pin down the texts shown to callers, including that keys quoted in them are blanked
 * out.
 */
#include "backend/stt/soniox_protocol.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillora::stt {
namespace {

// Leaves the members other than text and finality at their defaults, so equality checks against it
// also cover fields a frame did not mention.
SonioxToken token(std::string text, bool is_final = false) {
  SonioxToken t;
  t.text = std::move(text);
  t.is_final = is_final;
  return t;
}

// Reduces tokens to their texts, which keeps the expected values in the tables short and still
// shows order and removals.
std::vector<std::string> texts(const std::vector<SonioxToken>& tokens) {
  std::vector<std::string> out;
  for (const auto& t : tokens)
    out.push_back(t.text);
  return out;
}

// The same for the reference lists that the splitting functions return; `get()` reaches the token
// each entry refers to.
std::vector<std::string> texts(const token_refs& tokens) {
  std::vector<std::string> out;
  for (const auto& t : tokens)
    out.push_back(t.get().text);
  return out;
}

// What an accepted frame must yield. `tokens` lists the texts left once the control tokens are
// taken out, and the three flags say what those tokens or the frame's own `finished` member set.
struct result_case {
  const char* name;
  std::string frame;
  std::vector<std::string> tokens;
  std::uint64_t final_ms;
  std::uint64_t total_ms;
  bool finished;
  bool endpoint;
  bool finalized;
};

TEST(ParseSonioxMessage, ResultsAndControlTokens) {
  // "<end>" sets `endpoint` and "<fin>" sets `finalized`, on an exact match of the text and
  // whether or not the token is marked final; " <end>" with a space stays ordinary text.
  // `finished` sets `finalized` too, without any "<fin>". The array form takes its members by
  // position: tokens, final time, total time, finished. So `[[...],7]` gives a final time of 7 and
  // leaves the rest at zero and false.
  const result_case cases[] = {
      {"empty object", "{}", {}, 0, 0, false, false, false},
      {"empty tokens", R"({"tokens":[]})", {}, 0, 0, false, false, false},
      {"white space around the value", " \n{\"tokens\":[]}\t ", {}, 0, 0, false, false, false},
      {"lone end",
       R"({"tokens":[{"text":"<end>","is_final":true}]})",
       {},
       0,
       0,
       false,
       true,
       false},
      {"lone fin",
       R"({"tokens":[{"text":"<fin>","is_final":true}]})",
       {},
       0,
       0,
       false,
       false,
       true},
      {"finished alone", R"({"finished":true})", {}, 0, 0, true, false, true},
      {"finished false", R"({"finished":false})", {}, 0, 0, false, false, false},
      {"markers differing in case or space are text",
       R"({"tokens":[{"text":"<END>"},{"text":" <end>"},{"text":"<fin> "},{"text":"<Fin>"}]})",
       {"<END>", " <end>", "<fin> ", "<Fin>"},
       0,
       0,
       false,
       false,
       false},
      {"markers removed, order kept",
       R"({"tokens":[{"text":"a"},{"text":"<fin>"},{"text":"b"},{"text":"<end>"},{"text":"c"}]})",
       {"a", "b", "c"},
       0,
       0,
       false,
       true,
       true},
      {"times",
       R"({"final_audio_proc_ms":760,"total_audio_proc_ms":18446744073709551615})",
       {},
       760,
       std::numeric_limits<std::uint64_t>::max(),
       false,
       false,
       false},
      {"unknown keys ignored, nested ones too",
       R"({"request_id":"r1","tokens":[{"text":"a","extra":{"x":[1,{"y":null}]}}],"other":[[]]})",
       {"a"},
       0,
       0,
       false,
       false,
       false},
      {"array form",
       R"([[{"text":"a"},{"text":"<end>"}],5,6,true])",
       {"a"},
       5,
       6,
       true,
       true,
       true},
      {"short array", R"([[{"text":"a"}],7])", {"a"}, 7, 0, false, false, false},
      {"empty array", "[]", {}, 0, 0, false, false, false},
      {"token as array",
       R"({"tokens":[["hi",1,2,0.5,true,"1","en","original"]]})",
       {"hi"},
       0,
       0,
       false,
       false,
       false},
      {"token without text", R"({"tokens":[{"is_final":true}]})", {""}, 0, 0, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_soniox_message(c.frame);
    // Without a result the comparisons below would have nothing to read, so a refused frame ends
    // the test here and shows the parser's message.
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(texts(parsed->tokens), c.tokens);
    EXPECT_EQ(parsed->final_audio_proc_ms, c.final_ms);
    EXPECT_EQ(parsed->total_audio_proc_ms, c.total_ms);
    EXPECT_EQ(parsed->finished, c.finished);
    EXPECT_EQ(parsed->endpoint, c.endpoint);
    EXPECT_EQ(parsed->finalized, c.finalized);
  }
}

TEST(ParseSonioxMessage, TokenFields) {
  // The first token fills every member used here, the second gives null where a member may be
  // absent. Null is accepted for the times, speaker, language, status and source language, whereas
  // the refusal table below shows it rejected for text, confidence and finality.
  const auto parsed = parse_soniox_message(
      R"({"tokens":[{"text":"Hola","start_ms":10,"end_ms":20,"confidence":0.97,"is_final":true,"speaker":"1",)"
      R"("language":"es","translation_status":"translation","source_language":"en"},)"
      R"({"text":"x","start_ms":null,"end_ms":null,"confidence":1,"speaker":null,"language":null,)"
      R"("translation_status":null,"source_language":null}]})");
  ASSERT_TRUE(parsed) << parsed.error().message;
  // The count is asserted first because the comparisons index the list directly.
  ASSERT_EQ(parsed->tokens.size(), 2u);

  // Built by hand and compared whole, so a value parsed into the wrong member shows up along with
  // a missing one.
  SonioxToken full = token("Hola", true);
  full.start_ms = 10;
  full.end_ms = 20;
  full.confidence = 0.97;
  full.speaker = "1";
  full.language = "es";
  full.translation_status = "translation";
  full.source_language = "en";
  EXPECT_EQ(parsed->tokens[0], full);

  // null holds "none" for the optional members; an integer confidence is a number like any other.
  SonioxToken sparse = token("x");
  sparse.confidence = 1.0;
  EXPECT_EQ(parsed->tokens[1], sparse);
}

// A null message means the exact wording is left open; such a case still has its code, its prefix
// and the presence of a description checked.
struct failure_case {
  const char* name;
  std::string frame;
  const char* code;
  const char* message;  // the whole message
};

TEST(ParseSonioxMessage, RefusedShapesAndText) {
  // The code separates two faults: soniox_invalid_message for text that is not valid JSON,
  // including bad UTF-8 and trailing data, and soniox_invalid_result for valid JSON of the wrong
  // shape. Syntax wins when both occur: `{"tokens":null,}` is an invalid message although the null
  // comes first. Times must be unsigned integers, so 5.0 and -0 are refused, as is
  // 18446744073709551616, one above the 64-bit maximum. An error object counts as a report just at
  // the top level; inside an array it is a wrong shape.
  const failure_case cases[] = {
      {"null tokens", R"({"tokens":null})", "soniox_invalid_result",
       "Invalid Soniox result: invalid type: null, expected a sequence at line 1 column 10"},
      {"tokens an object", R"({"tokens":{}})", "soniox_invalid_result", nullptr},
      {"null text", R"({"tokens":[{"text":null}]})", "soniox_invalid_result",
       "Invalid Soniox result: invalid type: null, expected a string at line 1 column 19"},
      {"null confidence", R"({"tokens":[{"confidence":null}]})", "soniox_invalid_result", nullptr},
      {"null is_final", R"({"tokens":[{"is_final":null}]})", "soniox_invalid_result", nullptr},
      {"string finished", R"({"finished":"true"})", "soniox_invalid_result", nullptr},
      {"null finished", R"({"finished":null})", "soniox_invalid_result", nullptr},
      {"negative time", R"({"final_audio_proc_ms":-1})", "soniox_invalid_result", nullptr},
      {"fractional time", R"({"total_audio_proc_ms":5.0})", "soniox_invalid_result", nullptr},
      {"negative zero time", R"({"total_audio_proc_ms":-0})", "soniox_invalid_result", nullptr},
      {"time beyond u64", R"({"total_audio_proc_ms":18446744073709551616})",
       "soniox_invalid_result", nullptr},
      {"null time", R"({"final_audio_proc_ms":null})", "soniox_invalid_result", nullptr},
      {"negative start", R"({"tokens":[{"start_ms":-5}]})", "soniox_invalid_result", nullptr},
      {"duplicate tokens", R"({"tokens":[],"tokens":[]})", "soniox_invalid_result",
       "Invalid Soniox result: duplicate field `tokens` at line 1 column 20"},
      {"duplicate token text", R"({"tokens":[{"text":"a","text":"b"}]})", "soniox_invalid_result",
       nullptr},
      {"five elements", R"([[],0,0,false,1])", "soniox_invalid_result",
       "Invalid Soniox result: invalid length 5, expected fewer elements in array at line 1 column "
       "15"},
      {"bare string", R"("tokens")", "soniox_invalid_result", nullptr},
      {"bare number", "42", "soniox_invalid_result", nullptr},
      {"bare true", "true", "soniox_invalid_result", nullptr},
      {"bare null", "null", "soniox_invalid_result", nullptr},
      {"error object inside an array", R"([{"error_code":401}])", "soniox_invalid_result", nullptr},
      {"cut short", R"({"tokens":[{"text":"a")", "soniox_invalid_message", nullptr},
      {"empty text", "", "soniox_invalid_message", nullptr},
      {"not json", "hello", "soniox_invalid_message", nullptr},
      {"trailing data", "{} {}", "soniox_invalid_message", nullptr},
      {"invalid UTF-8", "{\"tokens\":[{\"text\":\"\xC3\x28\"}]}", "soniox_invalid_message",
       nullptr},
      {"bad syntax after a shape fault", R"({"tokens":null,})", "soniox_invalid_message", nullptr},
      {"bad syntax in an error report", R"({"error_code":401,)", "soniox_invalid_message", nullptr},
      // The reader quotes what it saw; a key among it does not reach the message.
      {"a key where the tokens belong", R"({"tokens":"temp:Ab/c+d="})", "soniox_invalid_result",
       "Invalid Soniox result: invalid type: string \"temp:[REDACTED]\", expected a sequence at "
       "line 1 column 23"},
      {"a bearer token as a token's text", R"({"tokens":[{"text":5,"speaker":"Bearer abc"}]})",
       "soniox_invalid_result", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_soniox_message(c.frame);
    ASSERT_FALSE(parsed);
    const auto& e = parsed.error();
    // Code and source differ in what they tell the caller, but the checks from here to the
    // suggested action hold for both kinds of fault: a reconnect is offered in each case.
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.source, "stt");
    EXPECT_TRUE(e.recoverable);
    EXPECT_EQ(e.suggested_action, "Reconnect the STT session");
    // Chosen from the code actually returned: "result" for a wrong shape, "response" for
    // unreadable text.
    const std::string prefix =
        e.code == "soniox_invalid_result" ? "Invalid Soniox result: " : "Invalid Soniox response: ";
    // Searching backwards from position 0 can match only at the start, which makes this a
    // starts-with test.
    EXPECT_EQ(e.message.rfind(prefix, 0), 0u) << e.message;
    // Rejects a message that consists of the prefix alone, which the check above would let
    // through.
    EXPECT_GT(e.message.size(), prefix.size()) << "the reader's description is missing";
    // Where a message is given it must match in full, position included: the ten characters of
    // `{"tokens":` before a null give column 10.
    if (c.message) {
      EXPECT_EQ(e.message, c.message);
    }
  }
}

// Unlike failure_case, the message is given in every row and compared whole.
struct report_case {
  const char* name;
  std::string frame;
  const char* code;
  const char* message;
};

TEST(ParseSonioxMessage, ProviderErrorReports) {
  // Either error member makes the frame a report, even with a null value, and it takes precedence
  // over tokens and over members of the wrong type. The code is "soniox_" plus the provider's
  // value: a string without its quotes, anything else as compact JSON, so 401 gives soniox_401 and
  // null gives soniox_null. With no code at all it is soniox_unknown. A message that is missing,
  // null or not a string is replaced by the fixed sentence. In the last rows the secret value is
  // blanked and the words around it stay readable.
  const report_case cases[] = {
      {"message only", R"({"error_message":"Invalid API key"})", "soniox_unknown",
       "Invalid API key"},
      {"string code only", R"({"error_code":"bad_request"})", "soniox_bad_request",
       "Soniox realtime request failed"},
      {"documented shape", R"({"error_code":401,"error_message":"Invalid API key"})", "soniox_401",
       "Invalid API key"},
      {"null code", R"({"error_code":null})", "soniox_null", "Soniox realtime request failed"},
      {"null message", R"({"error_message":null})", "soniox_unknown",
       "Soniox realtime request failed"},
      {"number message", R"({"error_code":"x","error_message":12})", "soniox_x",
       "Soniox realtime request failed"},
      {"object code", R"({"error_code":{"a":[1,true]}})", R"(soniox_{"a":[1,true]})",
       "Soniox realtime request failed"},
      {"tokens are ignored", R"({"tokens":[{"text":"hi"}],"error_code":503})", "soniox_503",
       "Soniox realtime request failed"},
      {"error after a bad result member",
       R"({"tokens":null,"finished":"x","error_code":408,"error_message":"t"})", "soniox_408", "t"},
      {"newer shape",
       R"({"error_type":"unavailable","request_id":"r","error_code":503,)"
       R"("error_message":"Cannot continue request (code N). Please restart the request.","tokens":[]})",
       "soniox_503", "Cannot continue request (code N). Please restart the request."},
      {"message carries a temporary key",
       R"({"error_code":401,"error_message":"key temp:Ab-1.x_2 refused"})", "soniox_401",
       "key temp:[REDACTED] refused"},
      {"message carries an authorization value",
       R"({"error_code":401,"error_message":"Authorization: Bearer s3cr3t was rejected"})",
       "soniox_401", "Authorization: [REDACTED] was rejected"},
      {"message quotes the key with its base64 tail",
       R"({"error_code":401,"error_message":"key temp:Ab/c+d= refused"})", "soniox_401",
       "key temp:[REDACTED] refused"},
      {"message quotes the configuration it saw",
       R"({"error_code":400,"error_message":"bad config {\"api_key\":\"k-77\",\"model\":\"m\"}"})",
       "soniox_400", R"(bad config {"api_key":"[REDACTED]","model":"m"})"},
      {"message quotes a key header",
       R"({"error_code":401,"error_message":"X-API-Key: k-77 is unknown"})", "soniox_401",
       "X-API-Key: [REDACTED] is unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_soniox_message(c.frame);
    // A provider's report comes back through the error side of the result, just as an unreadable
    // frame does; code and suggested action tell them apart.
    ASSERT_FALSE(parsed);
    const auto& e = parsed.error();
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.source, "stt");
    EXPECT_TRUE(e.recoverable);
    // Refused frames ask for a plain reconnect; a report from the provider asks for a fresh key as
    // well, whatever its code, 503 included.
    EXPECT_EQ(e.suggested_action, "Reconnect with a fresh temporary key");
  }
}

// The sequences of the provider's documentation, one frame at a time.
TEST(ParseSonioxMessage, DocumentedSequences) {
  // The frame itself serves as the label of a failing case, so there is no name. The processing
  // times in the frames are not compared here.
  struct frame_case {
    std::string frame;
    std::vector<std::string> tokens;
    bool endpoint;
    bool finalized;
    bool finished;
  };
  // The first two frames show the same utterance growing: open words with a final time of 0, then
  // the words as final ones with "<end>" behind them. The last frame has no tokens, yet `finished`
  // must set both `finalized` and itself.
  const frame_case frames[] = {
      {R"({"tokens":[{"text":"What's","is_final":false},{"text":" the","is_final":false}],"final_audio_proc_ms":0,"total_audio_proc_ms":600})",
       {"What's", " the"},
       false,
       false,
       false},
      {R"({"tokens":[{"text":"What's","is_final":true},{"text":" the","is_final":true},{"text":" weather","is_final":true},{"text":"?","is_final":true},{"text":"<end>","is_final":true}],"final_audio_proc_ms":1300,"total_audio_proc_ms":1300})",
       {"What's", " the", " weather", "?"},
       true,
       false,
       false},
      {R"({"tokens":[{"text":"Turn","is_final":true},{"text":" left.","is_final":true},{"text":"<fin>","is_final":true}],"final_audio_proc_ms":760,"total_audio_proc_ms":760})",
       {"Turn", " left."},
       false,
       true,
       false},
      {R"({"tokens":[{"text":"<end>","is_final":true}],"final_audio_proc_ms":760,"total_audio_proc_ms":760})",
       {},
       true,
       false,
       false},
      {R"({"tokens":[],"final_audio_proc_ms":520,"total_audio_proc_ms":520,"finished":true})",
       {},
       false,
       true,
       true},
  };
  for (const auto& f : frames) {
    SCOPED_TRACE(f.frame);
    const auto parsed = parse_soniox_message(f.frame);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(texts(parsed->tokens), f.tokens);
    EXPECT_EQ(parsed->endpoint, f.endpoint);
    EXPECT_EQ(parsed->finalized, f.finalized);
    EXPECT_EQ(parsed->finished, f.finished);
  }
}

TEST(OriginalAndTranslationTokens, SplitByExactStatus) {
  // Besides a translated pair, the frame holds tokens whose status is "none", absent, null,
  // capitalised or padded with spaces. None of these equals "translation" exactly, so all five
  // have to land among the originals.
  const auto parsed = parse_soniox_message(
      R"({"tokens":[{"text":"Hello","is_final":true,"language":"en","translation_status":"original"},)"
      R"({"text":" everyone,","is_final":true,"language":"en","translation_status":"original"},)"
      R"({"text":"Hola","is_final":true,"language":"es","translation_status":"translation","source_language":"en"},)"
      R"({"text":" a todos,","is_final":true,"language":"es","translation_status":"translation","source_language":"en"},)"
      R"({"text":"n","translation_status":"none"},{"text":"absent"},{"text":"null","translation_status":null},)"
      R"({"text":"capital","translation_status":"Translation"},{"text":"spaced","translation_status":" translation "}],)"
      R"("final_audio_proc_ms":950,"total_audio_proc_ms":950})");
  ASSERT_TRUE(parsed) << parsed.error().message;

  // Both lists refer into `parsed->tokens`, so the parsed result has to outlive them and its token
  // list must not be changed while they are in use.
  const auto originals = original_tokens(parsed->tokens);
  const auto translations = translation_tokens(parsed->tokens);
  // Each list keeps the frame's order, although the translations stand between the originals.
  EXPECT_EQ(texts(originals), (std::vector<std::string>{"Hello", " everyone,", "n", "absent",
                                                        "null", "capital", "spaced"}));
  EXPECT_EQ(texts(translations), (std::vector<std::string>{"Hola", " a todos,"}));
  // References into the list, not copies.
  EXPECT_EQ(&translations.front().get(), &parsed->tokens[2]);
  EXPECT_EQ(&originals.front().get(), &parsed->tokens[0]);
}

TEST(DropControlTokens, KeepsOrderOfTheRest) {
  // Markers stand at the front and twice in a row, which would expose a removal that skips the
  // element after each one it erases.
  std::vector<SonioxToken> tokens{token("<end>"), token("a"), token("<fin>"), token("<fin>"),
                                  token("b")};
  EXPECT_EQ(texts(drop_control_tokens(tokens)), (std::vector<std::string>{"a", "b"}));
  // An empty list is valid input and gives an empty list back.
  EXPECT_TRUE(drop_control_tokens({}).empty());
}

}  // namespace
}  // namespace quillora::stt
