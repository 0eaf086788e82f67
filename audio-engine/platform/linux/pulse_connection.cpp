/*
 * Runs blocking request-and-wait exchanges with a PulseAudio server over an asynchronous libpulse
 * context and its loop thread. A caller takes the loop lock, issues a request and releases the
 * lock; the callback on the loop thread fills a query record and signals the connection, and the
 * caller then reads the record. Connection and stream set-up wait in the same way, but on state
 * changes instead of an operation. The event counter ties the two threads together, and deadlines
 * passed in by the caller bound the waits. Streams have to be released before their connection is
 * destroyed.
 */
#include "audio-engine/platform/linux/pulse_connection.hpp"

namespace quillora::audio_engine::pulse {
namespace {

struct server_query {
  connection* owner{};
  server_names names;
  bool failed = false;  // the answer could not be taken (its strings could not be allocated)
};

// Filled on the loop thread and read by the caller once the operation is over. `found` separates a
// device the server described from a reply that carried no entry, while `failed` means that
// copying an entry threw.
struct device_query {
  connection* owner{};
  bool found = false;
  bool failed = false;
  device_description description;
};

constexpr const char* k_unreadable_text = "the sound server's answer could not be read";

// Constructing or assigning a std::string from a null pointer is undefined, so an absent name
// becomes an empty one.
const char* text_or_empty(const char* text) {
  return text != nullptr ? text : "";
}

void on_server_info(pa_context*, const pa_server_info* info, void* userdata) noexcept {
  auto* q = static_cast<server_query*>(userdata);
  try {
    if (info != nullptr) {
      q->names.default_sink = text_or_empty(info->default_sink_name);
      q->names.default_source = text_or_empty(info->default_source_name);
    }
  } catch (...) {
    q->failed = true;
  }
  // Placed after the catch so that the waiter is woken on failure too. The loop lock is held
  // during the callback and the waiter's predicate needs it, so the waiter cannot look at a
  // half-filled record.
  q->owner->signal();
}

// What sinks and sources describe alike.
template <class Info>
void describe_device(device_query& q, const Info& info) {
  // Set before the strings are copied: if a copy throws, `found` and `failed` are both true, which
  // is why query_device tests `failed` first.
  q.found = true;
  q.description.name = text_or_empty(info.name);
  q.description.spec = info.sample_spec;
  q.description.map = info.channel_map;
}

void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* userdata) noexcept {
  auto* q = static_cast<device_query*>(userdata);
  try {
    // libpulse calls once per entry with `eol` 0, then once more with a nonzero `eol` and no
    // entry. For an unknown name only that last call comes, so `found` stays false.
    if (eol == 0 && info != nullptr) {
      describe_device(*q, *info);
      q->description.monitor_source = text_or_empty(info->monitor_source_name);
    }
  } catch (...) {
    q->failed = true;
  }
  q->owner->signal();
}

void on_source_info(pa_context*, const pa_source_info* info, int eol, void* userdata) noexcept {
  auto* q = static_cast<device_query*>(userdata);
  try {
    if (eol == 0 && info != nullptr) {
      describe_device(*q, *info);
    }
  } catch (...) {
    q->failed = true;
  }
  q->owner->signal();
}

// The user data is the connection itself, so it must outlive each stream that still has this
// callback.
void on_stream_state(pa_stream*, void* owner) noexcept {
  static_cast<connection*>(owner)->signal();
}

constexpr const char* k_timeout_text = "the sound server did not answer in time";

}  // namespace

