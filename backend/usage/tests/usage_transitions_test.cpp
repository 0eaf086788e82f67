// The usage manager's transitions in virtual time, as one table: where a row starts (phase and
// lease), what happens (prepare, activate, a heartbeat cycle, stop) and what the service answers;
// then the phase, the snapshots published and the requests sent, in order.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/usage/tests/usage_manager_fixture.hpp"

namespace quillora::usage::testing_support {
namespace {

// Where a row starts.
enum class from { nothing, prepared, active, recovering, exhausted_by_heartbeat, stopped_lease };
// What happens.
enum class event { prepare, activate, heartbeat, stop };

// One row of the table. The rows fill it by position, so a new or moved field shifts every row;
// the error comes last because its default lets successful rows leave it out.
struct transition {
  const char* why;
  from start;
  std::function<void(scripted_usage_api&)> script;
  event happens;
  UsagePhase phase;
  // Compared in order and in number. In these rows a successful event whose requests end in a
  // summary shows its phase twice: once for the event itself, once for the summary's remaining
  // seconds.
  phases_t published;
  // Only what the event itself sent; the requests that led to the start state are not counted.
  calls_t requests;
  // The event's error code; empty for success (the heartbeat never fails outward).
  std::string error = {};
};

class UsageTransitionsTest : public UsageManagerFixture {
 protected:
  // Brings a new manager to the row's start and uses up the snapshots and requests made on the
  // way, so that the row's lists begin empty. A failed ASSERT in here leaves only this method, so
  // the caller has to look for it.
  void reach(from start) {
    switch (start) {
      case from::nothing:
        return;
      case from::prepared:
        prepared();
        m_api->clear_calls();
        return;
      case from::active:
        active();
        return;
      case from::recovering:
        active();
        // Scripted only after active(), so that the failure meets the first heartbeat. It serves
        // that one request: a later heartbeat from this start succeeds unless the row scripts
        // another answer.
        m_api->script("heartbeat", k_network);
        heartbeat(1, true);
        ASSERT_EQ(phases_of(take_snapshots(1)), phases_t{k_recovering});
        m_api->clear_calls();
        return;
      case from::exhausted_by_heartbeat:
        active();
        m_api->script("heartbeat", answer_with("exhausted", true, false));
        // False because this answer ends the heartbeat cycle; the recovering case above passes
        // true, since there the next heartbeat is still due.
        heartbeat(1, false);
        ASSERT_EQ(phases_of(take_snapshots(1)), phases_t{k_exhausted});
        m_api->clear_calls();
        return;
      case from::stopped_lease:
        active();
        ASSERT_TRUE(run(m_manager->stop()));
        // stop() returns before its request is done. Without this wait the summary's snapshot, the
        // second of the two taken below, and the requests could arrive after the clean-up and be
        // counted for the row.
        run(m_manager->stops_settled());
        (void)take_snapshots(2);
        m_api->clear_calls();
        return;
    }
  }

