// Measures the knowledge index on a real vault folder:
//   knowledge_query --vault DIR --queries FILE [--out FILE] [--lifecycle] [--times FILE] [--store FILE]
//   knowledge_query --load-only --store FILE
// Indexes every ".md", ".docx", ".pdf" and ".xlsx" file through the real
// vault, conversion and index code (file access level "all"), then runs each
// line of the queries file as a search with maxResults 20 and writes one JSON
// object per query: {"query", "hits": [{"id", "title", "score", "snippet"}]}.
// Standard error gets one JSON object: files, docs, index_ms (adding the
// converted documents to the index), query_ms_p50/p95/max, peak_rss_mb.
// With --lifecycle a second object follows: load_ms (a new index loading the
// stored one), update_ms (one updateIndex without the store write),
// update_save_ms (that store write), update_stall_ms (the longest the loop
// went without running a 1 ms timer during the update), update_written_bytes
// (bytes the process handed to write() during the update: the store's
// journal and any checkpoint; medians of 5) and burst_stall_ms (the longest
// stall while 50 notes are updated one after another, as a watcher's batch
// does). --times writes each query's latency.
// --store keeps the store in FILE; --load-only then measures a start-up from
// it in a fresh process: {"docs", "load_ms", "peak_rss_mb"}.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "platform/huge_pages.hpp"
#include "app/local_store.hpp"
#include "knowledge/index_source.hpp"
#include "knowledge/knowledge_search.hpp"
#include "knowledge/vault.hpp"
#include "platform/fs_ops.hpp"
#include "platform/glib_loop.hpp"
#include "safety/safety_config.hpp"
#include "safety/safety_service.hpp"

using namespace orlinde;

namespace {

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// Bytes this process has handed to write() so far (wchar of /proc/self/io).
double written_bytes() {
  std::ifstream io("/proc/self/io");
  std::string key;
  double value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  return 0;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t at = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  return v[std::min(at, v.size() - 1)];
}

// File operations completed inline: the figures are about the index, and
// one file at a time is what a rebuild does anyway.
class InlineHost : public HostServices {
 public:
  explicit InlineHost(EventLoop& loop) : loop_(loop) {}
  EventLoop& loop() override { return loop_; }
  std::string resolve_directory(BaseDirectory) override { return "/tmp"; }
  Task<std::string> read_file(std::string path) override { co_return fs::read_file(path); }
  Task<std::string> read_text_file(std::string path) override { co_return fs::read_file(path); }
  Task<std::string> read_text_prefix(std::string path, size_t maxBytes) override {
    co_return fs::read_text_prefix(path, maxBytes);
  }
  Task<void> replace_file(std::string path, std::string bytes) override {
    fs::write_file_atomic(path, bytes);
    co_return;
  }
  Task<void> write_text_file(std::string path, std::string text, bool append) override {
    fs::write_file(path, text, append);
    co_return;
  }
  Task<void> write_file(std::string path, std::string bytes) override {
    fs::write_file(path, bytes);
    co_return;
  }
  Task<std::vector<DirEntry>> read_dir(std::string path) override { co_return fs::read_dir(path); }
  Task<void> mkdir(std::string path, bool recursive) override {
    fs::make_dir(path, recursive);
    co_return;
  }
  Task<bool> exists(std::string path) override { co_return fs::exists(path); }
  Task<FileStat> stat(std::string path) override { co_return fs::stat(path); }
  Task<std::string> real_path(std::string path) override { co_return fs::real_path(path); }
  Task<std::unique_ptr<WatchHandle>> watch(std::vector<std::string>, bool, int64_t,
                                           std::function<void(const WatchEvent&)>) override {
    throw HostError("no watch in the measuring tool");
  }
  Task<ExecResult> execute(std::string, std::vector<std::string>) override { throw HostError("no programs"); }
  Task<HttpResponse> fetch(HttpRequest) override { throw HostError("no network"); }
  Task<std::optional<UpdateInfo>> check() override { co_return std::nullopt; }
  Task<void> download_and_install(UpdateInfo, std::function<void(const Json&)>) override { co_return; }
  void restart() override {}

 private:
  EventLoop& loop_;
};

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

}  // namespace

