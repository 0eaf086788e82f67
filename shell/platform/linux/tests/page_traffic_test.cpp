// What a page of the GTK shell can do through its page object, against real web views.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "shell/platform/linux/concat.hpp"
#include "shell/platform/linux/tests/shell_fixture.hpp"

namespace quillora::shell::gtk::testing_support {
namespace {

class PageTrafficTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* label : {"overlay", "controls", "audio"})
      ASSERT_TRUE(wait_for_page(label)) << label;
    test_backend::get().clear();
  }
};

struct invoke_case {
  const char* label;
  const char* call;  // the script's argument list of invoke
  bool resolves;
  const char* value;    // JSON of the value or of the error value
  const char* reached;  // the command the handler saw, or null when it saw nothing
  const char* payload;  // the payload text it saw
};

TEST_F(PageTrafficTest, InvokeIsCheckedThenAnsweredAsTheBackEndWrote) {
  const std::vector<invoke_case> cases{
      // The payload reaches the handler as the page's JSON text, key order and all.
      {"overlay", R"("echo", {z: 1, a: [true, "\u00e9"]})", true, R"({"z":1,"a":[true,"é"]})",
       "echo", R"({"z":1,"a":[true,"é"]})"},
      {"audio", R"("echo", {})", true, "{}", "echo", "{}"},
      {"overlay", R"("echo")", true, "{}", "echo", "{}"},
      // The back end's error value reaches the page unchanged.
      {"overlay", R"("fail", {})", false, R"({"code":"test_failed","source":"test"})", "fail",
       "{}"},
      // Granted, but no handler takes it.
      {"overlay", R"("unknown", {})", false, R"("Command unknown not found")", "unknown", "{}"},
      // Not granted to the calling window, or to none: the back end sees nothing.
      {"overlay", R"("channel", {})", false, R"("Command channel not allowed by ACL")", nullptr,
       ""},
      {"controls", R"("forbidden", {x: 1})", false, R"("Command forbidden not allowed by ACL")",
       nullptr, ""},
      {"audio", R"("plugin:event|listen", {event: "a", handler: 1})", false,
       R"("Command plugin:event|listen not allowed by ACL")", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " invoke(" + c.call + ")");
    test_backend::get().clear();
    const std::string body = std::string(
                                 "try { return {resolved: await window.__QUILLORA_IPC__"
                                 ".invoke(") +
                             c.call + ")}; } catch (e) { return {rejected: e}; }";
    const auto result = run_js(c.label, body);
    ASSERT_TRUE(result.ok) << result.value;
    const auto expected =
        std::string(c.resolves ? R"({"resolved":)" : R"({"rejected":)") + c.value + "}";
    EXPECT_EQ(boost::json::parse(result.value), boost::json::parse(expected));
    const auto seen = test_backend::get().requests();
    if (c.reached == nullptr) {
      EXPECT_TRUE(seen.empty());
      continue;
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].command, c.reached);
    EXPECT_EQ(seen[0].label, c.label);
    EXPECT_EQ(seen[0].payload, c.payload);
  }
}

TEST_F(PageTrafficTest, AMessageWithoutTheWindowsTokenIsRefused) {
  // What a frame of another origin could send: the handler is visible to every frame, the
  // token only to ours.
  const auto result = run_js("overlay", R"(
    try {
      return await window.webkit.messageHandlers.quillora.postMessage(
          {token: "guessed", command: "echo", args: "{}"});
    } catch (e) { return "threw " + e; })");
  ASSERT_TRUE(result.ok) << result.value;
  EXPECT_EQ(result.value, R"("0\"Command echo not allowed by ACL\"")");
  EXPECT_TRUE(test_backend::get().requests().empty());
}

// A loopback listener that counts the connections made to it.
class counting_listener {
 public:
  counting_listener() : m_service(g_socket_service_new()) {
    m_port = g_socket_listener_add_any_inet_port(G_SOCKET_LISTENER(m_service), nullptr, nullptr);
    g_signal_connect(m_service, "incoming", G_CALLBACK(&counting_listener::on_incoming), this);
    g_socket_service_start(m_service);
  }
  ~counting_listener() {
    g_socket_service_stop(m_service);
    g_socket_listener_close(G_SOCKET_LISTENER(m_service));
    g_object_unref(m_service);
  }
  [[nodiscard]] guint16 port() const { return m_port; }
  [[nodiscard]] int connections() const { return m_connections; }

 private:
  static gboolean on_incoming(GSocketService*, GSocketConnection*, GObject*, gpointer self) {
    ++static_cast<counting_listener*>(self)->m_connections;
    return FALSE;
  }
  GSocketService* m_service;
  guint16 m_port = 0;
  int m_connections = 0;
};