boost::system::result<std::shared_ptr<connection>, std::string> connection::open(
    const char* app_name, const char* thread_name, clock::time_point deadline) {
  // Held by a shared_ptr from the start, so each early return below runs the destructor, which
  // copes with a missing loop or context.
  std::shared_ptr<connection> c(new connection());
  c->m_loop = pa_threaded_mainloop_new();
  if (c->m_loop == nullptr) {
    return std::string("could not create the sound server main loop");
  }
  pa_threaded_mainloop_set_name(c->m_loop, thread_name);
  c->m_context = pa_context_new(pa_threaded_mainloop_get_api(c->m_loop), app_name);
  if (c->m_context == nullptr) {
    return std::string("could not create the sound server context");
  }
  // Registered before connecting so that no state change goes unsignalled. The raw pointer stays
  // valid because the destructor clears the callback before the object goes.
  pa_context_set_state_callback(c->m_context, &connection::on_state, c.get());
  // No autospawn: a missing server is reported, never started behind the user's back.
  if (pa_context_connect(c->m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return std::string(pa_strerror(pa_context_errno(c->m_context)));
  }
  if (pa_threaded_mainloop_start(c->m_loop) < 0) {
    return std::string("could not start the sound server main loop");
  }
  pa_context_state_t state = PA_CONTEXT_UNCONNECTED;
  c->wait_until(deadline, [&] {
    state = pa_context_get_state(c->m_context);
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
  });
  // A state that is still good but not ready means the deadline passed; a bad one means the
  // context failed or was terminated. The lock below is declared after `c`, so it is released
  // before `c` is destroyed.
  if (state != PA_CONTEXT_READY) {
    loop_lock lock(*c);
    return PA_CONTEXT_IS_GOOD(state) ? std::string(k_timeout_text)
                                     : c->error_text("connection failed");
  }
  return c;
}

// The context goes first because it runs on the loop's API. The lock must be released before the
// loop is stopped: stopping joins a thread that needs that lock to finish.
connection::~connection() {
  if (m_context != nullptr) {
    {
      // Before the loop thread runs, the lock is uncontended; afterwards it keeps callbacks out.
      pa_threaded_mainloop_lock(m_loop);
      pa_context_set_state_callback(m_context, nullptr, nullptr);
      pa_context_disconnect(m_context);
      pa_context_unref(m_context);
      pa_threaded_mainloop_unlock(m_loop);
    }
  }
  if (m_loop != nullptr) {
    pa_threaded_mainloop_stop(m_loop);  // joins the loop thread (no-op when it never started)
    pa_threaded_mainloop_free(m_loop);
  }
}

void connection::on_state(pa_context*, void* self) noexcept {
  static_cast<connection*>(self)->signal();
}

// Counting events prevents lost wake-ups. If a waiter noted 4, found its predicate false, and a
// callback then raises the count to 5, the wait returns at once instead of sleeping until the
// deadline. Callbacks arrive here holding the loop lock, so no code may take the loop lock while
// holding m_mutex.
void connection::signal() noexcept {
  {
    std::lock_guard lock(m_mutex);
    ++m_events;
  }
  m_cv.notify_all();
}

// A null `op` means the request could not be issued; callers then take the reason from the
// context. Once this returns, the operation is finished or cancelled, which lets callers keep the
// callback's record on their stack.
bool connection::finish(pa_operation* op, clock::time_point deadline) {
  if (op == nullptr) {
    return false;
  }
  const bool done =
      wait_until(deadline, [&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
  loop_lock lock(*this);
  if (!done) {
    pa_operation_cancel(op);
  }
  // Only DONE counts as success, so an operation cancelled because the context went away also
  // returns false, even well before the deadline.
  const bool completed = pa_operation_get_state(op) == PA_OPERATION_DONE;
  pa_operation_unref(op);
  return completed;
}

std::string connection::error_text(const char* fallback) const {
  const int code = pa_context_errno(m_context);
  return code != 0 ? std::string(pa_strerror(code)) : std::string(fallback);
}

bool connection::good() const {
  return pa_context_get_state(m_context) == PA_CONTEXT_READY;
}

boost::system::result<server_names, std::string> query_server(connection& c,
                                                              clock::time_point deadline) {
  server_query q{&c, {}, false};
  pa_operation* op;
  {
    loop_lock lock(c);
    op = pa_context_get_server_info(c.context(), on_server_info, &q);
  }
  if (!c.finish(op, deadline)) {
    loop_lock lock(c);
    return {boost::system::in_place_error, c.error_text(k_timeout_text)};
  }
  if (q.failed) {
    return {boost::system::in_place_error, k_unreadable_text};
  }
  return q.names;
}

namespace {

// `start` runs under the loop lock and must pass the given record to its request as user data. The
// result has three outcomes: an error text, an empty optional for no such device, or the
// description.
template <class Start>
boost::system::result<std::optional<device_description>, std::string> query_device(
    connection& c, clock::time_point deadline, Start start) {
  device_query q{&c, false, false, {}};
  pa_operation* op;
  {
    loop_lock lock(c);
    op = start(&q);
  }
  if (!c.finish(op, deadline)) {
    loop_lock lock(c);
    return {boost::system::in_place_error, c.error_text(k_timeout_text)};
  }
  if (q.failed) {
    return {boost::system::in_place_error, k_unreadable_text};
  }
  if (!q.found) {
    return std::optional<device_description>();
  }
  return std::optional<device_description>(std::move(q.description));
}

}  // namespace

boost::system::result<std::optional<device_description>, std::string> query_sink(
    connection& c, const std::string& name, clock::time_point deadline) {
  return query_device(c, deadline, [&](device_query* q) {
    return pa_context_get_sink_info_by_name(c.context(), name.c_str(), on_sink_info, q);
  });
}

boost::system::result<std::optional<device_description>, std::string> query_source(
    connection& c, const std::string& name, clock::time_point deadline) {
  return query_device(c, deadline, [&](device_query* q) {
    return pa_context_get_source_info_by_name(c.context(), name.c_str(), on_source_info, q);
  });
}

// On success the caller owns the returned stream and gives it back through release_stream; on
// failure it has already been released here.
boost::system::result<pa_stream*, stream_failure> connect_record_stream(
    connection& c, const char* name, const pa_sample_spec& spec, const pa_channel_map& map,
    const std::string& device, std::uint32_t fragment_bytes, pa_stream_flags_t flags,
    clock::time_point deadline) {
  pa_stream* stream;
  {
    loop_lock lock(c);
    stream = pa_stream_new(c.context(), name, &spec, &map);
    if (stream == nullptr) {
      return stream_failure{pa_context_errno(c.context()),
                            c.error_text("could not create the record stream")};
    }
    pa_stream_set_state_callback(stream, on_stream_state, &c);
    pa_buffer_attr attr;
    // The value -1 leaves a setting to the server. Only the fragment size is requested: 1920 bytes
    // of 48 kHz stereo 16-bit audio, for example, ask for 10 ms per delivery.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = fragment_bytes;
    if (pa_stream_connect_record(stream, device.c_str(), &attr, flags) < 0) {
      // The error is read before the clean-up, which could change the context's last error.
      stream_failure failure{pa_context_errno(c.context()),
                             c.error_text("could not connect the record stream")};
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_unref(stream);
      return failure;
    }
  }
  pa_stream_state_t state = PA_STREAM_UNCONNECTED;
  c.wait_until(deadline, [&] {
    state = pa_stream_get_state(stream);
    return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
  });
  if (state != PA_STREAM_READY) {
    stream_failure failure;
    {
      loop_lock lock(c);
      failure = PA_STREAM_IS_GOOD(state) ? stream_failure{0, k_timeout_text}
                                         : stream_failure{pa_context_errno(c.context()),
                                                          c.error_text("the record stream failed")};
    }
    // Called after the scope above has dropped the lock, since release_stream takes it itself.
    release_stream(c, stream);
    return failure;
  }
  return stream;
}

// Clearing the callbacks under the same lock as the disconnect keeps the loop thread from running
// one in between. The unref gives up the caller's reference, so the pointer must not be used
// afterwards.
void release_stream(connection& c, pa_stream* stream) {
  loop_lock lock(c);
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_disconnect(stream);
  pa_stream_unref(stream);
}

}  // namespace quillora::audio_engine::pulse