  // The event's error code, empty on success.
  std::string happen(event e, bool continues) {
    switch (e) {
      case event::prepare: {
        auto r = run(m_manager->prepare());
        return r ? "" : r.error().code;
      }
      case event::activate: {
        auto r = run(m_manager->activate());
        return r ? "" : r.error().code;
      }
      case event::heartbeat:
        heartbeat(1, continues);
        return "";
      case event::stop: {
        auto r = run(m_manager->stop());
        // The row also expects the stop request and its summary, which may come after stop() has
        // returned its result.
        run(m_manager->stops_settled());
        return r ? "" : r.error().code;
      }
    }
    // Reached only with a value outside the enum. No row expects this text, so it fails the row
    // instead of passing for a success.
    return "?";
  }
};

TEST_F(UsageTransitionsTest, Table) {
  const auto none = [](scripted_usage_api&) {
  };
  const std::vector<transition> rows = {
      // prepare
      {"a prepare from nothing",
       from::nothing,
       none,
       event::prepare,
       k_prepared,
       {k_prepared, k_prepared},
       {"prepare", "summary"}},
      {"a prepare over an active lease stops it first, publishing no stop",
       from::active,
       none,
       event::prepare,
       k_prepared,
       {k_prepared, k_prepared},
       {"stop", "prepare", "summary"}},
      {"a prepare after the heartbeat exhausted the lease sends its owed stop",
       from::exhausted_by_heartbeat,
       none,
       event::prepare,
       k_prepared,
       {k_prepared, k_prepared},
       {"stop", "prepare", "summary"}},
      {"a prepare after a stop owes nothing",
       from::stopped_lease,
       none,
       event::prepare,
       k_prepared,
       {k_prepared, k_prepared},
       {"prepare", "summary"}},
      {"a failed prepare publishes nothing",
       from::nothing,
       [](scripted_usage_api& api) { api.script_prepare(k_network); },
       event::prepare,
       k_stopped,
       {},
       {"prepare"},
       "network_error"},
      {"a proof whose audience differs in case only",
       from::nothing,
       [](scripted_usage_api& api) {
         PrepareResponse answer;
         // The lease itself is in order, so that the refusal can only come from the proof.
         answer.lease = wire_lease("lease-9", "prepared", 1);
         answer.proof = ProofWire{"Soniox-Bootstrap", credentials::secret_string("bp-sEcReT-9")};
         api.script_prepare(answer);
       },
       event::prepare,
       k_stopped,
       {},
       {"prepare"},
       "invalid_response"},
      // activate
      {"an activation",
       from::prepared,
       none,
       event::activate,
       k_active,
       {k_active, k_active},
       {"activate", "summary"}},
      {"an activation answered stop with status active",
       from::prepared,
       [](scripted_usage_api& api) { api.script("activate", answer_with("active", true, true)); },
       event::activate,
       k_exhausted,
       {k_exhausted},
       {"activate"},
       "usage_exhausted"},
      {"an activation answered with the error usage_exhausted",
       from::prepared,
       [](scripted_usage_api& api) {
         // The status is active and the stop flag is false, so the error code alone has to exhaust
         // the lease.
         api.script("activate", answer_with("active", false, true, "usage_exhausted"));
       },
       event::activate,
       k_exhausted,
       {k_exhausted},
       {"activate"},
       "usage_exhausted"},
      {"an activation answered revoked",
       from::prepared,
       [](scripted_usage_api& api) { api.script("activate", answer_with("revoked", false, true)); },
       event::activate,
       k_stopped,
       {k_stopped},
       {"activate"},
       "lease_revoked"},
      {"an activation answered without proofs",
       from::prepared,
       [](scripted_usage_api& api) { api.script("activate", answer_with("active", false, false)); },
       event::activate,
       k_prepared,
       {},
       {"activate"},
       "invalid_response"},
      {"an activation that fails",
       from::prepared,
       [](scripted_usage_api& api) { api.script("activate", k_network); },
       event::activate,
       k_prepared,
       {},
       {"activate"},
       "network_error"},
      {"an activation without a prepared lease",
       from::nothing,
       none,
       event::activate,
       k_stopped,
       {},
       {},
       "lease_not_prepared"},
      {"a second activation",
       from::active,
       none,
       event::activate,
       k_active,
       {},
       {},
       "lease_not_prepared"},
      // heartbeat
      {"a heartbeat",
       from::active,
       none,
       event::heartbeat,
       k_active,
       {k_active, k_active},
       {"heartbeat", "summary"}},
      {"a heartbeat while recovering",
       from::recovering,
       none,
       event::heartbeat,
       k_active,
       {k_active, k_active},
       {"heartbeat", "summary"}},
      {"a heartbeat that fails",
       from::active,
       [](scripted_usage_api& api) { api.script("heartbeat", k_network); },
       event::heartbeat,
       k_recovering,
       {k_recovering},
       {"heartbeat"}},
      {"a heartbeat that fails again",
       from::recovering,
       [](scripted_usage_api& api) { api.script("heartbeat", k_network); },
       event::heartbeat,
       k_recovering,
       {k_recovering},
       {"heartbeat"}},
      {"a heartbeat whose answer is invalid",
       from::active,
       [](scripted_usage_api& api) { api.script("heartbeat", invalid_usage_response()); },
       event::heartbeat,
       k_recovering,
       {k_recovering},
       {"heartbeat"}},
      {"a heartbeat answered without proofs",
       from::active,
       [](scripted_usage_api& api) {
         // Nothing here ends the lease, but an active answer needs its proofs, so it counts as a
         // failed heartbeat. The same answer to an activation leaves the lease prepared and
         // reports invalid_response.
         api.script("heartbeat", answer_with("active", false, false));
       },
       event::heartbeat,
       k_recovering,
       {k_recovering},
       {"heartbeat"}},
      {"a heartbeat answered exhausted",
       from::active,
       [](scripted_usage_api& api) {
         // The counterpart of the activation answered with the stop flag: here the flag is false
         // and the status alone ends the lease.
         api.script("heartbeat", answer_with("exhausted", false, true));
       },
       event::heartbeat,
       k_exhausted,
       {k_exhausted},
       {"heartbeat"}},
      {"a heartbeat answered revoked",
       from::recovering,
       [](scripted_usage_api& api) {
         // The error code outweighs the active status. Starting from recovering also shows that
         // such an answer ends the lease at once, without waiting for the time limit on lost
         // contact.
         api.script("heartbeat", answer_with("active", false, true, "lease_revoked"));
       },
       event::heartbeat,
       k_stopped,
       {k_stopped},
       {"heartbeat"}},
      {"a heartbeat rejected with 401",
       from::active,
       [](scripted_usage_api& api) {
         // Unlike a network error, this is a definite refusal, so the lease stops instead of
         // recovering.
         api.script("heartbeat", EdgeError::with_status(401, "invalid_token", "No"));
       },
       event::heartbeat,
       k_stopped,
       {k_stopped},
       {"heartbeat"}},
      {"a heartbeat rejected lease_exhausted, whatever its status",
       from::active,
       [](scripted_usage_api& api) {
         // The code chooses the phase, not the status: lease_closed below carries 409 too, yet
         // ends as stopped.
         api.script("heartbeat", EdgeError::with_status(409, "lease_exhausted", "Gone"));
       },
       event::heartbeat,
       k_exhausted,
       {k_exhausted},
       {"heartbeat"}},
      {"a heartbeat rejected usage_exhausted with 401",
       from::active,
       [](scripted_usage_api& api) {
         // The code has to be looked at before the status. Judged by its 401 first, this would end
         // as stopped, like the invalid_token row above.
         api.script("heartbeat", EdgeError::with_status(401, "usage_exhausted", "Gone"));
       },
       event::heartbeat,
       k_exhausted,
       {k_exhausted},
       {"heartbeat"}},
      {"a heartbeat rejected lease_closed",
       from::active,
       [](scripted_usage_api& api) {
         api.script("heartbeat", EdgeError::with_status(409, "lease_closed", "Closed"));
       },
       event::heartbeat,
       k_stopped,
       {k_stopped},
       {"heartbeat"}},
      // stop
      {"a stop of an active lease",
       from::active,
       none,
       event::stop,
       k_stopped,
       {k_stopped, k_stopped},
       {"stop", "summary"}},
      {"a stop of a prepared lease",
       from::prepared,
       none,
       event::stop,
       k_stopped,
       {k_stopped, k_stopped},
       {"stop", "summary"}},
      {"a stop before any lease", from::nothing, none, event::stop, k_stopped, {k_stopped}, {}},
      {"a second stop", from::stopped_lease, none, event::stop, k_stopped, {k_stopped}, {}},
      {"a stop after the heartbeat exhausted the lease",
       from::exhausted_by_heartbeat,
       none,
       event::stop,
       k_stopped,
       {k_stopped, k_stopped},
       {"stop", "summary"}},
      {"a stop whose request fails still stops, once",
       from::active,
       [](scripted_usage_api& api) { api.script("stop", k_network); },
       event::stop,
       k_stopped,
       {k_stopped},
       {"stop"}},
  };
  // For the first row: reach does nothing, the prepare returns no error, the phase is prepared,
  // two prepared snapshots are taken, the requests are prepare then summary, and no heartbeat
  // sleeps.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    // Each row on a manager of its own.
    settle();
    renew();
    reach(row.start);
    // Going on would run the event from the wrong start and report misleading differences, so the
    // whole table ends here.
    if (::testing::Test::HasFatalFailure())
      return;
    // Has to follow reach(), whose own requests would otherwise use up the scripted answers, such
    // as the heartbeat that leads to recovering.
    row.script(*m_api);
    // Taken from the expected phase, not the event: a row ending in active expects one sleeper,
    // one ending in prepared, exhausted or stopped expects none.
    const bool continues = row.phase == k_active || row.phase == k_recovering;
    EXPECT_EQ(happen(row.happens, continues), row.error);
    EXPECT_EQ(m_manager->snapshot().phase, row.phase);
    EXPECT_EQ(phases_of(take_snapshots(row.published.size())), row.published);
    EXPECT_EQ(m_api->operations(), row.requests);
    // A heartbeat runs exactly while the lease is active or recovering.
    EXPECT_EQ(m_clock->sleeper_count(), continues ? 1u : 0u);
  }
}

}  // namespace
}  // namespace quillora::usage::testing_support
