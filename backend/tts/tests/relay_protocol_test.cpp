// What travels on the relay's speech socket, and the pure pieces around it: the voice table, WAV
// framing, the request frame's bytes, the reading of every kind of reply, and the endpoint.

#include "backend/tts/relay_protocol.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/tts/relay_endpoint.hpp"
#include "backend/tts/voices.hpp"
#include "backend/tts/wav.hpp"

namespace quillora::tts {
namespace {

using bytes = std::vector<std::uint8_t>;

TEST(TtsVoiceTest, KnownLanguagesGetTheirVoiceAndOthersComeBackAsGiven) {
  struct voice_case {
    const char* lang;
    tts_voice voice;
  };
  const auto voiced = [](const char* code) {
    return tts_voice{code, std::string(code) + "-Chirp3-HD-Achernar"};
  };
  const std::vector<voice_case> cases{
      {"en", voiced("en-US")},
      {"en-GB", voiced("en-US")},
      {"pt-PT", voiced("pt-BR")},
      {"PT", voiced("pt-BR")},
      {"  Portuguese ", voiced("pt-BR")},
      {"zh-TW", voiced("cmn-CN")},
      {"Chinese", voiced("cmn-CN")},
      {"ar", voiced("ar-XA")},
      {"es-MX", voiced("es-ES")},
      {"ko", voiced("ko-KR")},
      {"ja", voiced("ja-JP")},
      {"fr", voiced("fr-FR")},
      {"de", voiced("de-DE")},
      {"hi", voiced("hi-IN")},
      {"id", voiced("id-ID")},
      {"ru", voiced("ru-RU")},
      {"vi", voiced("vi-VN")},
      {"th", voiced("th-TH")},
      {"nl", voiced("nl-NL")},
      {"it", voiced("it-IT")},
      {"tr", voiced("tr-TR")},
      // No voice: the text exactly as given, untrimmed.
      {"sv-SE", {"sv-SE", std::nullopt}},
      {"pl", {"pl", std::nullopt}},
      {"", {"", std::nullopt}},
      {"Swedish", {"Swedish", std::nullopt}},
      {"zh_CN", {"zh_CN", std::nullopt}},
      {" sv ", {" sv ", std::nullopt}},
      {"eng", {"eng", std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    EXPECT_EQ(tts_voice_for_language(c.lang), c.voice);
  }
}

bytes header_of(std::uint32_t data_size, std::uint32_t rate) {
  const auto u32 = [](std::uint32_t v) {
    return bytes{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                 static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
  };
  bytes out{'R', 'I', 'F', 'F'};
  const auto append = [&out](const bytes& b) {
    out.insert(out.end(), b.begin(), b.end());
  };
  append(u32(data_size + 36));
  append({'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0});
  append(u32(rate));
  append(u32(rate * 2));
  append({2, 0, 16, 0, 'd', 'a', 't', 'a'});
  append(u32(data_size));
  return out;
}

TEST(WavFramingTest, AGoldenHeaderBeforeThePiecesInOrder) {
  // 24 kHz: byte rate 48000 = 0x0000BB80.
  const bytes golden{'R', 'I', 'F',  'F',  43, 0, 0, 0, 'W', 'A', 'V', 'E',  'f',
                     'm', 't', ' ',  16,   0,  0, 0, 1, 0,   1,   0,   0xC0, 0x5D,
                     0,   0,   0x80, 0xBB, 0,  0, 2, 0, 16,  0,   'd', 'a',  't',
                     'a', 7,   0,    0,    0,  1, 2, 3, 4,   5,   6,   7};
  const std::vector<bytes> pieces{{1, 2, 3}, {}, {4, 5, 6, 7}};
  EXPECT_EQ(encode_wav_pcm16(pieces, 24000), golden);

  // Nothing at all: the header alone, sizes 36 and 0.
  EXPECT_EQ(encode_wav_pcm16({}, 24000), header_of(0, 24000));
  // An odd total is written as it came; the rate is the one passed in.
  EXPECT_EQ(encode_wav_pcm16(std::vector<bytes>{{9}}, 16000), [] {
    auto b = header_of(1, 16000);
    b.push_back(9);
    return b;
  }());
  // A byte rate past 32 bits saturates.
  const auto fast = encode_wav_pcm16({}, 0x90000000U);
  EXPECT_EQ(bytes(fast.begin() + 28, fast.begin() + 32), (bytes{0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(TtsSynthesizeRequestTest, TheFrameBytesWithAndWithoutAVoice) {
  EXPECT_EQ(to_json(TtsSynthesizeRequest::create("tts_1", "Hello \"there\"\n", "Korean")),
            R"({"type":"synthesize","requestId":"tts_1","text":"Hello \"there\"\n",)"
            R"("languageCode":"ko-KR","voiceName":"ko-KR-Chirp3-HD-Achernar",)"
            R"("speakingRate":1.0,"volumeGainDb":16.0})");
  // No voice: the key is left out, never null.
  EXPECT_EQ(to_json(TtsSynthesizeRequest::create("tts_2", "Hej", "sv-SE")),
            R"({"type":"synthesize","requestId":"tts_2","text":"Hej","languageCode":"sv-SE",)"
            R"("speakingRate":1.0,"volumeGainDb":16.0})");
}

// "start:<format>", "chunk:<bytes as text>", "end", "failure:<message>", "ignored" or
// "error:<code>:<message>".
std::string read_reply(std::string_view frame, const char* proof = "") {
  const std::vector<std::string> pending{"tts_a"};
  auto read = parse_tts_message(frame, pending, credentials::secret_string(proof));
  if (!read)
    return "error:" + read.error().code + ":" + read.error().message;
  return std::visit(
      [](const auto& event) -> std::string {
        using event_type = std::decay_t<decltype(event)>;
        if constexpr (std::is_same_v<event_type, TtsRelayEvent::start>)
          return "start:" + event.format;
        else if constexpr (std::is_same_v<event_type, TtsRelayEvent::chunk>)
          return "chunk:" + std::string(event.bytes.begin(), event.bytes.end());
        else if constexpr (std::is_same_v<event_type, TtsRelayEvent::end>)
          return "end";
        else if constexpr (std::is_same_v<event_type, TtsRelayEvent::failure>)
          return "failure:" + event.message;
        else
          return "ignored";
      },
      read->value);
}

TEST(ParseTtsMessageTest, EachReplyMeansWhatItSaysForThePendingRequestOnly) {
  struct reply_case {
    const char* frame;
    std::string read;
  };
  const std::vector<reply_case> cases{
      {R"({"type":"audio_start","requestId":"tts_a","format":"pcm_streaming"})",
       "start:pcm_streaming"},
      {R"({"type":"audio_start","requestId":"tts_a"})", "start:mp3"},
      {R"({"type":"audio_start","requestId":"tts_a","format":null})", "start:mp3"},
      {R"({"type":"audio_start","requestId":"tts_a","format":"ogg"})", "start:ogg"},
      {R"({"type":"audio_chunk","requestId":"tts_a","data":"aGk="})", "chunk:hi"},
      {R"({"type":"audio_chunk","requestId":"tts_a"})", "chunk:"},
      {R"({"type":"audio_chunk","requestId":"tts_a","data":null})", "chunk:"},
      {R"({"type":"audio_chunk","requestId":"tts_a","data":"Pz8/"})", "chunk:???"},
      {R"({"type":"audio_end","requestId":"tts_a","extra":[1,{"x":2}]})", "end"},
      {R"( {"requestId":"tts_a","type":"audio_end"} )", "end"},
      {R"({"type":"error","requestId":"tts_a","message":"voice unavailable"})",
       "failure:voice unavailable"},
      {R"({"type":"error","requestId":"tts_a"})", "failure:TTS synthesis failed"},
      {R"({"type":"error","requestId":"tts_a","message":null})", "failure:TTS synthesis failed"},
      {R"({"type":"error","requestId":"tts_a","message":"Authorization: Bearer abc"})",
       "failure:Authorization: [REDACTED]"},
      // Another request's replies are ignored whatever they say, an unknown type included.
      {R"({"type":"error","requestId":"tts_b","message":"x"})", "ignored"},
      {R"({"type":"shout","requestId":"tts_b"})", "ignored"},
      {R"({"type":"audio_chunk","requestId":"tts_b","data":"not base64"})", "ignored"},
      {R"({"type":"AUDIO_END","requestId":"tts_a"})",
       "error:tts_unknown_message:Unknown TTS response type"},
      {R"({"type":"audio_chunk","requestId":"tts_a","data":"aGk"})",
       "error:tts_invalid_audio_chunk:Invalid TTS audio chunk: invalid length 3"},
      {R"({"type":"audio_chunk","requestId":"tts_a","data":"aGl="})",
       "error:tts_invalid_audio_chunk:Invalid TTS audio chunk: non-zero unused bits in the last "
       "character at offset 2"},
      {R"({"type":"audio_chunk","requestId":"tts_a","data":"a-k="})",
       "error:tts_invalid_audio_chunk:Invalid TTS audio chunk: invalid character at offset 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    EXPECT_EQ(read_reply(c.frame), c.read);
  }
}

TEST(ParseTtsMessageTest, AFrameThatIsNoReplyIsAnInvalidMessage) {
  const std::vector<const char*> frames{
      R"({"type":"audio_end"})",                                 // no requestId, even for the end
      R"({"requestId":"tts_a"})",                                // no type
      R"({"type":"audio_end","requestId":"tts_a","type":"x"})",  // a key twice
      R"({"type":"audio_end","requestId":7})",                   // another type of value
      R"({"type":"audio_chunk","requestId":"tts_a","data":5})",
      R"({"type":"audio_start","requestId":"tts_a","format":true})",
      R"({"type":"audio_end","requestId":"tts_a"} x)",  // more after the object
      R"(["audio_end","tts_a"])",                       // the array form is no reply
      R"("audio_end")",
      "",
      "{",
  };
  for (const char* frame : frames) {
    SCOPED_TRACE(frame);
    const auto read = read_reply(frame);
    EXPECT_TRUE(read.starts_with("error:tts_invalid_message:Invalid TTS response: ")) << read;
  }
  EXPECT_EQ(read_reply(R"(["audio_end","tts_a"])"),
            "error:tts_invalid_message:Invalid TTS response: invalid type: sequence, expected "
            "struct RawTtsResponse at line 1 column 0");
}

// The proof may hold a tab or a space, where the general redaction's rules stop: it is taken out
// whole first, wherever it stands in the relay's message.
TEST(ParseTtsMessageTest, TheProofNeverSurvivesInARelayMessage) {
  struct proof_case {
    const char* proof;
    const char* frame;
    std::string read;
  };
  const std::vector<proof_case> cases{
      {"pRoOf-1\tx y",
       R"({"type":"error","requestId":"tts_a","message":"bad Bearer pRoOf-1\tx y"})",
       "failure:bad Bearer [REDACTED]"},
      {"pRoOf-2", R"({"type":"error","requestId":"tts_a","message":"pRoOf-2pRoOf-2 and pRoOf-2"})",
       "failure:[REDACTED][REDACTED] and [REDACTED]"},
      {"pRoOf-3 z", R"({"type":"error","requestId":"tts_a","message":"Bearer pRoOf-3 z, again"})",
       "failure:Bearer [REDACTED], again"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i));
    const auto read = read_reply(c.frame, c.proof);
    EXPECT_EQ(read, c.read);
    EXPECT_EQ(read.find("pRoOf"), std::string::npos);
  }
  EXPECT_EQ(hide_secret("abc", ""), "abc");
}

TEST(NormalizeTtsEndpointTest, TheRelayUrlBecomesItsSpeechSocket) {
  struct endpoint_case {
    const char* relay_url;
    const char* endpoint;
  };
  const std::vector<endpoint_case> cases{
      {"https://relay.example.com", "wss://relay.example.com/ws/tts"},
      {"https://Relay.EXAMPLE.com:8443/api/v1?x=1#frag", "wss://relay.example.com:8443/ws/tts"},
      {"HTTPS://relay.example.com:443/", "wss://relay.example.com/ws/tts"},
      {"https://relay.example.com:80", "wss://relay.example.com:80/ws/tts"},
      {"https://relay.example.com:", "wss://relay.example.com/ws/tts"},
      {"wss://relay.example.com/other", "wss://relay.example.com/ws/tts"},
      {"https://user:pass@relay.example.com", "wss://user:pass@relay.example.com/ws/tts"},
      {"http://localhost:8080", "ws://localhost:8080/ws/tts"},
      {"http://LOCALHOST", "ws://localhost/ws/tts"},
      {"http://127.0.0.1:80/x", "ws://127.0.0.1/ws/tts"},
      {"http://127.8.9.10:9", "ws://127.8.9.10:9/ws/tts"},
      {"ws://[::1]:9000", "ws://[::1]:9000/ws/tts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relay_url);
    auto endpoint = normalize_tts_endpoint(c.relay_url);
    ASSERT_TRUE(endpoint) << endpoint.error().message;
    EXPECT_EQ(*endpoint, c.endpoint);
  }
}

TEST(NormalizeTtsEndpointTest, RefusalsAreInvalidEndpointsThatNameNoUrl) {
  struct refusal_case {
    const char* relay_url;
    const char* message;  // empty: the parser's description, whatever it says
  };
  const std::vector<refusal_case> cases{
      {"ftp://relay.example.com", "TTS endpoint must use HTTP(S) or WS(S)"},
      {"file:///tmp/x", "TTS endpoint must use HTTP(S) or WS(S)"},
      {"http://relay.example.com", "TTS endpoint must use HTTPS or WSS unless its host is local"},
      {"ws://10.0.0.1:8080", "TTS endpoint must use HTTPS or WSS unless its host is local"},
      {"http://localhost.", "TTS endpoint must use HTTPS or WSS unless its host is local"},
      {"https:relay.example.com", "TTS endpoint has no host"},
      {"relay.example.com", ""},
      {"https://secret-user:secret-pass@relay example.com", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relay_url);
    auto endpoint = normalize_tts_endpoint(c.relay_url);
    ASSERT_FALSE(endpoint) << *endpoint;
    EXPECT_EQ(endpoint.error().code, "tts_invalid_endpoint");
    EXPECT_EQ(endpoint.error().source, "tts");
    EXPECT_TRUE(endpoint.error().recoverable);
    EXPECT_EQ(endpoint.error().suggested_action, "Retry TTS or continue with TTS disabled");
    if (*c.message != '\0') {
      EXPECT_EQ(endpoint.error().message, c.message);
    }
    EXPECT_FALSE(endpoint.error().message.empty());
    EXPECT_EQ(endpoint.error().message.find("secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace quillora::tts
