// Desktop pairing in the program itself, with RTT_SERVER_URL at the fake desktop API that the
// test runs on 127.0.0.1 (plain http) and the private desktop's keyring: the installation key is
// made and stored while the program starts, the next start keeps it, and nothing reaches the
// desktop API before a command asks for it (no page does). The keyring is read outside the
// program, with secret-tool; the key is listed as a secret, and the program's stderr is searched
// for it.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/auth/secret_store.hpp"
#include "shell/platform/linux/tests/process_usage.hpp"
#include "shell/platform/linux/tests/program_desktop.hpp"
#include "shell/platform/linux/tests/program_fixture.hpp"
#include "shell/platform/linux/tests/shell_fixture.hpp"
#include "testing/fake_desktop_api.hpp"
#include "testing/secret_list.hpp"

namespace quillora::shell::gtk::testing_support {
namespace {

// Left to settle after the program is ready (the pages' first drawing), then measured.
constexpr auto k_pairing_rest_settle = 2s;
constexpr auto k_pairing_rest_window = 3s;

std::string pairing_entry_command(std::string_view verb, std::string_view account) {
  return "secret-tool " + std::string(verb) + " service " + std::string(auth::k_secret_service) +
         " account " + std::string(account);
}

// The installation key's entry as the keyring holds it, read outside the program.
std::optional<std::string> stored_installation_key() {
  auto text = command_output(pairing_entry_command("lookup", auth::k_installation_key_account));
  if (!text || text->empty())
    return std::nullopt;
  return text;
}

std::string request_list(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items)
    out += (out.empty() ? "" : ", ") + item;
  return out.empty() ? "nothing" : out;
}

class ProgramPairingTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    // Each case starts without a key or a session, whatever an earlier one left.
    (void)run_quietly(pairing_entry_command("clear", auth::k_installation_key_account));
    (void)run_quietly(pairing_entry_command("clear", auth::k_refresh_token_account));
    ASSERT_FALSE(stored_installation_key()) << "the installation key's entry could not be cleared";
    m_program_env = {"RTT_SERVER_URL=" + m_api.origin()};
  }

  void TearDown() override {
    expect_no_key_in_stderr();
    ProgramTest::TearDown();
  }

  // Called before every restart, which starts a new stderr.
  void expect_no_key_in_stderr() {
    if (!m_program || m_key.empty())
      return;
    EXPECT_EQ(program_stderr().find(m_key), std::string::npos)
        << "the installation key appears in the program's stderr";
  }

  quillora::testing::fake_desktop_api m_api;
  std::string m_key;
};

TEST_F(ProgramPairingTest, StoresItsKeyAtStartUpKeepsItAndSendsNothingBeforeACommand) {
  start_and_wait_until_ready();
  // The key was stored while the state was built, before the pages came up.
  const auto key = stored_installation_key();
  ASSERT_TRUE(key) << "the keyring holds no installation key\n" << program_stderr();
  m_key = *key;
  quillora::testing::note_secret(m_key);
  EXPECT_EQ(m_key.size(), 43u);
  EXPECT_EQ(
      m_key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos)
      << "the stored key is not base64url";

  // At rest: what it costs, printed, and still nothing sent.
  std::this_thread::sleep_for(k_pairing_rest_settle);
  const auto pid = m_program->pid();
  const auto before = read_cpu(pid);
  std::this_thread::sleep_for(k_pairing_rest_window);
  const auto after = read_cpu(pid);
  const auto use = cpu_between(before, after);
  std::printf(
      "[figure] at rest with desktop pairing configured: CPU of the program and all its "
      "descendants over %.1f s from %.1f s after it was ready: %.0f ms, %.2f %% of one core (the "
      "scheduler's run time: %.2f %%)\n",
      use.wall_seconds, std::chrono::duration<double>(k_pairing_rest_settle).count(),
      1000 * use.cpu_seconds, use.cpu_percent(), use.run_percent());
  EXPECT_EQ(m_api.request_count(), 0u) << request_list(m_api.request_lines());

  // The next start finds the key and keeps it.
  expect_no_key_in_stderr();
  m_program.reset();
  start_and_wait_until_ready();
  EXPECT_EQ(stored_installation_key(), key) << "the next start replaced the installation key";
  std::this_thread::sleep_for(k_pairing_rest_settle);
  EXPECT_EQ(m_api.request_count(), 0u) << request_list(m_api.request_lines());
  EXPECT_TRUE(command_output(pairing_entry_command("lookup", auth::k_refresh_token_account))
                  .value_or("")
                  .empty())
      << "a refresh token was stored without a pairing";
}

}  // namespace
}  // namespace quillora::shell::gtk::testing_support