// Adds a frame with `source` to the controls page and tells what the page can see of it once it
// loaded: "empty" (a document of our origin without the foreign content: the navigation was
// refused), "foreign" or "opaque" (a document of another origin).
std::string frame_outcome(const std::string& source) {
  const auto result = run_js("controls", R"(
      const frame = document.createElement("iframe");
      const loaded = new Promise((resolve) => frame.addEventListener("load", resolve));
      frame.src = ")" + source + R"(";
      document.body.appendChild(frame);
      await Promise.race([loaded, new Promise((resolve) => setTimeout(resolve, 3000))]);
      const doc = frame.contentDocument;
      const state = doc === null ? "opaque" : (doc.getElementById("foreign") ? "foreign" : "empty");
      frame.remove();
      return state;)");
  return result.ok ? result.value : "failed: " + result.value;
}

TEST_F(PageTrafficTest, AFrameOfAnotherOriginIsNotLoaded) {
  EXPECT_EQ(frame_outcome("data:text/html,<p id=foreign>foreign</p>"), "\"empty\"");
  // Whatever the frame shows, nothing of it may reach the network.
  counting_listener listener;
  (void)frame_outcome(
      concat({"http://127.0.0.1:", std::to_string(listener.port()), "/foreign.html"}));
  pump_pending();
  EXPECT_EQ(listener.connections(), 0);
  // Our own origin in a frame is fine and gets the page object.
  EXPECT_EQ(run_js("controls", R"(
      const frame = document.createElement("iframe");
      const loaded = new Promise((resolve) => frame.addEventListener("load", resolve));
      frame.src = "quillora://localhost/audio.html";
      document.body.appendChild(frame);
      await loaded;
      const label = frame.contentWindow.__QUILLORA_IPC__.label;
      frame.remove();
      return label;)")
                .value,
            "\"controls\"");
}

TEST_F(PageTrafficTest, AnEventReachesEveryListenerOfTheAddressedWindowOnly) {
  const char* subscribe = R"(
    window.got = [];
    const ipc = window.__QUILLORA_IPC__;
    window.stopFirst = await ipc.listen("test://ping", (e) => window.got.push(["first", e.event, e.payload]));
    await ipc.listen("test://ping", (e) => window.got.push(["second", e.event, e.payload]));
    await ipc.listen("test://done", (e) => window.got.push(["done", e.event, e.payload]));
    return true;)";
  for (const char* label : {"overlay", "controls"})
    ASSERT_EQ(run_js(label, subscribe).value, "true") << label;

  auto& shell = test_shell();
  ASSERT_TRUE(shell.emit_to("overlay", "test://ping", R"({"n":1})"));
  ASSERT_TRUE(shell.emit_to("nobody", "test://ping", R"({"n":2})"));
  ASSERT_TRUE(shell.emit_to("overlay", "test://done", "null"));
  ASSERT_TRUE(shell.emit_to("controls", "test://done", "null"));
  const auto got = [](const char* label) {
    return run_js(label, "return window.got;").value;
  };
  ASSERT_TRUE(pump_until([&] {
    return got("overlay").find("done") != std::string::npos &&
           got("controls").find("done") != std::string::npos;
  }));
  EXPECT_EQ(boost::json::parse(got("overlay")),
            boost::json::parse(R"([["first","test://ping",{"n":1}],["second","test://ping",{"n":1}],
                                    ["done","test://done",null]])"));
  EXPECT_EQ(boost::json::parse(got("controls")),
            boost::json::parse(R"([["done","test://done",null]])"));

  // Ending one subscription leaves the other.
  ASSERT_TRUE(run_js("overlay", "await window.stopFirst(); window.got = []; return true;").ok);
  ASSERT_TRUE(shell.emit_to("overlay", "test://ping", "2"));
  ASSERT_TRUE(shell.emit_to("overlay", "test://done", "3"));
  ASSERT_TRUE(pump_until([&] { return got("overlay").find("done") != std::string::npos; }));
  EXPECT_EQ(boost::json::parse(got("overlay")),
            boost::json::parse(R"([["second","test://ping",2],["done","test://done",3]])"));
  EXPECT_FALSE(shell.emit_to("overlay", "test://ping", "{not json"));
}

TEST_F(PageTrafficTest, TextThatEndsAScriptOrALineArrivesIntact) {
  ASSERT_EQ(run_js("overlay", R"(
    window.texts = [];
    await window.__QUILLORA_IPC__.listen("test://text", (e) => window.texts.push(e.payload));
    return true;)")
                .value,
            "true");
  // Raw U+2028 and U+2029, a closing script tag, a comment opener, quotes and a backslash.
  const std::string payload =
      "{\"text\":\"a\xe2\x80\xa8"
      "b\xe2\x80\xa9"
      "c</script><!-- \\\" \\\\ ' `${x}`\"}";
  ASSERT_TRUE(test_shell().emit_to("overlay", "test://text", payload));
  std::string texts;
  ASSERT_TRUE(pump_until([&] {
    texts = run_js("overlay", "return window.texts;").value;
    return texts != "[]";
  }));
  EXPECT_EQ(boost::json::parse(texts), boost::json::parse("[" + payload + "]"));
}

TEST_F(PageTrafficTest, ChannelMessagesArriveInOrderUntilThePageIsReloaded) {
  const auto made = run_js("controls", R"(
    window.messages = [];
    window.marker = 1;
    const channel = new window.__QUILLORA_IPC__.Channel();
    channel.onmessage = (m) => window.messages.push(m);
    await window.__QUILLORA_IPC__.invoke("channel", {onMessage: channel, other: {id: 3}});
    return channel.id;)");
  ASSERT_TRUE(made.ok) << made.value;
  const auto seen = test_backend::get().requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].payload, concat({R"({"onMessage":{"__quilloraChannel":)", made.value,
                                     R"(},"other":{"id":3}})"}));
  EXPECT_EQ(seen[0].channel_names, std::vector<std::string>{"onMessage"});
  const auto channels = test_backend::get().channels();
  ASSERT_EQ(channels.size(), 1u);

  std::string expected = "[";
  for (int i = 0; i < 40; ++i) {
    const auto message = concat({R"({"seq":)", std::to_string(i), "}"});
    ASSERT_TRUE(channels[0]->send(message));
    expected += concat({i == 0 ? "" : ",", message});
  }
  expected += "]";
  std::string messages;
  ASSERT_TRUE(pump_until([&] {
    messages = run_js("controls", "return window.messages;").value;
    return messages.size() >= expected.size();
  }));
  EXPECT_EQ(boost::json::parse(messages), boost::json::parse(expected));
  EXPECT_FALSE(channels[0]->send("{bad"));

  ASSERT_TRUE(test_shell().reload("controls"));
  ASSERT_TRUE(pump_until(
      [] { return run_js("controls", "return typeof window.marker;").value == "\"undefined\""; }));
  const auto stale = channels[0]->send("1");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message, "the page that made the channel is gone");
  ASSERT_TRUE(wait_for_page("controls"));
}

