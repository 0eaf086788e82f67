// The partial-result throttle as the manager runs it, in virtual time: each timeline is one row
// of items (or a stop) at their times and the result events that went out, with the time they
// went out. Subtitle updates are never held back: every item yields its update at its own time.

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/manager_fixture.hpp"

namespace quillora::stt {
namespace {

using namespace testing_support;

enum class kind { partial, final, stop };

struct throttle_step {
  std::int64_t at_ms;
  kind what;
  std::string text;
};

struct throttle_timeline {
  const char* name;
  std::vector<throttle_step> steps;
  std::vector<std::string> published;  // "<ms> <text>" of each result event
};

// The text of a described result line: what stands between its last two quotes.
std::string quoted_text(const std::string& line) {
  const auto close = line.rfind('"');
  const auto open = line.rfind('"', close - 1);
  return line.substr(open + 1, close - open - 1);
}

SttResultPayload item(const std::string& text, bool final, std::int64_t time) {
  SttResultPayload p;
  p.data_type = std::string(k_transcribe_data_type);
  p.time = time;
  p.start_text_ts = time;
  p.words.push_back(TranscriptWord{text, final});
  p.end_of_segment = final;
  return p;
}

class PublishThrottleTest : public ManagerFixture {};

TEST_F(PublishThrottleTest, Timelines) {
  const std::vector<throttle_timeline> rows = {
      {"the first partial after a keyed start goes out at once",
       {{0, kind::partial, "a"}},
       {"0 a"}},
      {"partials inside the window: the newest goes out at its end, and the window restarts",
       {{0, kind::partial, "a"},
        {50, kind::partial, "b"},
        {100, kind::partial, "c"},
        {150, kind::partial, "d"},
        {350, kind::partial, "e"}},
       {"0 a", "200 d", "400 e"}},
      {"a partial after the window goes out at once",
       {{0, kind::partial, "a"}, {250, kind::partial, "b"}},
       {"0 a", "250 b"}},
      {"a final goes out at once and discards the parked partial",
       {{0, kind::partial, "a"}, {50, kind::partial, "b"}, {150, kind::final, "B"}},
       {"0 a", "150 B"}},
      {"a final opens a window too",
       {{0, kind::final, "A"}, {100, kind::partial, "b"}},
       {"0 A", "200 b"}},
      {"a stop discards the parked partial",
       {{0, kind::partial, "a"}, {50, kind::partial, "b"}, {100, kind::stop, ""}},
       {"0 a"}},
      {"a partial parked after a final goes out with the first flush; the second finds nothing",
       {{0, kind::partial, "a"},
        {50, kind::partial, "b"},
        {100, kind::final, "B"},
        {150, kind::partial, "c"}},
       {"0 a", "100 B", "200 c"}},
  };

  std::int64_t now = 0;
  for (const throttle_timeline& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(keyed_start());  // nothing parked, no last emission
    (void)drain();
    const std::int64_t begin = now;
    const std::int64_t end = row.steps.back().at_ms + 400;
    std::vector<std::string> published;
    for (std::int64_t t = 0; t <= end; t += 10) {
      now = begin + t;
      advance_to(now);
      std::size_t items = 0;
      for (const throttle_step& s : row.steps) {
        if (s.at_ms != t) {
          continue;
        }
        if (s.what == kind::stop) {
          ASSERT_TRUE(run(m_manager->stop()));
        } else {
          ++items;
          run(m_manager->publish_throttled(item(s.text, s.what == kind::final, m_t0),
                                           m_manager->connection_generation()));
        }
      }
      settle();
      std::size_t subtitles = 0;
      for (const std::string& line : drain()) {
        if (line.starts_with("subtitle ")) {
          ++subtitles;
        } else if (line.starts_with("result ")) {
          published.push_back(std::to_string(t) + " " + quoted_text(line));
        }
      }
      EXPECT_EQ(subtitles, items) << "at " << t << " ms";
    }
    EXPECT_EQ(published, row.published);
    now += 1000;
  }
}

TEST_F(PublishThrottleTest, WithoutASubscriberEventsReachNobody) {
  m_events = {};  // the fixture's subscriber goes
  run(m_manager->publish_throttled(item("lost", true, m_t0), m_manager->connection_generation()));
  m_events = m_manager->subscribe();
  run(m_manager->publish_throttled(item("seen", true, m_t0), m_manager->connection_generation()));
  EXPECT_EQ(drain(), (std::vector<std::string>{R"(subtitle t+0 "seen" final)",
                                               R"(result #0 t+0 final "seen")"}));
}

}  // namespace
}  // namespace quillora::stt
