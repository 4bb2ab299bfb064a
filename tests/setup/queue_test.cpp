/*
 * Tests InstallQueue and SetupService over SetupStack, with real processes, a PATH made of shell
 * scripts and a loopback file server. The queue's rows are python, node and the agents; each step
 * reports component, phase, percent and message through a progress callback. QueueStack joins each
 * report into one string so tests can look events up. SetupService wraps the queue with one run at
 * a time, single-row retry, a JSON view and agent-ready notifications that expire after thirty
 * seconds. The last test drives those on a ManualLoop without ever calling the installers.
 */
#include "setup/install_queue.hpp"

#include "installer_fixture.hpp"
#include "setup/setup_service.hpp"

namespace orlinde {
namespace {

namespace stdfs = std::filesystem;
using testing::SetupStack;

struct QueueStack : SetupStack {
  std::vector<std::string> events;
  // The lambda captures this, so the stack must outlive any queue run that uses it.
  QueueProgressFn progress() {
    return [this](const std::string& c, const std::string& p, int pct, const std::string& m) {
      events.push_back(c + " " + p + " " + std::to_string(pct) + " " + m);
    };
  }
};

TEST(InstallQueue, AFailedPythonIsSkippedTheRestRunsAndCheckpointsStay) {
  QueueStack s;
  s.withNode();
  s.path.script("python3", "echo 'Python 3.11.9'");
  // With the system folders off PATH no package manager is found, which is what makes python fail.
  s.path.only();
  s.addNpmAgent("codex", "codex", "1.2.3");
  InstallQueue queue{s.rt.loop, *s.installers, s.manifest};
  std::vector<QueueItemResult> completed;
  // true means skip errors: the failed python row is reported and the node and agent rows still
  // run.
  QueueSummary sum = s.rt.run(queue.run_install_queue(true, s.progress(), [&](const auto& items) { completed = items; }));
  EXPECT_EQ(sum.total, 3);
  EXPECT_EQ(sum.failed, 1);
  EXPECT_EQ(sum.succeeded, 2);
  EXPECT_FALSE(sum.allSucceeded);
  EXPECT_EQ(completed.size(), 3u);
  // The agents row reports its version as name and version joined by a colon.
  EXPECT_EQ(sum.results[2].version, "codex:1.2.3");
  auto has = [&](const std::string& e) { return std::find(s.events.begin(), s.events.end(), e) != s.events.end(); };
  EXPECT_TRUE(has("queue detecting 0 Preparing installation..."));
  EXPECT_TRUE(has("python error 0 Python failed, skipping: Python installation failed: Could not detect a supported "
                  "package manager (apt, pacman, yum, dnf, zypper)"));
  EXPECT_TRUE(has("node detecting 0 Installing Node.js..."));
  EXPECT_EQ(s.events.back(), "queue done 100 Installation complete");
  Json m = s.rt.run(s.manifest.read_manifest());
  // Five checkpoints stay behind after a run with a failure.
  EXPECT_EQ(m["checkpoints"].size(), 5u);
  EXPECT_EQ(m["checkpoints"]["queue-node-done"]["componentName"], "installer-queue");

  // Without skipErrors the queue stops after the failed item.
  s.events.clear();
  // With skipErrors false the run stops at the failing python row, so only one item is counted.
  sum = s.rt.run(queue.run_install_queue(false, s.progress()));
  EXPECT_EQ(sum.total, 1);
  EXPECT_EQ(s.events.back(), "queue done 100 Installation complete");
}

TEST(SetupService, OneRunAtATimeNotificationsRetryAndASecondRunDownloadsNothing) {
  QueueStack s;
  s.withNode();
  s.path.script("python3", "echo 'Python 3.12.4'");
  s.addNpmAgent("codex", "codex", "1.2.3");
  // The archive is tampered at first.
  std::string good = testing::node_archive().bytes, bad = good;
  // Flipping the low bit of one byte keeps the size but changes the digest, so verification fails.
  bad[100] ^= 1;
  s.server.put("/dist/v22.12.0/node-v22.12.0-linux-x64.tar.xz", bad);
  InstallQueue queue{s.rt.loop, *s.installers, s.manifest};
  SetupService service{s.rt.loop, s.detector, *s.installers, queue};
  std::vector<Json> views;
  service.addChangeListener([&](const Json& v) { views.push_back(v); });

  // Two starts, one run: the second joins.
  EXPECT_TRUE(service.start());
  // A second start while a run is going returns false and joins it.
  EXPECT_FALSE(service.start());
  QueueSummary sum = s.rt.run(service.install());
  // One hit: a verification failure does not fetch the archive again within the run.
  EXPECT_EQ(s.server.hits("/dist/v22.12.0/node-v22.12.0-linux-x64.tar.xz"), 1);
  EXPECT_EQ(sum.failed, 2);  // node, and the agents that need it
  Json v = service.view();
  EXPECT_EQ(v["rows"][1]["status"], "failed");
  EXPECT_EQ(v["rows"][1]["result"]["failedStep"], "verification");
  EXPECT_NE(v["rows"][1]["message"].get<std::string>().find("Checksum mismatch"), std::string::npos);
  EXPECT_EQ(v["summary"]["failed"], 2);
  EXPECT_EQ(v["message"], "安装完成");
  EXPECT_TRUE(v["notifications"].empty());  // python was already there

  // The server is fixed; the row alone is retried.
  s.server.put("/dist/v22.12.0/node-v22.12.0-linux-x64.tar.xz", good);
  // Only the node row is run again. On success the summary drops to one failure and a Node.js
  // notification appears.
  QueueItemResult node = s.rt.run(service.retry("node"));
  EXPECT_TRUE(node.success);
  v = service.view();
  EXPECT_EQ(v["rows"][1]["status"], "done");
  EXPECT_EQ(v["summary"]["failed"], 1);
  ASSERT_EQ(v["notifications"].size(), 1u);
  EXPECT_EQ(v["notifications"][0]["agentName"], "Node.js");
  EXPECT_EQ(v["notifications"][0]["version"], "22.12.0");
  EXPECT_TRUE(s.rt.run(service.retry("agents")).success);
  EXPECT_EQ(service.view()["summary"]["failed"], 0);
  // A retry name that matches no row throws.
  EXPECT_THROW(service.startRetry("everything"), Error);

  // Everything there: a new run downloads nothing and succeeds throughout.
  int hits = s.server.totalHits();
  sum = s.rt.run(service.install());
  EXPECT_EQ(s.server.totalHits(), hits);
  EXPECT_EQ(sum.succeeded, 3);
  EXPECT_TRUE(sum.allSucceeded);
  // An agent already installed reports an empty version and alreadyInstalled.
  EXPECT_EQ(sum.results[2].version, "");
  EXPECT_TRUE(sum.results[2].alreadyInstalled);
  // A run with no failures leaves no checkpoints.
  EXPECT_TRUE(s.rt.run(s.manifest.read_manifest())["checkpoints"].empty());
}

TEST(SetupService, NotificationsExpireAfterThirtySecondsAndPhasesAreNormalised) {
  ManualLoop loop;
  testing::TempDir tmp;
  testing::FakeHostServices host(loop, tmp.path());
  // Only the progress state is exercised: the installers are never called.
  SystemDetector detector({host, SetupPlatform{}, tmp.path()});
  WorkerPool workers(loop, 1);
  InstallerManifest manifest(loop, workers, tmp.path());
  auto http = make_curl_http_client(loop);
  ToolInstallers installers({loop, workers, host, *http, manifest, detector, tmp.path()});
  InstallQueue queue(loop, installers, manifest);
  SetupService service(loop, detector, installers, queue);
  // Notifications land at 0 ms and at 10000 ms; the two later ones share a millisecond yet get
  // distinct timestamps.
  service.notify_agent_ready("Node.js", "22.0.0");
  loop.advance(10000);
  service.notify_agent_ready("Agents", "codex:1.2.3");
  service.notify_agent_ready("Agents", "x");  // same millisecond: an identity of its own
  Json v = service.view();
  ASSERT_EQ(v["notifications"].size(), 3u);
  EXPECT_NE(v["notifications"][1]["timestamp"], v["notifications"][2]["timestamp"]);
  // The clock is now 30000: the first notice is 30000 ms old and gone, so it is dropped at exactly
  // thirty seconds.
  loop.advance(20000);
  EXPECT_EQ(service.view()["notifications"].size(), 2u);
  service.dismiss_notification(v["notifications"][1]["timestamp"].get<int64_t>());
  EXPECT_EQ(service.view()["notifications"].size(), 1u);
  // The clock is now 40000, and the last notice, stamped one millisecond after 10000, is 29999 ms
  // old; one more millisecond expires it.
  loop.advance(10000);
  EXPECT_EQ(service.view()["notifications"].size(), 1u);  // the last one came a millisecond later
  loop.advance(1);
  EXPECT_TRUE(service.view()["notifications"].empty());

  // An unknown phase is shown as installing and a negative percent as 0.
  service.update_install_progress("node", "unpacking", -5, "x");
  EXPECT_EQ(service.view()["phase"], "installing");
  EXPECT_EQ(service.view()["percent"], 0);
  EXPECT_EQ(normalize_phase("verifying"), "verifying");
}

}  // namespace
}  // namespace orlinde
