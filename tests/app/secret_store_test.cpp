#include "app/secret_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace orlinde {
namespace {

class SecretFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orlinde-secrets-XXXXXX";
    dir = mkdtemp(tmpl);
    path = dir + "/private/secrets.json";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  static mode_t mode_of(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  static std::string slurp(const std::string& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string dir, path;
};

TEST_F(SecretFileTest, KeepsSecretsOwnerOnlyAcrossInstances) {
  {
    auto store = make_file_secret_store(path);
    EXPECT_FALSE(store->protectedStorage());
    store->set("orlinde_api_key", "sk-first");
    store->set("orlinde_gateway_access_token", "tok");
    store->set("orlinde_api_key", "sk-second");
    store->remove("orlinde_gateway_access_token");
  }
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(dir + "/private"), 0700u);
  auto again = make_file_secret_store(path);
  EXPECT_EQ(again->get("orlinde_api_key"), "sk-second");
  EXPECT_EQ(again->get("orlinde_gateway_access_token"), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST_F(SecretFileTest, LoosenedFileIsTightenedAndDamagedFileIsKeptAside) {
  make_file_secret_store(path)->set("a", "1");
  ::chmod(path.c_str(), 0644);
  EXPECT_EQ(make_file_secret_store(path)->get("a"), "1");
  EXPECT_EQ(mode_of(path), 0600u);

  { std::ofstream(path) << "{not json"; }
  auto store = make_file_secret_store(path);
  EXPECT_EQ(store->get("a"), std::nullopt);
  store->set("b", "2");
  bool keptAside = false;
  for (auto& entry : std::filesystem::directory_iterator(dir + "/private")) {
    if (entry.path().filename().string().rfind("secrets.json.corrupt-", 0) == 0) {
      keptAside = slurp(entry.path()) == "{not json";
    }
  }
  EXPECT_TRUE(keptAside);
  EXPECT_EQ(make_file_secret_store(path)->get("b"), "2");
}

TEST(SecretStore, PlatformStoreFallsBackToTheFileWhenNoServiceAnswers) {
  char tmpl[] = "/tmp/orlinde-secrets-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  // No session bus: nothing can answer.
  std::string saved = getenv("DBUS_SESSION_BUS_ADDRESS") ? getenv("DBUS_SESSION_BUS_ADDRESS") : "";
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir + "/no-bus").c_str(), 1);
  auto store = make_platform_secret_store(dir + "/secrets.json");
  if (saved.empty()) unsetenv("DBUS_SESSION_BUS_ADDRESS");
  else setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  EXPECT_FALSE(store->protectedStorage());
  store->set("k", "v");
  EXPECT_EQ(make_file_secret_store(dir + "/secrets.json")->get("k"), "v");
  std::filesystem::remove_all(dir);
}

TEST(SecretStore, MemoryStoreRoundTrips) {
  auto store = make_memory_secret_store(false);
  EXPECT_FALSE(store->protectedStorage());
  store->set("k", "v");
  EXPECT_EQ(store->get("k"), "v");
  store->remove("k");
  EXPECT_EQ(store->get("k"), std::nullopt);
  EXPECT_TRUE(make_memory_secret_store()->protectedStorage());
}

}  // namespace
}  // namespace orlinde
