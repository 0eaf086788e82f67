#include "backend/error/error_row.hpp"

#include <array>
#include <span>

#include <gtest/gtest.h>

namespace quillora::error {
namespace {

constexpr error_row k_fixed{.code = "stt_not_ready",
                            .source = "stt",
                            .message = "STT connection did not become ready",
                            .recoverable = true};
constexpr error_row k_runtime{.code = "stt_read_failed",
                              .source = "stt",
                              .recoverable = true,
                              .action = "Reconnect the STT session"};

TEST(ErrorRowTest, BuildsTheErrorOfItsRow) {
  EXPECT_EQ(make_error(k_fixed),
            AppError::create("stt_not_ready", "stt", "STT connection did not become ready", true));
  EXPECT_FALSE(make_error(k_fixed).suggested_action.has_value());
  EXPECT_EQ(make_error(k_runtime, "socket closed"),
            AppError::create("stt_read_failed", "stt", "socket closed", true,
                             "Reconnect the STT session"));
}

TEST(ErrorRowTest, TableCheckNamesEachProblem) {
  constexpr std::array<error_row, 2> first{k_fixed, k_runtime};
  constexpr std::array<error_row, 4> second{{
      k_fixed,                                              // written twice
      {"invalid_configuration", "speech", "x", false, ""},  // unknown source
      {"Bad-Code", "stt", "y", false, ""},                  // not snake_case
      {"invalid_configuration", "auth", "Device authentication is unavailable", false, ""},
  }};
  const std::array<std::span<const error_row>, 2> tables{first, second};
  const auto problems = check_error_tables(tables);
  ASSERT_EQ(problems.size(), 3u);
  EXPECT_EQ(problems[0],
            "stt_not_ready: two rows with the message \"STT connection did not become ready\"");
  EXPECT_EQ(problems[1], "invalid_configuration: unknown source \"speech\"");
  EXPECT_EQ(problems[2], "Bad-Code: not snake_case");
}

TEST(ErrorRowTest, SnakeCaseRule) {
  for (const char* bad : {"", "_x", "x_", "a__b", "Ab", "a-b", "1a", "a b"}) {
    const std::array<error_row, 1> table{{{bad, "stt", "m", false, ""}}};
    const std::array<std::span<const error_row>, 1> tables{table};
    EXPECT_EQ(check_error_tables(tables).size(), 1u) << '"' << bad << '"';
  }
  for (const char* good : {"a", "soniox_401", "stt_close_timeout"}) {
    const std::array<error_row, 1> table{{{good, "stt", "m", false, ""}}};
    const std::array<std::span<const error_row>, 1> tables{table};
    EXPECT_TRUE(check_error_tables(tables).empty()) << good;
  }
}

}  // namespace
}  // namespace quillora::error
