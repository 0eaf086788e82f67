// The text rules of the page interface, checked against a real JavaScript engine (WebKit's
// JavaScriptCore, which needs no display).
#include "shell/platform/linux/page_script.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include "shell/platform/linux/accelerator.hpp"

namespace quillora::shell::gtk {
namespace {

// Evaluates `script` in a fresh context and returns the result as text.
std::string evaluate(JSCContext* context, const std::string& script) {
  // The length is passed explicitly, so the script's end does not depend on a terminator.
  JSCValue* value =
      jsc_context_evaluate(context, script.c_str(), static_cast<gssize>(script.size()));
  // An exception stays on the context until it is cleared, and would otherwise be reported again
  // by the next evaluation. Its message belongs to the exception, so it is copied into `text`
  // before the clear.
  if (JSCException* exception = jsc_context_get_exception(context)) {
    std::string text = std::string("exception: ") + jsc_exception_get_message(exception);
    jsc_context_clear_exception(context);
    g_object_unref(value);
    return text;
  }
  char* text = jsc_value_to_string(value);
  std::string out = text != nullptr ? text : "";
  g_free(text);
  g_object_unref(value);
  return out;
}

// Owns one engine context for a whole test. Globals set by one call are still there for the next,
// which PageScriptTest relies on when it builds up `window`, `c` and `got` step by step.
class js_context {
 public:
  js_context() : m_context(jsc_context_new()) {}
  ~js_context() { g_object_unref(m_context); }
  js_context(const js_context&) = delete;
  js_context& operator=(const js_context&) = delete;
  std::string operator()(const std::string& script) { return evaluate(m_context, script); }