TEST_F(PageTrafficTest, WorkerThreadsAnswerAndSendWithoutWaitingForThePage) {
  // Replies from other threads resolve the page's calls.
  const auto replies = run_js("controls", R"(
    const ipc = window.__QUILLORA_IPC__;
    return await Promise.all([1, 2, 3, 4].map((n) => ipc.invoke("later", {n: n})));)");
  test_backend::get().join_workers();
  ASSERT_TRUE(replies.ok) << replies.value;
  EXPECT_EQ(boost::json::parse(replies.value),
            boost::json::parse(R"([{"n":1},{"n":2},{"n":3},{"n":4}])"));

  // Events and channel messages from several threads: each thread's sends arrive in its order.
  ASSERT_EQ(run_js("controls", R"(
    window.fromThreads = [];
    window.channel = new window.__QUILLORA_IPC__.Channel();
    window.channel.onmessage = (m) => window.fromThreads.push(m);
    await window.__QUILLORA_IPC__.listen("test://thread", (e) => window.fromThreads.push(e.payload));
    await window.__QUILLORA_IPC__.invoke("channel", {onMessage: window.channel});
    return true;)")
                .value,
            "true");
  const auto channels = test_backend::get().channels();
  ASSERT_EQ(channels.size(), 1u);
  constexpr int k_threads = 4;
  constexpr int k_sends = 25;
  std::vector<std::thread> senders;
  for (int t = 0; t < k_threads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < k_sends; ++i) {
        const auto message = concat({"[", std::to_string(t), ",", std::to_string(i), "]"});
        if (i % 2 == 0)
          EXPECT_TRUE(channels[0]->send(message));
        else
          EXPECT_TRUE(test_shell().emit_to("controls", "test://thread", message));
        EXPECT_TRUE(test_shell().scale_factor("controls"));
        (void)test_shell().monitor_work_area("controls");
      }
    });
  }
  for (auto& sender : senders)
    sender.join();
  std::string got;
  ASSERT_TRUE(pump_until([&] {
    got = run_js("controls", "return window.fromThreads.length;").value;
    return got == std::to_string(k_threads * k_sends);
  })) << got;
  got = run_js("controls", "return window.fromThreads;").value;
  std::vector<int> next(k_threads, 0);
  const auto entries = boost::json::parse(got);
  for (const auto& entry : entries.as_array()) {
    const auto thread = entry.as_array()[0].as_int64();
    EXPECT_EQ(entry.as_array()[1].as_int64(), next[thread]++) << "thread " << thread;
  }
}

