// Times the vault walk on a real folder through the real host:
//   vault_list VAULT [--runs N]
// prints {"files":F,"cold_ms":C,"warm_ms_median":W} to standard output, where
// "cold" is the first walk and "warm" the median of the following N walks.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "direct_host.hpp"
#include "app/local_store.hpp"
#include "knowledge/vault.hpp"
#include "platform/fs_ops.hpp"
#include "platform/http_client.hpp"
#include "platform/manual_loop.hpp"
#include "platform/real_host.hpp"
#include "platform/worker_pool.hpp"
#include "safety/safety_service.hpp"

using namespace orlinde;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: vault_list VAULT [--runs N]\n");
    return 2;
  }
  int runs = 5;
  // The flag is read only when a value follows it. `atoi` turns a non-numeric value into 0.
  for (int i = 2; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--runs") runs = std::atoi(argv[i + 1]);
  ManualLoop loop;
  WorkerPool workers(loop, 1);
  auto http = make_curl_http_client(loop);
  std::string appData = std::filesystem::temp_directory_path() / "orlinde-vault-bench";
  DirectHost host(loop, workers, *http, appData, AllowList({}), UpdateConfig{}, {});
  auto store = LocalStore::inMemory();
  // Full file access lets the safety policy pass every path the walk reads.
  store->setItem("orlinde-safety-config", R"({"fileAccess":"all"})");
  SafetyService safety(*store, appData, "/nonexistent-home");
  ObsidianVault vault(safety, host, *store, std::filesystem::absolute(argv[1]).string());

  // Spawns one `listNotes` and runs the manual loop until it finishes or 10 minutes pass. A
  // failure is ignored and only ends the wait. `count` is set only on success. Returns the elapsed
  // milliseconds.
  auto once = [&](size_t& count) {
    auto start = std::chrono::steady_clock::now();
    bool done = false;
    auto body = [](ObsidianVault& v, size_t& n) -> Task<void> { n = (co_await v.listNotes()).size(); };
    spawn(body(vault, count), [&](std::exception_ptr) { done = true; });
    loop.runUntil([&] { return done; }, std::chrono::minutes(10));
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  size_t files = 0;
  double cold = once(files);
  std::vector<double> warm;
  for (int i = 0; i < runs; ++i) warm.push_back(once(files));
  std::sort(warm.begin(), warm.end());
  // Takes the middle of the sorted timings, which is index 2 for the default 5 runs.
  std::printf("{\"files\":%zu,\"cold_ms\":%.1f,\"warm_ms_median\":%.1f}\n", files, cold, warm[warm.size() / 2]);
  return 0;
}
