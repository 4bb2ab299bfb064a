// Cost of the two policy checks with a warm cache, on the paths and URLs the
// program checks most: a note inside the project folder and a DeepSeek call.
#include <benchmark/benchmark.h>

#include "app/local_store.hpp"
#include "safety/safety_service.hpp"

namespace {

using namespace orlinde;

struct Policy {
  std::unique_ptr<LocalStore> store = LocalStore::inMemory();
  SafetyService service{*store, "/home/u/.local/share/com.brackwell.orlinde", "/home/u"};
  Policy() {
    store->setItem(kSafetyConfigKey, R"({"level":"standard","fileAccess":"project","networkAccess":"api"})");
    service.load_safety_config();  // warm the cache
  }
};

void BM_CheckPathAccess(benchmark::State& state) {
  Policy p;
  const std::string path = "/home/u/Company/project/notes/2024/meeting-minutes.md";
  for (auto _ : state) p.service.check_path_access(path);
}
BENCHMARK(BM_CheckPathAccess);

void BM_CheckUrlAccess(benchmark::State& state) {
  Policy p;
  const std::string url = "https://api.deepseek.com/chat/completions";
  for (auto _ : state) p.service.check_url_access(url);
}
BENCHMARK(BM_CheckUrlAccess);

void BM_CheckPathAccessDenied(benchmark::State& state) {
  Policy p;
  const std::string path = "/home/u/Company/project/../other.txt";
  for (auto _ : state) {
    try {
      p.service.check_path_access(path);
    } catch (const SafetyDeniedError&) {
    }
  }
}
BENCHMARK(BM_CheckPathAccessDenied);

}  // namespace

BENCHMARK_MAIN();
