#include "core/secrets.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/jsonio.h"
#include "platform/keystore.h"

namespace vt {
namespace {

namespace fs = std::filesystem;

class Secrets : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vantor-secrets-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    platform::forgetProtectionKeys();
    path_ = dir_ + "/Vantor/profiles/p1/cloud.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  void put(const std::string& bytes) {
    fs::create_directories(fs::path(path_).parent_path());
    std::ofstream(path_, std::ios::binary) << bytes;
  }
  std::string bytes(const std::string& p) { return readFile(p).value_or("<missing>"); }

  std::string dir_, path_;
};

TEST_F(Secrets, WriteAndRead) {
  ASSERT_EQ(writeSecret(path_, R"({"key":"abc"})"), "");
  std::string stored = bytes(path_);
  EXPECT_EQ(stored.rfind("GNSEC1\n", 0), 0u);
  EXPECT_EQ(stored.find("abc"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(fs::path(path_).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string err;
  EXPECT_EQ(readSecret(path_, &err).value_or(""), R"({"key":"abc"})") << err;
  EXPECT_EQ(kSecretLabel.size(), 18u);
}

TEST_F(Secrets, MissingFile) {
  std::string err;
  EXPECT_FALSE(readSecret(path_, &err));
  EXPECT_FALSE(err.empty());
  ASSERT_EQ(writeSecret(path_, "{}"), "");
  EXPECT_FALSE(fs::exists(path_ + ".unreadable"));
}

TEST_F(Secrets, PlainFileIsConvertedOnFirstRead) {
  put(R"({"token":"old"})");
  EXPECT_EQ(readSecret(path_).value_or(""), R"({"token":"old"})");
  EXPECT_EQ(bytes(path_).rfind("GNSEC1\n", 0), 0u);
  EXPECT_EQ(readSecret(path_).value_or(""), R"({"token":"old"})");
}

TEST_F(Secrets, BlankFileIsReturnedAndNotRewritten) {
  put(" \n\n  \t");
  EXPECT_EQ(readSecret(path_).value_or("x"), " \n\n  \t");
  EXPECT_EQ(bytes(path_), " \n\n  \t");
}

TEST_F(Secrets, TruncatedBlobFailsAndIsSetAsideBeforeTheNextWrite) {
  ASSERT_EQ(writeSecret(path_, R"({"token":"precious"})"), "");
  std::string full = bytes(path_);
  put(full.substr(0, full.size() - 5));
  std::string err;
  EXPECT_FALSE(readSecret(path_, &err));
  EXPECT_FALSE(err.empty());
  EXPECT_EQ(bytes(path_), full.substr(0, full.size() - 5)) << "reading never changes it";
  ASSERT_EQ(writeSecret(path_, "{}"), "");
  EXPECT_EQ(bytes(path_ + ".unreadable"), full.substr(0, full.size() - 5));
  EXPECT_EQ(readSecret(path_).value_or(""), "{}");
}

TEST_F(Secrets, AnotherUsersFileIsKept) {
  ASSERT_EQ(writeSecret(path_, R"({"token":"theirs"})"), "");
  std::string theirs = bytes(path_);
  // Another user's key: the file cannot be opened with ours.
  platform::forgetProtectionKeys();
  fs::remove(platform::protectionKeyFile());
  ASSERT_EQ(writeSecret(dir_ + "/other.json", "{}"), "");
  EXPECT_FALSE(readSecret(path_));
  ASSERT_EQ(writeSecret(path_, R"({"token":"mine"})"), "");
  EXPECT_EQ(bytes(path_ + ".unreadable"), theirs);
  // A second unreadable file never replaces the first one set aside.
  put("GNSEC1\nbroken");
  EXPECT_FALSE(readSecret(path_));
  ASSERT_EQ(writeSecret(path_, "{}"), "");
  EXPECT_EQ(bytes(path_ + ".unreadable"), theirs);
  EXPECT_EQ(bytes(path_ + ".unreadable.2"), "GNSEC1\nbroken");
}

TEST_F(Secrets, FailedProtectionLeavesTheOldFile) {
  ASSERT_EQ(writeSecret(path_, "{\"a\":1}"), "");
  std::string before = bytes(path_);
  platform::forgetProtectionKeys();
  fs::remove(platform::protectionKeyFile());
  fs::create_directory(platform::protectionKeyFile());  // a key file that cannot be read or made
  EXPECT_NE(writeSecret(path_, "{\"a\":2}"), "");
  EXPECT_EQ(bytes(path_), before);
}

}  // namespace
}  // namespace vt
