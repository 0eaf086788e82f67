/*
 * Checks how partial results are held back to one per 200 ms window while final ones pass at once.
 * Most of it is table driven: `play` turns each timeline's inputs into payloads, hands them to a
 * ResultThrottle with an explicit time, and writes a text log that must equal the expected one.
 * The throttle starts no tasks itself; it answers with a due time, and `play` keeps those times as
 * the caller's pending flush tasks. The tests after the table cover the clock's upper limit, the
 * content of a parked payload, and what counts as final.
 */
#include "backend/stt/result_throttle.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/stt/tests/stt_event_printers.hpp"

namespace quillora::stt {
namespace {

using std::chrono::milliseconds;
using steady_time = ResultThrottle::steady_time;

// Origin for the times in these tests, set an hour past the clock's epoch so that an input at 0
// differs from a default-constructed time point.
const steady_time k_base = steady_time{} + std::chrono::hours{1};

// The first three carry an item. `flush` runs a task that an earlier partial asked for, and the
// last two call the throttle's resets, which leave no line in the log.
enum class op { partial, partial_translation, final, flush, keyed_start, stop };

// The label serves both as the item's text and as its name in the log; inputs without an item
// leave it empty.
struct input {
  int at;  // ms after k_base
  op what;
  std::string label = {};
};

// Builds the payload for an item input. A final gets both a final word and the end-of-segment
// mark, while the partials have neither, so is_final_item in `play` sorts them without looking at
// the op.
SttResultPayload item_of(const input& in) {
  SttResultPayload p;
  switch (in.what) {
    case op::partial:
      p.data_type = "transcribe";
      p.words = {{in.label, false}};
      break;
    case op::partial_translation:
      p.data_type = "translate";
      p.trans = {{false, "es", {in.label}}};
      break;
    default:
      p.data_type = "transcribe";
      p.words = {{in.label, true}};
      p.end_of_segment = true;
      break;
  }
  return p;
}

// Works for payloads from item_of, which fill either the words or the translations; a payload with
// neither would make at(0) throw.
std::string label_of(const SttResultPayload& p) {
  return p.words.empty() ? p.trans.at(0).texts.at(0) : p.words.at(0).text;
}

// Inverse of `k_base + milliseconds(at)`, so due times appear in the log on the same scale as the
// inputs.
int ms_of(steady_time t) {
  return static_cast<int>(std::chrono::duration_cast<milliseconds>(t - k_base).count());
}

// The outputs are the complete log in order, so an additional or missing line fails the case as
// well.
struct timeline {
  const char* name;
  std::vector<input> inputs;
  std::vector<std::string> outputs;
};

// Plays a timeline as the manager does: finals and partials by `is_final_item`, and each flush
// input as the step of the earliest flush task spawned and not yet run, which must be due by
// then. Every spawned flush task must have run by the end.
std::vector<std::string> play(const timeline& t) {
  ResultThrottle throttle;
  std::vector<std::string> log;
  std::vector<int> flush_tasks;  // due times, earliest first
  for (const auto& in : t.inputs) {
    const steady_time now = k_base + milliseconds(in.at);
    const std::string at = std::to_string(in.at) + " ";
    switch (in.what) {
      case op::partial:
      case op::partial_translation:
      case op::final: {
        const SttResultPayload item = item_of(in);
        // A final skips the parking decision: it is logged as published in every case, and the
        // throttle is told the time because its window restarts there.
        if (is_final_item(item)) {
          throttle.on_final(now);
          log.push_back(at + "publish final " + in.label);
          break;
        }
        const auto d = throttle.on_partial(item, now);
        switch (d.action) {
          case ResultThrottle::partial_action::publish_now:
            log.push_back(at + "publish " + in.label);
            break;
          case ResultThrottle::partial_action::park_and_spawn_flush:
            log.push_back(at + "park " + in.label + ", flush at " +
                          std::to_string(ms_of(d.flush_at)));
            // A task is recorded just for the decision that asks for one; a plain `parked` relies
            // on a task already waiting. Sorting keeps the earliest due time in front, which is
            // the one the next flush input runs.
            flush_tasks.push_back(ms_of(d.flush_at));
            std::sort(flush_tasks.begin(), flush_tasks.end());
            break;
          case ResultThrottle::partial_action::parked:
            log.push_back(at + "park " + in.label);
            break;
        }
        break;
      }
      case op::flush: {
        // Running late is allowed, as with the task due at 200 that runs at 215, but running early
        // or without a task fails the case.
        if (flush_tasks.empty() || flush_tasks.front() > in.at) {
          ADD_FAILURE() << "no flush task due at " << in.at;
          break;
        }
        // Tasks leave the list by running and not by a final, stop or keyed start. One that lost
        // its partial therefore still has to be played, and logs "flush nothing".
        flush_tasks.erase(flush_tasks.begin());
        const auto taken = throttle.flush(now);
        log.push_back(at + "flush " + (taken ? label_of(*taken) : std::string("nothing")));
        break;
      }
      case op::keyed_start:
        // Clears both the parked partial and the window: after A at 0 and B parked at 50, C at 70
        // goes out at once and the flush at 200 finds nothing.
        throttle.reset_for_keyed_start();
        break;
      case op::stop:
        // Drops the parked partial but leaves the window running: with A sent at 0 and a stop at
        // 100, a partial at 150 is still parked until 200.
        throttle.reset_for_stop();
        break;
    }
  }
  EXPECT_TRUE(flush_tasks.empty()) << "flush tasks left: " << flush_tasks.size();
  return log;
}

TEST(ResultThrottleTest, Timelines) {
  // A window runs 200 ms from the last published result, with its end excluded: after a flush at
  // 200, a partial at 400 goes out directly. In the case with two tasks, the final at 100 moves
  // the window's end to 300, so C at 150 asks for a second task; the older one, due at 200, takes
  // C first and leaves nothing for the other.
  const timeline timelines[] = {
      {"the first partial after a keyed start goes out at once",
       {{0, op::partial, "A"},
        {50, op::partial, "B"},
        {60, op::keyed_start},
        {70, op::partial, "C"},
        {200, op::flush}},
       {"0 publish A", "50 park B, flush at 200", "70 publish C", "200 flush nothing"}},
      {"partials inside a window: only the newest goes out, at the window's end",
       {{0, op::final, "F"},
        {0, op::partial, "A"},
        {50, op::partial, "B"},
        {100, op::partial, "C"},
        {150, op::partial, "D"},
        {200, op::flush},
        // The window restarted at the flush.
        {250, op::partial, "E"},
        {400, op::flush}},
       {"0 publish final F", "0 park A, flush at 200", "50 park B", "100 park C", "150 park D",
        "200 flush D", "250 park E, flush at 400", "400 flush E"}},
      {"a partial 250 ms after the last result goes out at once",
       {{0, op::partial, "A"}, {250, op::partial, "B"}, {300, op::partial, "C"}, {450, op::flush}},
       {"0 publish A", "250 publish B", "300 park C, flush at 450", "450 flush C"}},
      {"the window's end belongs to the next window",
       {{0, op::partial, "A"}, {199, op::partial, "B"}, {200, op::flush}, {400, op::partial, "C"}},
       {"0 publish A", "199 park B, flush at 200", "200 flush B", "400 publish C"}},
      {"a final item discards the parked partial",
       {{0, op::partial, "A"}, {50, op::partial, "B"}, {150, op::final, "F"}, {200, op::flush}},
       {"0 publish A", "50 park B, flush at 200", "150 publish final F", "200 flush nothing"}},
      {"a stop discards the parked partial",
       {{0, op::partial, "A"}, {50, op::partial, "B"}, {100, op::stop}, {200, op::flush}},
       {"0 publish A", "50 park B, flush at 200", "200 flush nothing"}},
      {"a stop keeps the window",
       {{0, op::partial, "A"},
        {50, op::partial, "B"},
        {100, op::stop},
        {150, op::partial, "C"},
        {200, op::flush},
        {200, op::flush}},
       {"0 publish A", "50 park B, flush at 200", "150 park C, flush at 200", "200 flush C",
        "200 flush nothing"}},
      {"a partial parked after a final goes out with the first flush task",
       {{0, op::partial, "A"},
        {50, op::partial, "B"},
        {100, op::final, "F"},
        {150, op::partial, "C"},
        {200, op::flush},
        {300, op::flush}},
       {"0 publish A", "50 park B, flush at 200", "100 publish final F", "150 park C, flush at 300",
        "200 flush C", "300 flush nothing"}},
      {"transcript and translation partials share the slot",
       {{0, op::partial, "A"},
        {50, op::partial, "B"},
        {100, op::partial_translation, "T"},
        {150, op::partial, "C"},
        {180, op::partial_translation, "U"},
        {200, op::flush}},
       {"0 publish A", "50 park B, flush at 200", "100 park T", "150 park C", "180 park U",
        "200 flush U"}},
      {"a partial published after a late flush drops the older parked one",
       {{0, op::partial, "A"}, {50, op::partial, "B"}, {210, op::partial, "C"}, {215, op::flush}},
       {"0 publish A", "50 park B, flush at 200", "210 publish C", "215 flush nothing"}},
  };
  for (const auto& t : timelines) {
    EXPECT_EQ(play(t), t.outputs) << t.name;
  }
}

// The window would end 100 ms beyond the largest time point the clock can hold. A partial 50 ms
// after the final has to go out rather than wait for an end that cannot be represented.
TEST(ResultThrottleTest, WindowPastTheClocksRangeDoesNotHoldBack) {
  ResultThrottle throttle;
  const steady_time late = steady_time::max() - milliseconds(100);
  throttle.on_final(late);
  SttResultPayload partial;
  partial.words = {{"x", false}};
  EXPECT_EQ(throttle.on_partial(partial, late + milliseconds(50)).action,
            ResultThrottle::partial_action::publish_now);
  EXPECT_FALSE(throttle.has_pending());
}

TEST(ResultThrottleTest, ParksACopyAndFlushesItWhole) {
  ResultThrottle throttle;
  SttResultPayload partial;
  partial.data_type = "translate";
  partial.seqnum = 7;
  partial.trans = {{false, "es", {"Ho", "la"}}};
  throttle.on_final(k_base);
  // The due time counts from the final at 0 and not from the partial's own arrival: 0 + 200, not
  // 10 + 200.
  EXPECT_EQ(throttle.on_partial(partial, k_base + milliseconds(10)),
            (ResultThrottle::partial_decision{ResultThrottle::partial_action::park_and_spawn_flush,
                                              k_base + milliseconds(200)}));
  // Compares the whole payload, so the sequence number and both text pieces have to survive
  // parking.
  EXPECT_EQ(throttle.flush(k_base + milliseconds(200)), partial);
  // A flush that hands something out counts as a publication and restarts the window at its own
  // time.
  EXPECT_EQ(throttle.last_emit(), k_base + milliseconds(200));
  // Nothing taken: the window stays where it was.
  EXPECT_EQ(throttle.flush(k_base + milliseconds(300)), std::nullopt);
  EXPECT_EQ(throttle.last_emit(), k_base + milliseconds(200));
}

TEST(IsFinalItemTest, EndOfSegmentOrAnyFinalWordOrTranslation) {
  struct final_case {
    const char* name{};
    SttResultPayload item;
    bool final{};
  };
  // Sets just the three members that decide finality; the data type stays at its default, so the
  // cases do not depend on it.
  auto with = [](bool end, std::vector<TranscriptWord> words,
                 std::vector<TranscriptTranslation> trans) {
    SttResultPayload p;
    p.end_of_segment = end;
    p.words = std::move(words);
    p.trans = std::move(trans);
    return p;
  };
  // The final word or translation stands second in its list, so looking at the first entry alone
  // would fail these cases.
  const final_case cases[] = {
      {"empty", with(false, {}, {}), false},
      {"end of segment alone", with(true, {}, {}), true},
      {"partial words", with(false, {{"a", false}, {"b", false}}, {}), false},
      {"one final word", with(false, {{"a", false}, {"b", true}}, {}), true},
      {"partial translations", with(false, {}, {{false, "es", {"x"}}, {false, "de", {}}}), false},
      {"one final translation", with(false, {}, {{false, "es", {"x"}}, {true, "de", {}}}), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_final_item(c.item), c.final) << c.name;
  }
}

}  // namespace
}  // namespace quillora::stt