TEST_F(PageTrafficTest, AReloadedPageKeepsNoListeners) {
  ASSERT_EQ(run_js("controls", R"(
    window.marker = 1;
    await window.__QUILLORA_IPC__.listen("test://before", () => {});
    return true;)")
                .value,
            "true");
  ASSERT_TRUE(test_shell().reload("controls"));
  ASSERT_TRUE(pump_until(
      [] { return run_js("controls", "return typeof window.marker;").value == "\"undefined\""; }));
  ASSERT_TRUE(wait_for_page("controls"));
  // The new document's listener gets the id the old document's had: a subscription the shell
  // kept from the old document would reach it with the old event.
  ASSERT_EQ(run_js("controls", R"(
    window.calls = [];
    await window.__QUILLORA_IPC__.listen("test://after", (e) => window.calls.push(e.event));
    return true;)")
                .value,
            "true");
  ASSERT_TRUE(test_shell().emit_to("controls", "test://before", "1"));
  ASSERT_TRUE(test_shell().emit_to("controls", "test://after", "2"));
  ASSERT_TRUE(pump_until([] { return run_js("controls", "return window.calls;").value != "[]"; }));
  EXPECT_EQ(run_js("controls", "return window.calls;").value, R"(["test://after"])");
}

TEST_F(PageTrafficTest, TheLocalOriginAnswersAsServeSays) {
  // Status, content type and body of the answers, and the page's policy header in force: the
  // test pages allow scripts only from their own origin, so code built from text is refused.
  const auto result = run_js("overlay", R"(
    const found = await fetch("/page.js");
    const missing = await fetch("/missing.txt");
    let evaluated;
    try { evaluated = eval("'ran'"); } catch (e) { evaluated = e.name; }
    return [found.status, found.headers.get("Content-Type"), (await found.text()).includes("received"),
            missing.status, await missing.text(), evaluated, location.origin];)");
  ASSERT_TRUE(result.ok) << result.value;
  EXPECT_EQ(boost::json::parse(result.value),
            boost::json::parse(R"([200,"text/javascript",true,404,"not found","EvalError",
                                   "quillora://localhost"])"));
}

TEST_F(PageTrafficTest, UnderTheProgramsPolicyAnInlineScriptIsBlockedAndTheShellsScriptsRun) {
  ASSERT_TRUE(run_js("controls", "location.assign('/inline.html'); return true;").ok);
  // The page's own script ran (it is served from the page's origin), the inline one did not.
  ASSERT_TRUE(pump_until([] {
    return run_js("controls", "return location.pathname + ' ' + typeof window.received;").value ==
           "\"/inline.html object\"";
  }));
  ASSERT_TRUE(wait_for_page("controls"));
  EXPECT_EQ(run_js("controls", "return typeof window.inlineRan;").value, "\"undefined\"");
  // The shell's own scripts still run in that page: its events reach a listener.
  ASSERT_EQ(run_js("controls", R"(
    window.got = [];
    await window.__QUILLORA_IPC__.listen("test://policy", (e) => window.got.push(e.payload));
    return true;)")
                .value,
            "true");
  ASSERT_TRUE(test_shell().emit_to("controls", "test://policy", R"({"n":7})"));
  EXPECT_TRUE(
      pump_until([] { return run_js("controls", "return window.got;").value == R"([{"n":7}])"; }));
  ASSERT_TRUE(run_js("controls", "location.assign('/controls.html'); return true;").ok);
  ASSERT_TRUE(pump_until([] {
    return run_js("controls", "return location.pathname;").value == "\"/controls.html\"";
  }));
  ASSERT_TRUE(wait_for_page("controls"));
}

TEST_F(PageTrafficTest, PageStorageIsKeptInTheApplicationsDataFolder) {
  ASSERT_EQ(run_js("controls", R"(
    localStorage.setItem("kept", "across restarts");
    return localStorage.getItem("kept");)")
                .value,
            "\"across restarts\"");
  // Named by the description's identifier, under the user's data folder, not a private profile.
  const std::string folder = concat({g_get_user_data_dir(), "/com.quillora.shell-test"});
  std::string found;
  EXPECT_TRUE(pump_until([&] {
    found = command_output("find " + folder + " -iname '*localstorage*'").value_or("");
    return !found.empty();
  })) << folder;
}

}  // namespace
}  // namespace quillora::shell::gtk::testing_support