 private:
  JSCContext* m_context;
};

// The code points of UTF-8 text (NUL included), as the engine lists them.
std::string code_points(const std::string& text) {
  // Expects valid UTF-8, since the end is checked only between characters. The text "a", NUL, "é"
  // gives "97,0,233", the same form that join(',') produces in the engine; empty text gives an
  // empty string on both sides.
  std::string out;
  const char* at = text.data();
  const char* end = text.data() + text.size();
  while (at < end) {
    const gunichar point = *at == '\0' ? 0 : g_utf8_get_char(at);
    out += (out.empty() ? "" : ",") + std::to_string(point);
    at = *at == '\0' ? at + 1 : g_utf8_next_char(at);
  }
  return out;
}

// Two properties are checked for each text: the literal holds no sequence that could end a script
// line or an HTML script element, and evaluating it gives back the original code points.
TEST(JsStringLiteralTest, EvaluatesToTheSameTextAndCannotEndTheScript) {
  const std::vector<std::string> texts{
      "",
      "plain",
      "quote \" and ' and ` and ${x}",
      "back\\slash \\u2028 \\n",
      std::string("nul \0 inside", 12),
      "controls \n\r\t\b\f\x01\x1f\x7f",
      "line\xe2\x80\xa8separator\xe2\x80\xa9paragraph",
      "</script><script>alert(1)</script><!-- -->",
      "é ü 中文 \xf0\x9f\x98\x80",
  };
  js_context js;
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const auto literal = js_string_literal(text);
    // U+2028 and U+2029 count as line terminators in JavaScript source, and older engines reject
    // them raw inside a string literal.
    EXPECT_EQ(literal.find("\xe2\x80\xa8"), std::string::npos);
    EXPECT_EQ(literal.find("\xe2\x80\xa9"), std::string::npos);
    EXPECT_EQ(literal.find("</"), std::string::npos);
    EXPECT_EQ(literal.find('\n'), std::string::npos);
    // Array.from walks a string by code points, not UTF-16 units, so the emoji in the last text
    // compares as the single number 128512 instead of two surrogates.
    EXPECT_EQ(js("Array.from(" + literal + ", (c) => c.codePointAt(0)).join(',')"),
              code_points(text));
  }
}

// Scheme and host match without regard to case, and path or query do not matter. A port or a user
// name makes the origin foreign even when the host is localhost, and so does a longer host that
// merely starts with it.
TEST(IsOwnOriginUriTest, OnlyTheLocalHostOfOurSchemeIsOurs) {
  struct uri_case {
    const char* uri;
    bool ours;
  };
  for (const auto& c : std::vector<uri_case>{
           {"quillora://localhost/index.html", true},
           {"quillora://localhost", true},
           {"quillora://localhost?x=1", true},
           {"QUILLORA://LocalHost/controls.html", true},
           {"quillora://localhost.example/", false},
           {"quillora://localhost:80/", false},
           {"quillora://user@localhost/", false},
           {"quillora://evil/localhost/", false},
           {"quillora:/localhost/", false},
           {"quillorax://localhost/", false},
           {"http://localhost/", false},
           {"data:text/html,quillora://localhost/", false},
           {"about:blank", false},
           {"", false},
       }) {
    EXPECT_EQ(is_own_origin_uri(c.uri), c.ours) << c.uri;
  }
}

// A reference is an object whose sole member is the channel key with a non-negative whole number,
// sitting directly under a top-level object. Anything else is passed over, and broken JSON yields
// an empty map instead of an error.
TEST(ChannelReferencesTest, OnlyTopLevelReferencesOfTheExactFormCount) {
  using refs = std::map<std::string, std::uint64_t, std::less<>>;
  struct refs_case {
    const char* args;
    refs expected;
  };
  for (const auto& c : std::vector<refs_case>{
           {R"({"onEvent":{"__quilloraChannel":7},"n":1})", refs{{"onEvent", 7}}},
           {R"({"a":{"__quilloraChannel":1},"b":{"__quilloraChannel":2}})",
            refs{{"a", 1}, {"b", 2}}},
           {R"({"deep":{"inner":{"__quilloraChannel":1}}})", refs{}},
           {R"({"extra":{"__quilloraChannel":1,"x":2}})", refs{}},
           {R"({"negative":{"__quilloraChannel":-1}})", refs{}},
           {R"({"fraction":{"__quilloraChannel":1.5}})", refs{}},
           {R"({"text":{"__quilloraChannel":"1"}})", refs{}},
           {R"([{"__quilloraChannel":1}])", refs{}},
           {R"({"broken":)", refs{}},
       }) {
    EXPECT_EQ(channel_references(c.args), c.expected) << c.args;
  }
}

// Modifier names are read without regard to case. The key comes out in one spelling: "T" becomes
// "t" and "Space" becomes "space", while "F12" and "Escape" stay as written.
TEST(ParseAcceleratorTest, ModifiersThenOneKey) {
  const auto control_shift = [](std::string key) {
    accelerator out;
    out.control = true;
    out.shift = true;
    out.key = std::move(key);
    return out;
  };
  EXPECT_EQ(parse_accelerator("CommandOrControl+Shift+T"), control_shift("t"));
  EXPECT_EQ(parse_accelerator("CmdOrCtrl+shift+a"), control_shift("a"));
  EXPECT_EQ(parse_accelerator("Ctrl+Shift+F12"), control_shift("F12"));
  EXPECT_EQ(parse_accelerator("Control+Shift+Space"), control_shift("space"));
  const auto alt = parse_accelerator("Alt+Super+Escape");
  ASSERT_TRUE(alt);
  EXPECT_TRUE(alt->alt && alt->super && !alt->control && !alt->shift);
  EXPECT_EQ(alt->key, "Escape");
  // Covers empty parts, a missing key, an unknown modifier, two keys, and key names that are
  // malformed or out of range, such as F0 and F25.
  for (const char* bad : {"", "+", "Shift", "Shift+", "+T", "Shift++T", "Hyper+T", "Shift+T+U",
                          "Shift+F0", "Shift+F25", "Shift+F1x", "Shift+Tee"}) {
    EXPECT_FALSE(parse_accelerator(bad)) << bad;
  }
}

TEST(PageScriptTest, DefinesTheFrozenPageObjectWithItsLabel) {
  js_context js;
  // A stand-in for the window of a web view with the shell's message handler.
  js("var window = globalThis; window.sent = []; window.webkit = {messageHandlers: {quillora: "
     "{postMessage: (m) => { window.sent.push(m); return new Promise(() => {}); }}}};");
  // The label carries a quote, a closing script tag and a line separator, so it would break the
  // page script if it were inserted unescaped.
  const std::string label = "od\"d</script>\xe2\x80\xa8label";
  // "undefined" also shows that nothing was thrown, because evaluate would have returned text
  // starting with "exception: ".
  EXPECT_EQ(js(page_script(label, "secret-token")), "undefined");
  EXPECT_EQ(js("window.__QUILLORA_IPC__.label === " + js_string_literal(label)), "true");
  EXPECT_EQ(js("Object.isFrozen(window.__QUILLORA_IPC__)"), "true");
  // Injected twice (a frame's script runs again): the first object stays.
  EXPECT_EQ(js(page_script("other", "t")), "undefined");
  EXPECT_EQ(js("window.__QUILLORA_IPC__.label === " + js_string_literal(label)), "true");
  // The token travels with the call, the arguments as the JSON text the page wrote.
  js("window.__QUILLORA_IPC__.invoke('echo', {b: 1, a: [2]});");
  // `args` is a string holding JSON, so its quotes appear escaped here, and `b` stays ahead of `a`
  // as the page wrote them.
  EXPECT_EQ(js("JSON.stringify(window.sent)"),
            R"([{"token":"secret-token","command":"echo","args":"{\"b\":1,\"a\":[2]}"}])");
  // Pins the names and their order, so adding a member to the page object has to be matched here.
  EXPECT_EQ(js("Object.keys(window.__QUILLORA_IPC__).join(',')"), "label,invoke,listen,Channel");
  // A channel serialises to its reference and gets the messages sent to its id, in order.
  EXPECT_EQ(js("var c = new window.__QUILLORA_IPC__.Channel(); var got = []; "
               "c.onmessage = (m) => got.push(m); JSON.stringify({c: c})"),
            R"({"c":{"__quilloraChannel":1}})");
  js(deliver_call(R"({"channel":1,"message":{"n":1}})"));
  js(deliver_call(R"({"channel":1,"message":"x\u2028</script>"})"));
  js(deliver_call(R"({"channel":2,"message":3})"));
  // The message for channel 2, which was never created, leaves no trace in `got`. The other two
  // arrive in sending order, the escape decoded to a real U+2028 and the script tag intact.
  EXPECT_EQ(js("JSON.stringify(got)"), "[{\"n\":1},\"x\xe2\x80\xa8</script>\"]");
}

// The second argument names the member that holds the id, so one parser serves both "handler" and
// "eventId". The event must be a string and the id a non-negative number, not a number in quotes.
TEST(ParseListenArgumentsTest, NeedsAnEventNameAndAnId) {
  const auto listen =
      parse_listen_arguments(R"({"event":"session://state","handler":4})", "handler");
  ASSERT_TRUE(listen);
  EXPECT_EQ(listen->event, "session://state");
  EXPECT_EQ(listen->handler, 4u);
  for (const char* bad :
       {R"({"event":"e"})", R"({"handler":4})", R"({"event":1,"handler":4})",
        R"({"event":"e","handler":-4})", R"({"event":"e","handler":"4"})", "[]", "{"}) {
    EXPECT_FALSE(parse_listen_arguments(bad, "handler")) << bad;
  }
  EXPECT_TRUE(parse_listen_arguments(R"({"event":"e","eventId":4})", "eventId"));
}

}  // namespace
}  // namespace quillora::shell::gtk
