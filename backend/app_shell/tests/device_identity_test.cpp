/*
 * Checks the two texts by which a desktop names itself: a display name tidied from the
 * environment, and an identifier kept in the credential store. The name cases feed raw text to the
 * normaliser, then go through faked variables. The identifier cases load through an opener over an
 * in-memory store that counts calls and can be told to fail, so they see what was read and written
 * besides the returned text. Stored texts and failures must be arranged before the load they are
 * meant for.
 */
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "backend/app_shell/device_identity.hpp"
#include "backend/app_shell/tests/fake_environment.hpp"
#include "backend/credentials/memory_store.hpp"

namespace quillora::app_shell {
namespace {

using credentials::credential_error;
using credentials::memory_store;
using credentials::secret_string;
using testing_support::fake_environment;

// ---- device name
// ---------------------------------------------------------------------------------

struct name_case {
  std::string name;
  std::optional<std::string> raw;
  std::string expected;

  // GoogleTest finds this by argument-dependent lookup and names the case in its messages; without
  // it the struct would print as raw bytes.
  friend void PrintTo(const name_case& c, std::ostream* os) { *os << c.name; }
};

class DeviceName : public testing::TestWithParam<name_case> {};

TEST_P(DeviceName, IsNormalised) {
  const auto& c = GetParam();
  const auto name =
      c.raw ? normalize_device_name(std::string_view(*c.raw)) : normalize_device_name(std::nullopt);
  EXPECT_EQ(name, c.expected);
  EXPECT_LE(name.size(), k_max_device_name_bytes);
}

// Leaves one byte of the 120: room for a space, not for the two bytes of "é".
const std::string k_letters_119(119, 'a');

// Some literals are split because a hex escape takes in every hex digit after it: \x7f followed
// directly by 2 would be one escape. The zero byte needs the explicit length 4, or the string
// would end before it. In the last row 219 raw bytes shrink to 60 + 1 + 59 = 120, and nothing is
// cut.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceName,
    testing::Values(
        name_case{"plain", "Office-PC", "Office-PC"},
        name_case{"absent", std::nullopt, "Quillora Desktop"},
        name_case{"empty", "", "Quillora Desktop"},
        name_case{"white_space_only", " \t\n ", "Quillora Desktop"},
        name_case{"controls_only", std::string("\0\x01\x1f\x7f", 4), "Quillora Desktop"},
        name_case{"tab_and_two_spaces_between_words", "Office\t  PC", "Office PC"},
        name_case{"leading_and_trailing_white_space", "  Office PC \r\n", "Office PC"},
        name_case{"controls_separate_words",
                  "Office\x01PC\x7f"
                  "2",
                  "Office PC 2"},
        name_case{"c1_controls_separate_words",
                  "Office\xC2\x85PC\xC2\x9F"
                  "2",
                  "Office PC 2"},
        name_case{"unicode_white_space", "Büro\xC2\xA0\xE2\x80\x83PC\xE3\x80\x80X", "Büro PC X"},
        name_case{"non_ascii_kept", "Tōkyō 東京 \xF0\x9F\x96\xA5", "Tōkyō 東京 \xF0\x9F\x96\xA5"},
        name_case{"not_utf8_becomes_replacement",
                  "PC\xff"
                  "1",
                  "PC\xEF\xBF\xBD"
                  "1"},
        name_case{"130_ascii_letters_cut_to_120", std::string(130, 'x'), std::string(120, 'x')},
        name_case{"exactly_120_bytes_kept", std::string(120, 'x'), std::string(120, 'x')},
        // "é" would occupy bytes 120 and 121: it goes whole.
        name_case{"cut_inside_two_byte_character", k_letters_119 + "é", k_letters_119},
        // "€" would occupy bytes 119 to 121.
        name_case{"cut_inside_three_byte_character", std::string(118, 'a') + "€b",
                  std::string(118, 'a')},
        name_case{"cut_inside_four_byte_character", std::string(117, 'a') + "\xF0\x9F\x98\x80",
                  std::string(117, 'a')},
        // Byte 121 follows a space: the space stays at the end.
        name_case{"cut_just_after_a_space_keeps_it", k_letters_119 + " tail", k_letters_119 + " "},
        // Collapsing happens before the cut, so long runs of white space cost one byte.
        name_case{"collapse_before_cut",
                  std::string(60, 'a') + std::string(100, ' ') + std::string(59, 'b'),
                  std::string(60, 'a') + " " + std::string(59, 'b')}));

TEST(DeviceName, ASecondPassOnlyRemovesTheTrailingSpaceOfTheCut) {
  const auto once = normalize_device_name(k_letters_119 + " tail");
  // The first pass gives 119 letters and the space, 120 bytes; the second trims that space as
  // trailing white space, leaving 119. So a name that was cut may change when normalised again.
  EXPECT_EQ(normalize_device_name(once), k_letters_119);
  const auto plain = normalize_device_name("Office PC");
  EXPECT_EQ(normalize_device_name(plain), plain);
}

struct env_name_case {
  std::string name;
  fake_environment env;
  std::string expected;
};

TEST(DeviceName, ComesFromComputernameElseHostname) {
  // COMPUTERNAME wins by being set, not by being useful: when empty, it yields the fallback and
  // HOSTNAME is not used. A value that is not UTF-8 counts as unset here, while
  // normalize_device_name itself would replace the bad byte.
  const env_name_case cases[] = {
      {"computername_wins", {{"COMPUTERNAME", "WIN-BOX"}, {"HOSTNAME", "linux-box"}}, "WIN-BOX"},
      {"empty_computername_still_wins",
       {{"COMPUTERNAME", ""}, {"HOSTNAME", "linux-box"}},
       "Quillora Desktop"},
      {"hostname_when_no_computername", {{"HOSTNAME", "  linux  box "}}, "linux box"},
      {"non_utf8_computername_is_unset",
       {{"COMPUTERNAME", "WIN\xc3"}, {"HOSTNAME", "linux-box"}},
       "linux-box"},
      {"neither_valid", {{"COMPUTERNAME", "\xff"}, {"HOSTNAME", "\xfe"}}, "Quillora Desktop"},
      {"neither_set", {}, "Quillora Desktop"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(device_name_from_env(c.env.getter()), c.expected) << c.name;
  }
}

// ---- installation identifier
// ---------------------------------------------------------------------

void expect_new_style_id(const std::string& id) {
  // ASSERT guards the indexing below, but it leaves just this helper; the calling test goes on.
  ASSERT_EQ(id.size(), 36u) << id;
  EXPECT_TRUE(is_uuid_text(id));
  for (char c : id) {
    EXPECT_FALSE(c >= 'A' && c <= 'F') << id;
  }
  // Groups of 8 and 4 digits, each with its hyphen, take indexes 0 to 13, so 14 opens the third
  // group and 19 the fourth.
  EXPECT_EQ(id[14], '4') << id;                                          // version 4
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;  // RFC 4122 variant
}

class InstallationId : public testing::Test {
 protected:
  credentials::entry_opener opener() {
    return [this](std::string_view service, std::string_view account) {
      return credentials::open_entry(m_store, service, account);
    };
  }

  std::optional<std::string> stored() const {
    auto e = credentials::open_entry(m_store, k_installation_id_service, k_installation_id_account);
    auto read = credentials::read_secret(e.value());
    // A failed read and a missing entry look the same here. This read goes through the store too,
    // so a failure still set for reads would hit it.
    if (!read) {
      return std::nullopt;
    }
    return std::string(read->expose());
  }

  void store(std::string text) {
    m_store->put_raw(k_installation_id_service, k_installation_id_account, std::move(text));
  }

  std::shared_ptr<memory_store> m_store = std::make_shared<memory_store>();
};

// The text comes back with its braces, prefix and letter case, so a caller cannot count on 36
// characters: these forms run from 32 to 45.
TEST_F(InstallationId, AStoredUuidInAnyStandardFormIsUsedExactlyAsStored) {
  const std::string forms[] = {
      "123e4567e89b42d3a456426614174000",
      "123E4567E89B42D3A456426614174000",
      "123e4567-e89b-42d3-a456-426614174000",
      "123E4567-E89B-42D3-A456-426614174000",
      "123e4567-E89B-42d3-A456-426614174000",
      "{123e4567-e89b-42d3-a456-426614174000}",
      "{123E4567-E89B-42D3-A456-426614174000}",
      "urn:uuid:123e4567-e89b-42d3-a456-426614174000",
      "urn:uuid:123E4567-E89B-42D3-A456-426614174000",
      // Any UUID, not only version 4.
      "00000000-0000-0000-0000-000000000000",
      "6ba7b810-9dad-11d1-80b4-00c04fd430c8",
  };
  for (const auto& form : forms) {
    store(form);
    // Counted after store(), so the planting itself does not matter. Without the count, a rewrite
    // of the same text would go unseen, as the entry would look unchanged.
    const auto writes = m_store->calls(memory_store::operation::write);
    EXPECT_EQ(load_or_create_installation_id(opener()), form);
    EXPECT_EQ(m_store->calls(memory_store::operation::write), writes) << "rewrote " << form;
    EXPECT_EQ(stored(), form);
  }
}

TEST_F(InstallationId, AStoredTextThatIsNotAUuidIsReplacedAndTheNewOneStored) {
  // White space is not trimmed, and braces must come as a pair. The text with misplaced hyphens is
  // 36 characters long, so length alone does not decide; the urn form needs its hyphens though the
  // bare form does not.
  const std::string texts[] = {
      "not-a-uuid",
      "",
      " 123e4567-e89b-42d3-a456-426614174000",
      "123e4567-e89b-42d3-a456-426614174000 ",
      "123e4567-e89b-42d3-a456-42661417400g",
      "123e4567e89b-42d3-a456-4266141740000",
      "{123e4567-e89b-42d3-a456-426614174000",
      "(123e4567-e89b-42d3-a456-426614174000)",
      "urn:uuid:123e4567e89b42d3a456426614174000",
      "123e4567e89b42d3a45642661417400",
      std::string("\xff\xfe", 2),  // not even UTF-8
  };
  for (const auto& text : texts) {
    store(text);
    const auto id = load_or_create_installation_id(opener());
    expect_new_style_id(id);
    EXPECT_NE(id, text);
    EXPECT_EQ(stored(), id) << "for stored text \"" << text << '"';
  }
}

TEST_F(InstallationId, AMissingEntryGetsANewIdentifierThatLaterRunsKeep) {
  const auto first = load_or_create_installation_id(opener());
  expect_new_style_id(first);
  EXPECT_EQ(stored(), first);
  EXPECT_EQ(load_or_create_installation_id(opener()), first);
  EXPECT_EQ(load_or_create_installation_id(opener()), first);
}

TEST_F(InstallationId, AReadFailureMakesANewIdentifierAndStoresIt) {
  store("123e4567-e89b-42d3-a456-426614174000");
  // The 1 limits the failure to one read, which the load uses up; stored() can then read back the
  // result. The good identifier planted above is lost: a failed read is handled like a missing
  // entry.
  m_store->fail(memory_store::operation::read, credential_error::platform_failure("bus"), 1);
  const auto id = load_or_create_installation_id(opener());
  expect_new_style_id(id);
  EXPECT_EQ(stored(), id);
}

TEST_F(InstallationId, AWriteFailureStillReturnsTheNewIdentifier) {
  // Without a count the failure lasts for both loads. Each makes its own identifier, so an
  // unwritable store means a new one at each load.
  m_store->fail(memory_store::operation::write, credential_error::no_storage_access("locked"));
  const auto first = load_or_create_installation_id(opener());
  const auto second = load_or_create_installation_id(opener());
  expect_new_style_id(first);
  expect_new_style_id(second);
  EXPECT_NE(first, second);
  EXPECT_EQ(m_store->size(), 0u);
}

TEST_F(InstallationId, AStoreThatCannotBeOpenedGivesANewUnstoredIdentifierEachTime) {
  const credentials::entry_opener broken =
      [](std::string_view, std::string_view) -> credentials::credential_result<credentials::entry> {
    return credential_error::no_default_store();
  };
  std::set<std::string> seen;
  for (int i = 0; i < 5; ++i) {
    const auto id = load_or_create_installation_id(broken);
    expect_new_style_id(id);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 5u);

  // The same through a store whose entries cannot be opened: nothing is read or written.
  m_store->fail(memory_store::operation::open, credential_error::invalid("service", "refused"));
  expect_new_style_id(load_or_create_installation_id(opener()));
  EXPECT_EQ(m_store->calls(memory_store::operation::read), 0u);
  EXPECT_EQ(m_store->calls(memory_store::operation::write), 0u);
}

TEST(NewInstallationId, IsAFreshLowerCaseVersion4UuidEachTime) {
  std::set<std::string> seen;
  // A version 4 UUID has 122 random bits, so a repeat among a hundred points to a broken source,
  // not to chance.
  for (int i = 0; i < 100; ++i) {
    const auto id = new_installation_id();
    expect_new_style_id(id);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace quillora::app_shell
