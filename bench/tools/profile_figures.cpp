// Figures of the profile subsystem, each run in a process of its own so the
// peak memory is that of the measured work:
//   profile_figures --make-tree DIR [--files N]   a working folder of N files (default 100,000)
//   profile_figures --scan DIR                    scan + analyze of DIR (stops at 500 collected)
//   profile_figures --roles VAULT                 role inference over a vault
// The measuring runs print one JSON line: {"what":..., "ms":..., "files":..., "peak_rss_mb":...}.
// Both measure the program's own path: the real host on the worker pool and
// the safety policy's checked reads.
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

#include "app/local_store.hpp"
#include "knowledge/vault.hpp"
#include "platform/fs_ops.hpp"
#include "platform/glib_loop.hpp"
#include "platform/real_host.hpp"
#include "profile/profile_scanner.hpp"
#include "profile/role_inference.hpp"
#include "safety/safety_service.hpp"

using namespace orlinde;

namespace {

template <typename T>
void run(GLibLoop& loop, Task<T> task) {
  bool done = false;
  std::exception_ptr error;
  spawn(std::move(task), [&](std::exception_ptr e) {
    error = e;
    done = true;
    loop.quit();
  });
  if (!done) loop.run();
  if (error) std::rethrow_exception(error);
}

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return std::round(usage.ru_maxrss / 1024.0 * 10) / 10;
}

// 100 folders of 10 subfolders of files; nine in ten are pictures (not
// collected), so the walk passes many files before it has 500.
void make_tree(const std::string& dir, int files) {
  const char* kinds[] = {".png", ".png", ".png", ".png", ".png", ".png", ".png", ".png", ".png", ".md"};
  int made = 0;
  for (int a = 0; made < files; ++a) {
    for (int b = 0; b < 10 && made < files; ++b) {
      std::string folder = dir + "/p" + std::to_string(a) + "/s" + std::to_string(b);
      std::filesystem::create_directories(folder);
      for (int i = 0; i < 100 && made < files; ++i, ++made)
        fs::write_file(folder + "/f" + std::to_string(i) + kinds[i % 10], "# note\nsome text about power and code\n");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  std::string dir = argc > 2 ? argv[2] : "";
  if (mode == "--make-tree" && !dir.empty()) {
    int files = argc > 4 && std::string(argv[3]) == "--files" ? std::stoi(argv[4]) : 100000;
    make_tree(dir, files);
    return 0;
  }
  if ((mode != "--scan" && mode != "--roles") || dir.empty()) {
    std::fprintf(stderr, "usage: profile_figures --make-tree DIR [--files N] | --scan DIR | --roles VAULT\n");
    return 2;
  }
  dir = fs::real_path(dir);
  GLibLoop loop;
  WorkerPool workers(loop, 2);
  auto http = make_curl_http_client(loop);
  std::string appData = std::filesystem::temp_directory_path().string() + "/orlinde-profile-figures";
  RealHostServices host(loop, workers, *http, appData, AllowList({}), UpdateConfig{}, {});
  auto store = LocalStore::inMemory();
  // The folder is the project folder, as the first-run scan sees it.
  store->setItem(kSafetyConfigKey, Json{{"fileAccess", "project"}, {"projectDirectory", dir + "/"}}.dump());
  SafetyService policy(*store, appData, "/nonexistent-home");

  const auto start = std::chrono::steady_clock::now();
  Json out = Json::object();
  if (mode == "--scan") {
    ProfileScanner scanner(policy, host, [&loop] { return loop.now(); });
    run(loop, scanner.scan(dir));
    UserProfile p = scanner.analyze();
    out["what"] = "scan";
    out["files"] = p.totalFiles;
  } else {
    ObsidianVault vault(policy, host, *store, dir);
    RoleInference roles(*store, policy, host, RoleInferenceConfig{}, &workers);
    std::vector<RoleMatch> results;
    run(loop, [&]() -> Task<void> { results = co_await roles.infer(vault); }());
    out["what"] = "roles";
    out["roles"] = results.size();
    out["best"] = results.empty() ? "" : results.front().roleId;
  }
  out["ms"] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  out["peak_rss_mb"] = peak_rss_mb();
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
