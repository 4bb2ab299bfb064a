// Converts files through the vault service's real `convertToMarkdown` and the
// real host, with the safety level "all":
//   convert_markdown [--html] --out DIR FILE...
// (--html: ".html" files go through htmlToMarkdown instead of a fenced block)
// writes DIR/<file name>.md with the Markdown, or DIR/<file name>.error with
// the error's code and message; prints one JSON object to standard error:
//   {"formats":{"docx":{"files":N,"ms":T},...},"peak_rss_mb":M}
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "direct_host.hpp"
#include "app/local_store.hpp"
#include "knowledge/convert/document_convert.hpp"
#include "knowledge/convert/html_to_markdown.hpp"
#include "knowledge/vault.hpp"
#include "platform/fs_ops.hpp"
#include "platform/http_client.hpp"
#include "platform/manual_loop.hpp"
#include "platform/real_host.hpp"
#include "platform/worker_pool.hpp"
#include "safety/safety_service.hpp"

using namespace orlinde;

namespace {

// Runs one task to completion on the manual loop and hands back its value as a plain call. The
// inner coroutine stores the task's result in `value`; the spawn callback receives the exception
// pointer, null when the task succeeded, and sets `done`. The loop then runs until `done` is set
// or one hour of loop time passes.
template <typename T>
T drive(ManualLoop& loop, Task<T> task) {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
  auto body = [](Task<T> t, std::optional<T>& out) -> Task<void> { out.emplace(co_await std::move(t)); };
  spawn(body(std::move(task), value), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  loop.runUntil([&] { return done; }, std::chrono::hours(1));
  // A failed task's exception is rethrown here, so main's catch blocks turn it into a .error file.
  if (error) std::rethrow_exception(error);
  return std::move(*value);
}

}  // namespace

int main(int argc, char** argv) {
  std::string outDir;
  bool htmlMarkup = false;
  std::vector<std::string> files;
  // "--out" consumes the next argument and "--html" is a bare flag; anything else is taken as a
  // file. A final "--out" with nothing after it falls through and is treated as a file name.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--out" && i + 1 < argc) outDir = argv[++i];
    else if (a == "--html") htmlMarkup = true;
    else files.push_back(a);
  }
  // Exit code 2 when either the output folder or the file list is missing.
  if (outDir.empty() || files.empty()) {
    std::fprintf(stderr, "usage: convert_markdown --out DIR FILE...\n");
    return 2;
  }
  std::filesystem::create_directories(outDir);

  ManualLoop loop;
  WorkerPool workers(loop, 1);
  auto http = make_curl_http_client(loop);
  std::string appData = std::filesystem::temp_directory_path() / "orlinde-convert-bench";
  DirectHost host(loop, workers, *http, appData, AllowList({}), UpdateConfig{}, {});
  auto store = LocalStore::inMemory();
  // The config allows file and network access everywhere, so the vault's safety checks accept
  // input paths outside any project folder. The home handed to SafetyService is a path that does
  // not exist.
  store->setItem("orlinde-safety-config", R"({"level":"basic","fileAccess":"all","networkAccess":"all","configured":true})");
  SafetyService safety(*store, appData, "/nonexistent-home");
  ObsidianVault vault(safety, host, *store, "/", &workers);

  struct Totals {
    int files = 0;
    double ms = 0;
  };
  // Keyed by format; std::map keeps the report's formats in sorted order.
  std::map<std::string, Totals> totals;
  for (const std::string& file : files) {
    std::string path = std::filesystem::absolute(file).string();
    std::string name = std::filesystem::path(file).filename().string();
    std::string ext = getExtension(name);
    // The extension keeps its dot, so it is dropped and the rest lowercased, e.g. "Report.DOCX"
    // gives ".DOCX" and then "docx"; a name with no extension is counted as "(none)".
    std::string format = ext.empty() ? "(none)" : lower_text(ext.substr(1));
    auto start = std::chrono::steady_clock::now();
    try {
      std::string md;
      if (htmlMarkup && format == "html") {
        std::ifstream in(path, std::ios::binary);
        std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        md = htmlToMarkdown(html);
      } else {
        md = drive(loop, vault.convertToMarkdown(path));
      }
      // Time is added for successful conversions and for failures reported as Error, but not for
      // other exceptions; every file is still counted in `files` below.
      totals[format].ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      std::ofstream(outDir + "/" + name + ".md", std::ios::binary) << md;
    } catch (const Error& e) {
      totals[format].ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      std::ofstream(outDir + "/" + name + ".error", std::ios::binary) << e.code() << "\n" << e.what() << "\n";
    } catch (const std::exception& e) {
      // Other standard exceptions carry no code, so "ERROR" takes its place on the first line.
      std::ofstream(outDir + "/" + name + ".error", std::ios::binary) << "ERROR\n" << e.what() << "\n";
    }
    ++totals[format].files;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  Json report = Json::object();
  Json formats = Json::object();
  for (auto& [format, t] : totals) formats[format] = Json{{"files", t.files}, {"ms", std::round(t.ms * 10) / 10}};
  report["formats"] = formats;
  // On Linux ru_maxrss is in kilobytes; dividing by 1024 and rounding to one decimal gives
  // megabytes, e.g. 204800 becomes 200.0.
  report["peak_rss_mb"] = std::round(usage.ru_maxrss / 1024.0 * 10) / 10;
  std::fprintf(stderr, "%s\n", report.dump().c_str());
  return 0;
}
