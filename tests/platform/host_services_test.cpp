/*
 * Tests the host services layer against the real file system, child processes, loopback HTTP
 * servers and a GLib main context. AllowList decides URLs by parsed scheme, host and port. The fs
 * functions read bounded, regular-file-only prefixes and whole files and write files atomically.
 * WorkerPool runs blocking jobs off the loop. RealHostServices combines these: it runs file work
 * on the pool, sends fetches through the curl client after checking them against the allow list,
 * and delivers watch events back on the loop. Each test builds its own loop, pool and host, and
 * drives the loop by iterating its context until a spawned task reports completion.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <filesystem>
#include <thread>

#include "platform/allow_list.hpp"
#include "platform/fs_ops.hpp"
#include "platform/glib_loop.hpp"
#include "platform/real_host.hpp"
#include "support/fake_host.hpp"
#include "support/run_task.hpp"

namespace orlinde {
namespace {

using testing::TempDir;
using testing::run_task;

TEST(AllowList, PatternsMatchByParsedOrigin) {
  AllowList list({"https://api.deepseek.com", "https://api.deepseek.com/**", "http://localhost:8000/**",
                  "https://api.openai.com/**", "https://www.python.org/**"});
  struct {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://api.deepseek.com", true},
      {"https://api.deepseek.com/", true},
      {"https://api.deepseek.com/chat/completions", true},
      {"https://API.DeepSeek.com./v1", true},
      {"https://api.deepseek.com:443/v1", true},
      {"https://api.deepseek.com:8443/v1", false},
      {"http://api.deepseek.com/v1", false},
      {"http://localhost:8000/api/v1/chat", true},
      {"http://localhost:8001/api/v1/chat", false},
      {"https://api.deepseek.com@evil.test/", false},
      {"https://user:pw@api.openai.com/v1", false},
      {"https://api.deepseek.com.evil.test/", false},
      {"https://evil.test/https://api.deepseek.com/", false},
      {"https://www.python.org/ftp/python/3.12.4/python-3.12.4-macos11.pkg", true},
      {"ftp://www.python.org/", false},
      {"not a url", false},
      {"", false},
  };
  // The URL is printed with each failure, so a wrong verdict shows which input caused it.
  for (const auto& c : cases) EXPECT_EQ(list.allows(c.url), c.allowed) << c.url;
}

// Samples of files read a bounded prefix: never the whole of a large file,
// never a partial character, never a wait on a FIFO, only regular files.
TEST(FsOps, TextPrefixIsBoundedCutAtCharactersAndRegularFilesOnly) {
  TempDir tmp;
  std::string big = tmp.write("big.txt", std::string(100000, 'a'));
  // All 100000 bytes are single-byte characters, so a limit of 8192 yields exactly 8192 bytes.
  EXPECT_EQ(fs::read_text_prefix(big, 8192).size(), 8192u);
  // "中" is three bytes: a limit inside it drops it whole.
  std::string cjk = tmp.write("cjk.txt", "ab中文");
  struct {
    size_t limit;
    const char* expected;
  } cases[] = {{2, "ab"}, {3, "ab"}, {4, "ab"}, {5, "ab中"}, {7, "ab中"}, {8, "ab中文"}, {100, "ab中文"}};
  for (const auto& c : cases) EXPECT_EQ(fs::read_text_prefix(cjk, c.limit), c.expected) << c.limit;
  // utf8_complete_length counts the bytes up to the end of the last complete character. A 4-byte
  // sequence missing its final byte gives 0; the same sequence completed, after "a", gives 5.
  EXPECT_EQ(fs::utf8_complete_length("\xF0\x9F\x98"), 0u);
  EXPECT_EQ(fs::utf8_complete_length("a\xF0\x9F\x98\x80"), 5u);

  // The FIFO gets an ordinary text name, so only its file type can be the reason it is refused.
  std::string fifo = tmp.file("x.txt");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_THROW(fs::read_text_prefix(fifo, 8192), HostError);  // returns at once: nothing waits for a writer
  // A directory and a missing path are refused as well.
  EXPECT_THROW(fs::read_text_prefix(tmp.path(), 8192), HostError);
  EXPECT_THROW(fs::read_text_prefix(tmp.file("missing"), 8192), HostError);
}

// The folder chooser's "holds a file" check: empty folders and folders of
// empty folders hold none; a file at any depth counts.
TEST(FsOps, FolderHoldsFileLooksAtEveryDepth) {
  TempDir tmp;
  std::filesystem::create_directories(tmp.file("empty/a/b/c"));
  std::filesystem::create_directories(tmp.file("outside"));
  tmp.write("outside/f.txt", "x");
  // The link inside "empty" points at a folder that holds a file, so the check below is false only
  // if links are not followed.
  std::filesystem::create_directory_symlink(tmp.file("outside"), tmp.file("empty/link"));
  EXPECT_FALSE(fs::folder_holds_file(tmp.file("empty")));  // a link to a folder is not followed
  EXPECT_FALSE(fs::folder_holds_file(tmp.file("missing")));
  // A zero-length hidden file four levels down is enough to count.
  tmp.write("empty/a/b/c/.note", "");
  EXPECT_TRUE(fs::folder_holds_file(tmp.file("empty")));
  std::filesystem::create_directories(tmp.file("wide/d1/d2/d3"));
  // The second argument bounds the walk. A bound of 2 is too small for this four-level chain, so
  // the call gives up and answers true; with 3 it finishes and gives the real answer, false.
  EXPECT_TRUE(fs::folder_holds_file(tmp.file("wide"), 2));  // gave up: taken as not empty
  EXPECT_FALSE(fs::folder_holds_file(tmp.file("wide"), 3));
}

// Whole-file reads: regular files only, refused on the opened descriptor
// without waiting, and bounded, also for a file whose size says nothing
// (/proc files report 0 and yield more).
TEST(FsOps, ReadFileTakesBoundedRegularFilesOnly) {
  TempDir tmp;
  std::string ten = tmp.write("ten.md", "0123456789");
  std::string fifo = tmp.file("pipe.md");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string zero = tmp.file("zero.md");
  ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
  // cap is the largest size accepted: the 10-byte file passes at cap 10 and fails at 9.
  // /proc/self/status reports size 0 yet yields more than 16 bytes, so the cap must apply to the
  // bytes actually read. The link to /dev/zero is followed and then refused by file type.
  struct {
    std::string path;
    size_t cap;
    const char* code;  // "" when the read succeeds
  } cases[] = {
      {ten, 10, ""},
      {ten, 9, "FILE_TOO_LARGE"},
      {"/proc/self/status", 16, "FILE_TOO_LARGE"},
      {fifo, 1024, "NOT_A_REGULAR_FILE"},
      {zero, 1024, "NOT_A_REGULAR_FILE"},
      {tmp.path(), 1024, "HOST_ERROR"},
      {tmp.file("missing"), 1024, "ENOENT"},
  };
  // Each case checks both the outcome and the code, and every failure message must contain the
  // path.
  for (const auto& c : cases) {
    std::string code;
    try {
      // Only the first case reaches this line, and it must return the ten digits.
      EXPECT_EQ(fs::read_file(c.path, c.cap), "0123456789") << c.path;
    } catch (const HostError& e) {
      code = e.code();
      EXPECT_NE(std::string(e.what()).find(c.path), std::string::npos) << e.what();
    }
    EXPECT_EQ(code, c.code) << c.path << " cap " << c.cap;
  }
}

// A vault holding a FIFO and a link to /dev/zero: through the real host each
// read fails at once (more reads than workers, so one that blocked would hold
// them all), later calls are served, and the host and its workers shut down.
TEST(RealHost, PipesAndDevicesInTheVaultFailFastAndLeaveTheWorkersFree) {
  TempDir vault;
  std::string note = vault.write("note.md", "# 笔记");
  std::string pipe = vault.file("pipe.md");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  std::string zero = vault.file("zero.md");
  ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
  // A fresh context, so only this test's sources run when it is iterated.
  GLibLoop loop(g_main_context_new());
  auto started = std::chrono::steady_clock::now();
  {
    // Two workers against four refused reads per round, over two rounds. If a read blocked, the
    // pool would fill up and the final note read would never answer.
    WorkerPool pool(loop, 2);
    auto http = make_curl_http_client(loop);
    RealHostServices host(loop, pool, *http, vault.path(), AllowList({}), UpdateConfig{"0.1.0", "", "", "linux-x86_64"},
                          {});
    // The call's outcome: its text, or its error code.
    auto outcome = [&](Task<std::string> task) {
      std::optional<std::string> result;
      spawn(
          [&]() -> Task<void> {
            try {
              result = co_await std::move(task);
            } catch (const HostError& e) {
              result = "error " + e.code();
            }
          });
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!result && std::chrono::steady_clock::now() < until) g_main_context_iteration(loop.context(), FALSE);
      return result.value_or("no answer");
    };
    for (int round = 0; round < 2; ++round) {
      for (const std::string& path : {pipe, zero}) {
        EXPECT_EQ(outcome(host.read_text_file(path)), "error NOT_A_REGULAR_FILE") << path;
        EXPECT_EQ(outcome(host.read_file(path)), "error NOT_A_REGULAR_FILE") << path;
      }
    }
    // Served after all the refused reads, which shows the workers are still free.
    EXPECT_EQ(outcome(host.read_text_file(note)), "# 笔记");
  }
  // The 5-second bound also covers the host, client and pool destructors that run at the closing
  // brace.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// Shutdown gives a running job a short grace and then leaves it behind; when
// it finally ends, nothing reaches the loop.
TEST(WorkerPool, ShutdownDoesNotWaitForAJobStuckInTheKernel) {
  ManualLoop loop;
  std::promise<void> running, destroyed, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> jobEnded{false};
  bool resumed = false;
  // One worker. The test needs the pool's destruction to take under 2 seconds while its job stays
  // blocked for up to 3.
  auto pool = std::make_unique<WorkerPool>(loop, 1, 50);
  // The job signals that it started, blocks until release, then marks itself ended. resumed
  // records whether the awaiting coroutine's completion callback ran.
  TaskHandle waiting = spawn(pool->run([&running, released, &jobEnded] {
    running.set_value();
    released.wait();
    jobEnded = true;
    return 1;
  }),
                             [&](std::exception_ptr) { resumed = true; });
  // Waiting here ensures that shutdown begins while the job is inside its blocking wait.
  running.get_future().wait();
  // Frees the job once the pool is gone (or, if shutdown waited, after a while).
  std::thread releaser([&, done = destroyed.get_future()] {
    done.wait_for(std::chrono::seconds(3));
    release.set_value();
  });
  auto t0 = std::chrono::steady_clock::now();
  // Destroying the pool is the shutdown being timed.
  pool.reset();
  auto took = std::chrono::steady_clock::now() - t0;
  // Setting destroyed frees the job at once. Had shutdown waited for the job, only the releaser's
  // 3-second timeout would have freed it, and took would exceed 2 seconds.
  destroyed.set_value();
  releaser.join();
  EXPECT_LT(took, std::chrono::seconds(2));
  while (!jobEnded) std::this_thread::yield();
  // The abandoned job's late result must not reach the loop: after 100 ms of running the loop, the
  // awaiting coroutine is still not resumed.
  EXPECT_FALSE(loop.runUntil([&] { return resumed; }, std::chrono::milliseconds(100)));
  waiting.cancel();  // lets the awaiting coroutine end
  // After cancel, the completion callback runs through the cancellation path.
  EXPECT_TRUE(loop.runUntil([&] { return resumed; }, std::chrono::seconds(1)));
}

TEST(FsOps, AtomicReplaceLeavesNoTemporaryFiles) {
  TempDir tmp;
  std::string target = tmp.write("config.yaml", "old");
  fs::write_file_atomic(target, "new");
  fs::write_file_atomic(target, "newer");
  EXPECT_EQ(fs::read_file(target), "newer");
  // After two replacements only config.yaml is left in the folder, so no temporary file from
  // either swap remains.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), {}), 1);
  // Missing parent folders are not created; the write throws instead.
  EXPECT_THROW(fs::write_file_atomic(tmp.file("no/such/dir/f"), "x"), HostError);
}

TEST(RealHost, FilesProgramsAndRefusedUrls) {
  GLibLoop loop(g_main_context_new());
  ManualLoop driver;  // unused clock; the real host needs a real loop for its timers
  (void)driver;
  TempDir dir;
  // The real host runs blocking work on workers and resumes on `loop`; drive it with a helper.
  WorkerPool pool(loop, 2);
  auto http = make_curl_http_client(loop);
  // Only port 8000 is allowed, so the fetch to 8001 below is refused before any connection.
  RealHostServices host(loop, pool, *http, dir.path(), AllowList({"http://127.0.0.1:8000/**"}),
                        UpdateConfig{"0.1.0", "", "", "linux-x86_64"}, {});
  // Spawns a task of any type, iterates the loop (blocking between events) until its completion
  // callback fires, then rethrows any error so that EXPECT_THROW can see it.
  auto run = [&](auto task) {
    using T = decltype(task);
    (void)sizeof(T);
    bool done = false;
    std::exception_ptr err;
    auto h = spawn(std::move(task), [&](std::exception_ptr e) {
      err = e;
      done = true;
    });
    while (!done) g_main_context_iteration(loop.context(), TRUE);
    if (err) std::rethrow_exception(err);
  };

  std::string nested = dir.file("a/b/c");
  run(host.mkdir(nested, true));
  // The second argument makes mkdir recursive; repeating it on an existing folder succeeds.
  run(host.mkdir(nested, true));  // existing directory: no error
  run(host.write_text_file(nested + "/n.md", "一", false));
  // The last argument selects append, so the second write adds to the first and the file reads
  // "一二".
  run(host.write_text_file(nested + "/n.md", "二", true));
  std::string text;
  run([&]() -> Task<void> { text = co_await host.read_text_file(nested + "/n.md"); }());
  EXPECT_EQ(text, "一二");
  std::vector<DirEntry> entries;
  run([&]() -> Task<void> { entries = co_await host.read_dir(dir.file("a/b")); }());
  // "a/b" holds only the folder "c".
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].isDirectory);
  FileStat st;
  run([&]() -> Task<void> { st = co_await host.stat(nested + "/n.md"); }());
  // Two 3-byte characters make a size of 6.
  EXPECT_EQ(st.size, 6u);
  EXPECT_TRUE(st.isFile);
  EXPECT_THROW(run(host.read_file(dir.file("missing"))), HostError);
  // The batch forms: one answer per path, in order, nullopt where the single
  // call would throw.
  const std::vector<std::string> files{nested + "/n.md", dir.file("missing"), dir.file("a")},
      folders{dir.file("a"), dir.file("missing"), nested + "/n.md"};
  std::vector<std::optional<std::string>> prefixes, reals;
  std::vector<std::optional<std::vector<DirEntry>>> listings;
  run([&]() -> Task<void> {
    // A 4-byte limit keeps only the first 3-byte character. The missing path and the folder "a"
    // both give nullopt.
    prefixes = co_await host.read_text_prefixes(files, 4);
    reals = co_await host.real_paths(files);
    listings = co_await host.read_dirs(folders);
  }());
  EXPECT_EQ(prefixes, (std::vector<std::optional<std::string>>{"一", std::nullopt, std::nullopt}));
  ASSERT_EQ(reals.size(), 3u);
  EXPECT_TRUE(reals[0] && reals[0]->ends_with("/a/b/c/n.md"));
  EXPECT_FALSE(reals[1]);
  // The folder exists, so real_paths resolves it; only the missing path gets nullopt.
  EXPECT_TRUE(reals[2]);
  ASSERT_EQ(listings.size(), 3u);
  ASSERT_TRUE(listings[0]);
  EXPECT_EQ(listings[0]->size(), 1u);
  EXPECT_FALSE(listings[1]);
  // A file passed to read_dirs gives nullopt, just as the missing path does.
  EXPECT_FALSE(listings[2]);

  ExecResult r;
  // Argument lists are built outside the co_await expressions: GCC 12 cannot
  // keep an initializer list alive across a suspension point.
  const std::vector<std::string> dfArgs{"-k", "/"}, exitArgs{"-c", "echo err >&2; exit 3"},
      killArgs{"-c", "kill -TERM $$"}, noArgs;
  // df is found through the search path, and its report for "/" must mention "/".
  run([&]() -> Task<void> { r = co_await host.execute("df", dfArgs); }());
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.stdoutText.find("/"), std::string::npos);
  run([&]() -> Task<void> { r = co_await host.execute("sh", exitArgs); }());
  EXPECT_EQ(r.code, 3);  // a non-zero exit is no failure
  EXPECT_EQ(r.stderrText, "err\n");
  // The shell kills itself, so there is no exit code and the signal is reported by name.
  run([&]() -> Task<void> { r = co_await host.execute("sh", killArgs); }());
  EXPECT_FALSE(r.code);
  EXPECT_EQ(r.signal, "SIGTERM");
  // A program that cannot be started throws, unlike a non-zero exit.
  EXPECT_THROW(run(host.execute("orlinde-no-such-program", noArgs)), HostError);

  try {
    run(host.fetch(HttpRequest{"GET", "http://127.0.0.1:8001/x"}));
    FAIL() << "refused URL was fetched";
  } catch (const HostError& e) {
    // The refusal message names the whole refused URL.
    EXPECT_STREQ(e.what(), "url not allowed on the configured scope: http://127.0.0.1:8001/x");
  }
}

TEST(RealHost, FetchStreamsChunksAndHandlesBodylessStatuses) {
  httplib::Server server;
  server.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  server.Get("/chunks", [](const httplib::Request&, httplib::Response& res) {
    // The provider writes two pieces and finishes; the client must join them in order.
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      sink.write("one,", 4);
      sink.write("two", 3);
      sink.done();
      return true;
    });
  });
  // Binding first gives a known port before the listening thread starts.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });

  GLibLoop loop(g_main_context_new());
  WorkerPool pool(loop, 1);
  auto http = make_curl_http_client(loop);
  TempDir dir;
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  // Everything under this server's base is allowed.
  RealHostServices host(loop, pool, *http, dir.path(), AllowList({base + "/**"}), UpdateConfig{}, {});
  auto run = [&](Task<void> task) {
    bool done = false;
    std::exception_ptr err;
    spawn(std::move(task), [&](std::exception_ptr e) {
      err = e;
      done = true;
    });
    while (!done) g_main_context_iteration(loop.context(), TRUE);
    if (err) std::rethrow_exception(err);
  };
  run([&]() -> Task<void> {
    HttpResponse r = co_await host.fetch(HttpRequest{"GET", base + "/empty"});
    EXPECT_EQ(r.status, 204);
    // A 204 has no body, shown as a null body pointer rather than an empty stream.
    EXPECT_EQ(r.body, nullptr);
    HttpResponse c = co_await host.fetch(HttpRequest{"GET", base + "/chunks"});
    EXPECT_EQ(c.status, 200);
    EXPECT_EQ(co_await read_all(c), "one,two");
  }());
  server.stop();
  t.join();
}

TEST(RealHost, FetchChecksEveryRedirectTargetAgainstTheAllowList) {
  httplib::Server allowed, other;
  std::atomic<int> otherHits{0};
  allowed.set_keep_alive_max_count(1);  // no kept-alive connection holds up stop()
  int otherPort = other.bind_to_any_port("127.0.0.1");
  int port = allowed.bind_to_any_port("127.0.0.1");
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::string away = "http://127.0.0.1:" + std::to_string(otherPort) + "/file.tar.gz";
  allowed.Get("/dist/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/dist/file"); });
  allowed.Get("/dist/file", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  // Redirects to a full URL on the other server, whose port the allow list does not cover.
  allowed.Get("/dist/away", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(away); });
  // Any path on the other server counts as a hit, so a followed redirect would show here whatever
  // path it used.
  other.Get(R"(/.*)", [&](const httplib::Request&, httplib::Response& res) {
    ++otherHits;
    res.set_content("elsewhere", "text/plain");
  });
  std::thread t1([&] { allowed.listen_after_bind(); });
  std::thread t2([&] { other.listen_after_bind(); });
  while (!allowed.is_running() || !other.is_running()) std::this_thread::yield();

  GLibLoop loop(g_main_context_new());
  WorkerPool pool(loop, 1);
  auto http = make_curl_http_client(loop);
  TempDir dir;
  RealHostServices host(loop, pool, *http, dir.path(), AllowList({base + "/dist/**"}), UpdateConfig{}, {});
  auto run = [&](Task<void> task) {
    bool done = false;
    std::exception_ptr err;
    spawn(std::move(task), [&](std::exception_ptr e) {
      err = e;
      done = true;
    });
    while (!done) g_main_context_iteration(loop.context(), TRUE);
    if (err) std::rethrow_exception(err);
  };
  std::string body;
  run([&]() -> Task<void> {
    HttpResponse r = co_await host.fetch(HttpRequest{"GET", base + "/dist/moved"});
    body = co_await read_all(r);
    // The response carries the final URL after the same-origin redirect.
    EXPECT_EQ(r.url, base + "/dist/file");
  }());
  EXPECT_EQ(body, "ok");
  try {
    run([&]() -> Task<void> { (void)co_await host.fetch(HttpRequest{"GET", base + "/dist/away"}); }());
    FAIL() << "followed a redirect off the allow list";
  } catch (const HostError& e) {
    EXPECT_EQ(std::string(e.what()), "url not allowed on the configured scope: " + away);
  }
  // The other server saw no request, so the redirect target was checked before it was followed.
  EXPECT_EQ(otherHits.load(), 0);
  allowed.stop();
  other.stop();
  t1.join();
  t2.join();
}

TEST(RealHost, RecursiveWatchIsSetUpOffTheLoopAndDeliversDebouncedEventsOnIt) {
  GLibLoop loop(g_main_context_new());
  WorkerPool pool(loop, 1);
  auto http = make_curl_http_client(loop);
  TempDir dir;
  // Two hundred folders, each with a subfolder, make the initial recursive walk take a noticeable
  // time.
  for (int i = 0; i < 200; ++i) fs::make_dir(dir.file("vault/f" + std::to_string(i) + "/g"), true);
  fs::make_dir(dir.file("vault/sub"), true);
  RealHostServices host(loop, pool, *http, dir.path(), AllowList({}), UpdateConfig{}, {});
  std::vector<WatchEvent> events;
  std::vector<std::thread::id> receivedOn;
  std::unique_ptr<WatchHandle> handle;
  bool ready = false;
  const std::vector<std::string> roots{dir.file("vault")};
  spawn([&]() -> Task<void> {
    // The true argument makes the watch recursive. The callback records each event and the thread
    // it ran on.
    handle = co_await host.watch(roots, true, 100, [&](const WatchEvent& e) {
      events.push_back(e);
      receivedOn.push_back(std::this_thread::get_id());
    });
    ready = true;
  });
  // The tree is walked elsewhere: the loop gets control back at once.
  EXPECT_FALSE(ready);
  while (!ready) g_main_context_iteration(loop.context(), TRUE);
  auto waitForEvents = [&](size_t n) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (events.size() < n && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(loop.context(), FALSE);
  };
  // Two quick writes to the same file. The first event must name that path exactly once.
  fs::write_file(dir.file("vault/sub/a.md"), "x");
  fs::write_file(dir.file("vault/sub/a.md"), "y");
  waitForEvents(1);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].paths, std::vector<std::string>{dir.file("vault/sub/a.md")});
  // Events arrive on the thread that iterates the loop, which is the test's own thread.
  EXPECT_EQ(receivedOn[0], std::this_thread::get_id());
  // Deep folders and folders made after the start are watched too.
  events.clear();
  fs::write_file(dir.file("vault/f199/g/deep.md"), "x");
  waitForEvents(1);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].paths, std::vector<std::string>{dir.file("vault/f199/g/deep.md")});
  events.clear();
  fs::make_dir(dir.file("vault/new"), true);
  waitForEvents(1);  // the new folder's monitor is in place before its event is reported
  events.clear();
  fs::write_file(dir.file("vault/new/later.md"), "x");
  waitForEvents(1);
  ASSERT_FALSE(events.empty());
  // back() is used because the new folder may also produce events of its own.
  EXPECT_EQ(events.back().paths, std::vector<std::string>{dir.file("vault/new/later.md")});
  // After close, no further events may arrive.
  handle->close();
  events.clear();
  fs::write_file(dir.file("vault/sub/b.md"), "x");
  // About 300 ms of loop turns, in 30 steps of 10 ms, before checking that nothing came.
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    g_main_context_iteration(loop.context(), FALSE);
  }
  EXPECT_TRUE(events.empty());

  bool failed = false;
  const std::vector<std::string> missing{dir.file("nowhere")};
  // Watching a missing root fails with ENOENT. ready is reused as the completion flag and is
  // cleared when the task ends.
  spawn([&]() -> Task<void> {
    try {
      (void)co_await host.watch(missing, true, 100, [](const WatchEvent&) {});
    } catch (const HostError& e) {
      failed = e.code() == "ENOENT";
    }
    ready = false;
  });
  while (ready) g_main_context_iteration(loop.context(), TRUE);
  EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace orlinde
