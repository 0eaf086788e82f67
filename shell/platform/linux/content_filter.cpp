#include "shell/platform/linux/content_filter.hpp"

#include <utility>

#include "backend/json/writer.hpp"

namespace quillora::shell::gtk {

namespace {

constexpr const char* k_filter_identifier = "refused-hosts";

gboolean keep_ticking(gpointer) {
  return G_SOURCE_CONTINUE;
}

}  // namespace

std::string refused_host_rules() {
  // The blocker's regular expressions have no alternation: one pattern covers the scheme, user
  // information, the host with or without its trailing dot, then a port, path, query or fragment
  // (a URL of a network scheme always has one of these after its host, "/" at the least). URLs
  // are matched in their parsed form, so the host is lower case and its escapes are decoded.
  std::string pattern = "^[^:]+://([^/]*@)?";
  for (const char c : k_refused_host) {
    if (c == '.')
      pattern += '\\';
    pattern += c;
  }
  pattern += "\\.?[:/?#]";
  std::string out = R"([{"trigger":{"url-filter":)";
  json::append_string(out, pattern);
  out += R"(},"action":{"type":"block"}}])";
  return out;
}

// Shared by the build and WebKit's completion, which comes even after a cancellation: whichever
// ends last frees it, and a filter that nobody waits for any more is released there.
struct content_filter_build::state {
  GCancellable* cancellable = g_cancellable_new();
  bool done = false;
  WebKitUserContentFilter* filter = nullptr;
  std::string error;

  ~state() {
    if (filter != nullptr)
      webkit_user_content_filter_unref(filter);
    g_object_unref(cancellable);
  }
};

content_filter_build::content_filter_build() : m_state(std::make_shared<state>()) {}

std::unique_ptr<content_filter_build> content_filter_build::start(const std::string& folder) {
  std::unique_ptr<content_filter_build> build(new content_filter_build());
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(folder.c_str());
  const std::string rules = refused_host_rules();
  GBytes* source = g_bytes_new(rules.data(), rules.size());
  webkit_user_content_filter_store_save(
      store, k_filter_identifier, source, build->m_state->cancellable,
      [](GObject* object, GAsyncResult* result, gpointer data) {
        auto* shared = static_cast<std::shared_ptr<state>*>(data);
        auto& s = **shared;
        GError* error = nullptr;
        s.filter = webkit_user_content_filter_store_save_finish(
            WEBKIT_USER_CONTENT_FILTER_STORE(object), result, &error);
        if (s.filter == nullptr)
          s.error = error != nullptr ? error->message : "no filter was made";
        g_clear_error(&error);
        s.done = true;
        delete shared;
      },
      new std::shared_ptr<state>(build->m_state));
  g_bytes_unref(source);
  g_object_unref(store);  // the running save holds its own reference
  return build;
}

content_filter_build::~content_filter_build() {
  if (!m_state->done)
    g_cancellable_cancel(m_state->cancellable);
}

shell_result<WebKitUserContentFilter*> content_filter_build::finish(
    std::chrono::milliseconds limit) {
  auto& s = *m_state;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A periodic source, so that a blocking iteration comes back to look at the deadline.
  const guint ticker = g_timeout_add(20, &keep_ticking, nullptr);
  while (!s.done && std::chrono::steady_clock::now() < deadline)
    g_main_context_iteration(nullptr, TRUE);
  g_source_remove(ticker);
  if (!s.done)
    return shell_error{"the content filter was not compiled in time"};
  if (s.filter == nullptr)
    return shell_error{"the content filter could not be compiled: " + s.error};
  return std::exchange(s.filter, nullptr);
}

}  // namespace quillora::shell::gtk
