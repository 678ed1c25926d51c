#include "core/secrets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/jsonio.h"
#include "platform/keystore.h"
#include "secret_service.h"
#include "testutil.h"

namespace vt {
namespace {

namespace fs = std::filesystem;

class Secrets : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.setEnv("XDG_CONFIG_HOME", dir_);
    home_.setEnv("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    platform::forgetProtectionKeys();
    path_ = dir_ + "/Vantor/profiles/p1/cloud.json";
  }

  void put(const std::string& bytes) {
    fs::create_directories(fs::path(path_).parent_path());
    std::ofstream(path_, std::ios::binary) << bytes;
  }
  std::string bytes(const std::string& p) { return readFile(p).value_or("<missing>"); }

  test::TempHome home_;
  std::string dir_ = home_.path, path_;
};

TEST_F(Secrets, WriteAndRead) {
  ASSERT_EQ(writeSecret(path_, R"({"key":"abc"})"), "");
  std::string stored = bytes(path_);
  EXPECT_EQ(stored.rfind("GNSEC1\n", 0), 0u);
  EXPECT_EQ(stored.find("abc"), std::string::npos);
  EXPECT_EQ(test::modeOf(path_), 0600u);
  EXPECT_EQ(test::modeOf(fs::path(path_).parent_path().string()), 0700u);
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

TEST_F(Secrets, AFileThatWaitsForTheKeyringIsKeptUntilItOpens) {
  test::secretService keyring;
  ASSERT_TRUE(keyring.ready());
  home_.setEnv("DBUS_SESSION_BUS_ADDRESS", keyring.address());
  static std::atomic<int> opened{0};
  static std::once_flag once;
  std::call_once(once, [] { onSecretsOpened([] { ++opened; }); });

  ASSERT_EQ(writeSecret(path_, R"({"token":"precious"})"), "");
  const std::string stored = bytes(path_);
  EXPECT_EQ(secretsWaitText(), "");
  // The program starts again with the keyring locked.
  platform::forgetProtectionKeys();
  keyring.lock();
  const int before = opened;
  std::string err;
  EXPECT_FALSE(readSecret(path_, &err));
  EXPECT_EQ(err, "stored sign-ins wait for the keyring to be unlocked");
  EXPECT_EQ(secretsWaitText(), err);
  // The store started from its defaults; its save must not replace what is stored.
  EXPECT_EQ(writeSecret(path_, "{}"), "stored sign-ins wait for the keyring to be unlocked");
  EXPECT_EQ(writeSecret(dir_ + "/new.json", "{}"), "stored sign-ins wait for the keyring to be unlocked")
      << "nor is a second key made for a new file";
  EXPECT_TRUE(bytes(path_) == stored);
  EXPECT_FALSE(fs::exists(path_ + ".unreadable"));
  EXPECT_FALSE(fs::exists(platform::protectionKeyFile()));

  keyring.unlock();
  ASSERT_TRUE(test::eventually([&] { return opened > before; })) << "the stores are told to read their files again";
  EXPECT_EQ(secretsWaitText(), "");
  EXPECT_EQ(writeSecret(path_, "{}"), "stored sign-ins are being read again; try again") << "not before it was read back";
  EXPECT_EQ(readSecret(path_, &err).value_or(""), R"({"token":"precious"})") << err;
  EXPECT_EQ(writeSecret(path_, R"({"token":"new"})"), "");
  EXPECT_EQ(readSecret(path_).value_or(""), R"({"token":"new"})");
  home_.setEnv("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  platform::forgetProtectionKeys();
}

}  // namespace
}  // namespace vt
