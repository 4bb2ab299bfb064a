#include "app/secret_store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <vector>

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

// A file that is there but cannot be read may hold every key: reading says
// so, and nothing is written over it.
TEST_F(SecretFileTest, AnUnreadableFileIsAnErrorAndIsNeverOverwritten) {
  std::filesystem::create_directories(path);  // read() fails with EISDIR
  auto store = make_file_secret_store(path);
  EXPECT_THROW(store->get("orlinde_api_key"), SecretStoreError);
  EXPECT_THROW(store->set("other", "v"), SecretStoreError);
  EXPECT_THROW(store->remove("orlinde_api_key"), SecretStoreError);
  EXPECT_TRUE(std::filesystem::is_directory(path));
  for (auto& entry : std::filesystem::directory_iterator(dir + "/private"))
    EXPECT_EQ(entry.path().filename(), "secrets.json");  // nothing moved aside, no temporary file left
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

// Starts `argv` with `input` on its standard input and its standard output
// on `out` (or /dev/null); no other descriptor of ours leaks into it.
pid_t start_program(std::vector<const char*> argv, const std::string& input, int out = -1) {
  int in[2];
  if (pipe(in) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(in[0], 0);
    dup2(out >= 0 ? out : null, 1);
    dup2(null, 2);
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    argv.push_back(nullptr);
    execvp(argv[0], const_cast<char* const*>(argv.data()));
    std::_Exit(127);
  }
  close(in[0]);
  // A program that exits without reading its input needs no check here.
  [[maybe_unused]] const ssize_t written = write(in[1], input.data(), input.size());
  close(in[1]);
  return pid;
}

void stop_program(pid_t pid) {
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// Runs in its own process (a death-test child): a private session bus with
// the real keyring daemon, in a throw-away home. Exits 0 when the store kept
// off a keyring that would need a prompt (`open` false: no keyring exists) or
// used one that is open.
void keyring_scenario(bool open) {
  char tmpl[] = "/tmp/orlinde-keyring-XXXXXX";
  std::string home = mkdtemp(tmpl);
  std::filesystem::create_directories(home + "/run");
  ::chmod((home + "/run").c_str(), 0700);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (home + "/run").c_str(), 1);
  // Without a display a prompt fails at once instead of waiting, so a store
  // that still asks for one shows up as a wrong answer, not as a hang.
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");

  int out[2];
  if (pipe(out) != 0) std::_Exit(2);
  pid_t bus = start_program({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, "", out[1]);
  close(out[1]);
  std::string address;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') address += c;
  close(out[0]);
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  pid_t keyring = -1;
  auto finish = [&](const char* why) {
    if (keyring > 0) stop_program(keyring);
    stop_program(bus);
    std::filesystem::remove_all(home);
    if (why) std::cerr << why << std::endl;
    std::_Exit(why ? 1 : 0);
  };
  if (address.empty()) finish("no session bus");

  if (!open) {
    // No keyring yet: storing would need one created through a prompt.
    if (make_platform_secret_store(home + "/none.json")->protectedStorage()) {
      finish("a keyring that needs a prompt was taken as usable");
    }
    finish(nullptr);
  }
  // An open keyring (unlocked the way a login does) is used and keeps the secret.
  keyring = start_program({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, "pw");
  bool ready = false;
  for (int i = 0; i < 100 && !ready; ++i) {
    usleep(50000);
    ready = make_platform_secret_store(home + "/open.json")->protectedStorage();
  }
  if (!ready) finish("an open keyring was not used");
  make_platform_secret_store(home + "/open.json")->set("orlinde_api_key", "sk-keyring");
  auto again = make_platform_secret_store(home + "/open.json");
  if (again->get("orlinde_api_key") != std::optional<std::string>("sk-keyring")) {
    finish("the secret did not come back from the keyring");
  }
  if (std::filesystem::exists(home + "/open.json")) finish("the secret went to the file");
  // The service goes away: a lookup error is an error, not an absent key.
  stop_program(keyring);
  keyring = -1;
  try {
    again->get("orlinde-model-config/qwen");
    finish("a failed lookup read as no secret");
  } catch (const SecretStoreError&) {
  }
  finish(nullptr);
}

TEST(SecretStore, UsesAnOpenKeyringAndNeverOneThatNeedsAPrompt) {
  if (std::system("command -v dbus-daemon >/dev/null && command -v gnome-keyring-daemon >/dev/null") != 0) {
    GTEST_SKIP() << "dbus-daemon or gnome-keyring-daemon is not installed";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(keyring_scenario(false), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(keyring_scenario(true), ::testing::ExitedWithCode(0), "");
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
