// LocalStore write and read costs for the value sizes the services store.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "app/local_store.hpp"

namespace {

std::string temp_store_path() {
  auto dir = std::filesystem::temp_directory_path() / ("orlinde-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return (dir / "store.db").string();
}

void BM_SetItem(benchmark::State& state) {
  auto store = orlinde::LocalStore::open(temp_store_path()).store;
  std::string value(static_cast<size_t>(state.range(0)), 'v');
  size_t i = 0;
  for (auto _ : state) {
    // Changes one byte per iteration, walking through the value's positions and cycling through
    // the letters, so the stored value keeps changing between writes.
    value[i++ % value.size()] = static_cast<char>('a' + i % 26);
    store->setItem("orlinde-knowledge-docs", value);
  }
  // Reported bytes are iterations times the value size, e.g. 10 writes of the 10 << 20 argument
  // count as 100 MiB.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SetItem)->Arg(64 << 10)->Arg(10 << 20)->Unit(benchmark::kMillisecond);

void BM_GetItem(benchmark::State& state) {
  auto store = orlinde::LocalStore::open(temp_store_path()).store;
  // Written once before the timed loop, so only reads of this value are measured.
  store->setItem("orlinde-knowledge-docs", std::string(static_cast<size_t>(state.range(0)), 'v'));
  for (auto _ : state) benchmark::DoNotOptimize(store->getItem("orlinde-knowledge-docs"));
}
BENCHMARK(BM_GetItem)->Arg(10 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
