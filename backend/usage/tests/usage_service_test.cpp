// How usage failures reach the pages, and the contract of the bootstrap proof as the fake keeps
// it (the real usage manager is held to the same cases when it lands).

#include "backend/usage/usage_service.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/fake_usage.hpp"

namespace quillora::usage {
namespace {

TEST(AppErrorFromUsageTest, PassesCodeAndMessageAndMarksOnlyNetworkErrorsRecoverable) {
  struct row {
    usage_error in;
    bool recoverable;
  };
  const std::vector<row> rows = {
      {lease_not_prepared(), false},
      {proof_unavailable(), false},
      {{"network_error", "The usage service could not be reached", std::nullopt}, true},
      {{"Network_Error", "Not the same code", std::nullopt}, false},
  };
  for (const auto& r : rows) {
    const error::AppError e = app_error_from_usage(r.in);
    EXPECT_EQ(e, error::AppError::create(r.in.code, "usage", r.in.message, r.recoverable,
                                         "Sign in and start a new session"))
        << r.in.code;
  }
}

TEST(BootstrapProofTest, TakenOncePerPreparedLease) {
  testing::fake_usage usage;
  auto none = usage.take_bootstrap_proof();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), lease_not_prepared());

  usage.prepare("lease-1", "proof-1");
  auto first = usage.take_bootstrap_proof();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->lease_id, "lease-1");
  EXPECT_EQ(first->proof.expose(), "proof-1");
  auto again = usage.take_bootstrap_proof();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), proof_unavailable());

  // A new lease brings a new proof.
  usage.prepare("lease-2", "proof-2");
  auto second = usage.take_bootstrap_proof();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->lease_id, "lease-2");
  EXPECT_EQ(usage.take_count(), 4u);
}

TEST(BootstrapProofTest, AProofDoesNotPrint) {
  bootstrap_proof p{"lease-1", credentials::secret_string("proof-very-secret")};
  EXPECT_EQ(::testing::PrintToString(p.proof), "[REDACTED]");
}

}  // namespace
}  // namespace quillora::usage
