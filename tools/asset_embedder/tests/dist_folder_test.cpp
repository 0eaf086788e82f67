/*
 * Checks the folder reader against real files and the script hash against known digests. The
 * fixture gives each test an empty folder, write() fills it, and the tests then read it back
 * through read_dist_folder. Both the accepted case, with keys, bytes and order, and the refused
 * ones are covered, the latter partly by the text of the error.
 */
#include "tools/asset_embedder/dist_folder.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace quillora::asset_embedder {
namespace {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with the fixture.
class DistFolderTest : public ::testing::Test {
 protected:
  // The process id keeps test processes that run side by side apart. Within one process the tests
  // share the path, so what is left there is removed first.
  void SetUp() override {
    m_root = fs::temp_directory_path() /
             std::string{"quillora_dist_folder_"}.append(std::to_string(::getpid()));
    fs::remove_all(m_root);
    fs::create_directories(m_root);
  }
  void TearDown() override { fs::remove_all(m_root); }

  // Creates missing parent folders. The temporary stream is closed at the end of its statement, so
  // the text is on disk before the test reads the folder.
  void write(const std::string& relative, const std::string& text) {
    const auto path = m_root / relative;
    fs::create_directories(path.parent_path());
    std::ofstream{path, std::ios::binary} << text;
  }

  fs::path m_root;
};

TEST_F(DistFolderTest, ReadsEveryFileKeyedBelowTheFolderInKeyOrder) {
  // Written out of key order on purpose of the check below: "/assets/deeper/x.txt" must come out
  // first and "/index.html" last.
  write("index.html", "i");
  write("assets/main-b.js", "b");
  write("assets/main-a.css", "a");
  write("assets/deeper/x.txt", "x");
  const auto files = read_dist_folder(m_root);
  ASSERT_TRUE(files) << files.error().message;
  std::vector<std::pair<std::string, std::string>> read;
  for (const auto& file : *files)
    read.emplace_back(file.key, std::string(file.bytes.begin(), file.bytes.end()));
  const std::vector<std::pair<std::string, std::string>> expected{{"/assets/deeper/x.txt", "x"},
                                                                  {"/assets/main-a.css", "a"},
                                                                  {"/assets/main-b.js", "b"},
                                                                  {"/index.html", "i"}};
  EXPECT_EQ(read, expected);
  // Only scripts are hashed.
  EXPECT_EQ(script_hash_sources(*files),
            std::vector<std::string>{script_hash_source(std::vector<std::uint8_t>{'b'})});
}

TEST_F(DistFolderTest, RefusesFoldersItCannotKeyOrThatHoldNothing) {
  EXPECT_FALSE(read_dist_folder(m_root));  // empty
  EXPECT_FALSE(read_dist_folder(m_root / "absent"));
  // A backslash, a tab and a line break are all legal in a POSIX file name, so these files can be
  // created and the refusal has to come from the key check.
  for (const std::string name : {"a\\b.html", "tab\there.js", "line\nbreak.css"}) {
    SCOPED_TRACE(name);
    write(name, "x");
    const auto files = read_dist_folder(m_root);
    ASSERT_FALSE(files);
    EXPECT_NE(files.error().message.find("no asset key"), std::string::npos);
    // Removed so that the next round fails because of its own name and not this one.
    fs::remove(m_root / name);
  }
}

TEST(ScriptHashTest, IsTheBase64OfTheSha256DigestInQuotes) {
  // SHA-256 of the empty text and of "abc", in standard padded Base64.
  EXPECT_EQ(script_hash_source({}), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  const std::vector<std::uint8_t> abc{'a', 'b', 'c'};
  EXPECT_EQ(script_hash_source(abc), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
}

}  // namespace
}  // namespace quillora::asset_embedder
