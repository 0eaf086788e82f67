/*
 * Gives output routes their JSON texts and writes a status as compact JSON. The writer and the
 * reader's table both take the texts from one switch, so a written route reads back as the same
 * value.
 */
#include "backend/tts/tts_status.hpp"

#include "backend/json/object_writer.hpp"

namespace quillora::tts {

std::string_view to_string(TtsOutputRoute route) noexcept {
  switch (route) {
    case TtsOutputRoute::mute:
      return "mute";
    case TtsOutputRoute::speaker:
      return "speaker";
    case TtsOutputRoute::earphone:
      return "earphone";
  }
  // Reached only by a value outside the enumeration, such as one made by a cast.
  return "speaker";
}

void describe(json::variants<TtsOutputRoute>& v) {
  // A new route must join this list too, or the reader refuses a text the writer produces.
  for (const auto route : {TtsOutputRoute::mute, TtsOutputRoute::speaker, TtsOutputRoute::earphone})
    v.add(to_string(route), route);
}

void append_tts_status(std::string& out, const TtsStatus& status) {
  json::object_writer o(out);
  o.boolean("enabled", status.enabled)
      .boolean("isPlaying", status.is_playing)
      .integer("queueLength", status.queue_length);
  // std::map keeps its keys in ascending byte order, the order the pages expect.
  json::object_writer routes(o.key("routeSettings"));
  for (const auto& entry : status.route_settings)
    routes.string(entry.first, to_string(entry.second));
  routes.end();
  o.end();
}

std::string to_json(const TtsStatus& status) {
  std::string out;
  append_tts_status(out, status);
  return out;
}

}  // namespace quillora::tts