int main(int argc, char** argv) {
  use_huge_page_heap(argv);
  std::string vaultDir, queriesFile, outFile, timesFile, storeFile;
  bool lifecycle = false, loadOnly = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--vault" && i + 1 < argc) vaultDir = argv[++i];
    else if (a == "--queries" && i + 1 < argc) queriesFile = argv[++i];
    else if (a == "--out" && i + 1 < argc) outFile = argv[++i];
    else if (a == "--times" && i + 1 < argc) timesFile = argv[++i];
    else if (a == "--store" && i + 1 < argc) storeFile = argv[++i];
    else if (a == "--lifecycle") lifecycle = true;
    else if (a == "--load-only") loadOnly = true;
  }
  if (loadOnly && !storeFile.empty()) {
    try {
      GLibLoop loop;
      auto opened = LocalStore::open(storeFile);
      const auto start = std::chrono::steady_clock::now();
      KnowledgeSearch index(loop, *opened.store);
      const double loadMs = ms_since(start);
      struct rusage usage {};
      getrusage(RUSAGE_SELF, &usage);
      std::cerr << Json{{"docs", index.documentCount()},
                        {"load_ms", loadMs},
                        {"peak_rss_mb", static_cast<double>(usage.ru_maxrss) / 1024.0}}
                       .dump()
                << std::endl;
      return 0;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "knowledge_query: %s\n", e.what());
      return 1;
    }
  }
  if (vaultDir.empty() || queriesFile.empty()) {
    std::fprintf(stderr, "usage: knowledge_query --vault DIR --queries FILE [--out FILE] [--lifecycle]\n");
    return 2;
  }
  try {
    vaultDir = std::filesystem::absolute(vaultDir).lexically_normal().string();
    while (vaultDir.size() > 1 && vaultDir.back() == '/') vaultDir.pop_back();
    // A store on disk in a scratch folder: the stored index of a large vault
    // should not sit in this process's memory a second time.
    const auto scratch = std::filesystem::temp_directory_path() /
                         ("knowledge_query-" + std::to_string(::getpid()));
    std::filesystem::create_directories(scratch);
    struct Cleanup {
      std::filesystem::path p;
      ~Cleanup() {
        std::error_code ec;
        std::filesystem::remove_all(p, ec);
      }
    } cleanup{scratch};

    GLibLoop loop;
    InlineHost host(loop);
    auto opened = LocalStore::open(storeFile.empty() ? (scratch / "store.db").string() : storeFile);
    LocalStore& store = *opened.store;
    SafetyConfig safetyConfig = default_safety_config(scratch.string());
    safetyConfig.level = "custom";
    safetyConfig.fileAccess = "all";
    safetyConfig.configured = true;
    store.setItem(kSafetyConfigKey, to_json(safetyConfig).dump());
    SafetyService safety(store, scratch.string(), scratch.string());

    ObsidianVault vault(safety, host, store, vaultDir);
    auto source = make_vault_source(vault, safety, host);
    KnowledgeSearch index(loop, store);
    run(loop, index.initialize(*source));

    std::ifstream in(queriesFile);
    std::ofstream outStream;
    if (!outFile.empty()) outStream.open(outFile);
    std::ostream& out = outFile.empty() ? std::cout : outStream;
    std::vector<double> times;
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto start = std::chrono::steady_clock::now();
      auto results = index.search(line, {.maxResults = 20});
      times.push_back(ms_since(start));
      Json hits = Json::array();
      for (const auto& r : results)
        hits.push_back(Json{{"id", r.filePath}, {"title", r.title}, {"score", r.score}, {"snippet", r.snippet}});
      out << Json{{"query", line}, {"hits", hits}}.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
    }
    out.flush();
    if (!timesFile.empty()) {
      // Per-query latency, for finding which kinds of query cost.
      std::ifstream again(queriesFile);
      std::ofstream t(timesFile);
      for (size_t i = 0; i < times.size() && std::getline(again, line); ++i) t << times[i] << "\t" << line << "\n";
    }

    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    Json figures{{"files", index.indexMeta() ? index.indexMeta()->fileCount : 0},
                 {"docs", index.documentCount()},
                 {"index_ms", index.lastRebuildTimes().indexMs},
                 {"query_ms_p50", percentile(times, 0.50)},
                 {"query_ms_p95", percentile(times, 0.95)},
                 {"query_ms_max", times.empty() ? 0.0 : *std::max_element(times.begin(), times.end())},
                 {"peak_rss_mb", static_cast<double>(usage.ru_maxrss) / 1024.0}};
    std::cerr << figures.dump() << std::endl;

    if (lifecycle && !index.documents().empty()) {
      const auto loadStart = std::chrono::steady_clock::now();
      double loadMs = 0;
      {
        KnowledgeSearch reloaded(loop, store);
        loadMs = ms_since(loadStart);
      }
      // A timer every millisecond while `task` runs: the longest gap between
      // two runs is how long the loop (the window's thread) could not answer.
      auto longestStall = [&loop](Task<void> task) {
        auto last = std::chrono::steady_clock::now();
        double stall = 0;
        bool ticking = true;
        std::function<void()> tick = [&] {
          const auto now = std::chrono::steady_clock::now();
          stall = std::max(stall, std::chrono::duration<double, std::milli>(now - last).count());
          last = now;
          if (ticking) loop.setTimeout(1, tick);
        };
        loop.setTimeout(1, tick);
        run(loop, std::move(task));
        ticking = false;
        tick();
        return stall;
      };
      // One update of an indexed note: the index work, then the store write.
      const std::string path = index.documents()[index.documents().size() / 2]->id;
      std::vector<double> updateMs, saveMs, stallMs, writtenBytes;
      for (int i = 0; i < 5; ++i) {
        const double writtenBefore = written_bytes();
        const auto start = std::chrono::steady_clock::now();
        stallMs.push_back(longestStall(index.updateIndex(path)));
        const double total = ms_since(start);
        writtenBytes.push_back(written_bytes() - writtenBefore);
        const double save = index.lastUpdateSaveMs();
        saveMs.push_back(save);
        updateMs.push_back(total - save);
      }
      // A burst: 50 notes saved at once reach the index one after another.
      std::vector<std::string> burst;
      for (size_t i = 0; i < 50 && i < index.documents().size(); ++i) {
        burst.push_back(index.documents()[i * index.documents().size() / 50]->id);
      }
      auto updateAll = [&index](std::vector<std::string> paths) -> Task<void> {
        for (auto& p : paths) co_await index.updateIndex(p);
      };
      const double burstStall = longestStall(updateAll(burst));
      Json more{{"load_ms", loadMs},
                {"update_ms", percentile(updateMs, 0.5)},
                {"update_save_ms", percentile(saveMs, 0.5)},
                {"update_stall_ms", percentile(stallMs, 0.5)},
                {"update_written_bytes", percentile(writtenBytes, 0.5)},
                {"burst_stall_ms", burstStall}};
      std::cerr << more.dump() << std::endl;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "knowledge_query: %s\n", e.what());
    return 1;
  }
  return 0;
}
