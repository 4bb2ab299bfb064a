/*
 * Tests OnboardingService, the five-step first-run flow of welcome, detection, profile,
 * installation and complete, over fakes on a ManualLoop whose clock moves only when a test
 * advances it. The Flow fixture gives the service lambdas for detection, the system report, the
 * plan and the install, plus a getter for installState; the fake install changes that state and
 * announces it through installChanged. Tests call an action, then settle() or after(ms) to run
 * what became ready, and read the JSON view. onChange keeps every view so step pacing can be
 * checked. The store is in memory and the safety policy is built over it, so tests seed store keys
 * to steer the scan folder and the skip defaults.
 */
#include "setup/onboarding.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/local_store.hpp"
#include "platform/error.hpp"
#include "platform/event_loop.hpp"
#include "profile/user_profile.hpp"
#include "safety/safety_service.hpp"
#include "support/fake_host.hpp"

namespace orlinde {
namespace {

using testing::FakeHostServices;
using testing::TempDir;

// The flow over fakes of detection, plan and queue, on the virtual clock.
// The installation takes 1 s of virtual time and leaves a summary in the
// progress state, as the setup service does.
struct Flow : ::testing::Test {
  // Members start in declaration order: host and policy take paths in tmp, and flow comes last
  // because the lambdas handed to it read the fields above.
  TempDir tmp;
  ManualLoop loop;
  FakeHostServices host{loop, tmp.file("appdata")};
  std::unique_ptr<LocalStore> store = LocalStore::inMemory();
  SafetyService policy{*store, tmp.file("appdata"), tmp.file("home")};
  std::string project = tmp.file("home/Company/project");
  // What the progress getter returns: the fake install changes it while it runs and leaves a
  // summary in it at the end.
  Json installState = Json{{"percent", 0}, {"summary", nullptr}, {"running", false}};
  int plans = 0, installs = 0;
  // When set, the fake throws this text. An empty optional means the call succeeds.
  std::optional<std::string> detectionFailure;
  std::optional<std::string> installFailure;
  std::vector<Json> views;
  // Built in the constructor body, because the install lambda calls flow->installChanged and so
  // needs flow at call time.
  std::unique_ptr<OnboardingService> flow;

  Flow() {
    tmp.write("home/Company/project/web/package.json", R"({"name":"web"})");
    tmp.write("home/Company/project/web/src/main.ts", "export const a = 1;");
    // Deps is filled by position, so the lambdas must stay in the order the struct declares.
    OnboardingService::Deps deps{
        loop,
        *store,
        policy,
        host,
        [this]() -> Task<HardwareInfo> {
          if (detectionFailure) throw Error(*detectionFailure, "DETECT");
          co_return HardwareInfo{};
        },
        []() -> Task<std::vector<SoftwareStatus>> { co_return std::vector<SoftwareStatus>{}; },
        []() -> Task<SystemReport> {
          SystemReport r;
          r.hardware.cpuArch = "x64";
          r.hardware.memoryGB = 16;
          r.software.push_back(SoftwareStatus{"node", "22.12.0", "22.0.0", "installed"});
          co_return r;
        },
        [this]() -> Task<Json> {
          // Counts plan fetches, so tests can tell when the installation step first asks for the
          // plan.
          ++plans;
          co_return Json{{"rows", Json::array({Json{{"name", "node"}, {"action", "install"}}})},
                         {"totalDownloadBytes", 30000000},
                         {"totalKnown", true}};
        },
        [this]() -> Task<QueueSummary> {
          ++installs;
          // running and 40 % are published before the sleep, so views during the 1000 ms show an
          // install under way.
          installState["running"] = true;
          installState["percent"] = 40;
          flow->installChanged();
          co_await loop.sleep(1000);
          // running is cleared before the failure check, so a failed install is never shown as
          // still running.
          installState["running"] = false;
          if (installFailure) throw Error(*installFailure, "X");
          QueueSummary s;
          s.total = 3;
          s.succeeded = 2;
          s.failed = 1;
          installState["percent"] = 100;
          installState["summary"] = to_json(s);
          co_return s;
        },
        [this] { return installState; },
        nullptr,
    };
    flow = std::make_unique<OnboardingService>(std::move(deps));
    flow->onChange([this](const Json& v) { views.push_back(v); });
  }
  // Runs what is ready now without moving the clock.
  Json settle() {
    // The predicate itself runs the ready callbacks and stops once a pass finds none, bounded by
    // 200 ms.
    loop.runUntil([&] { return loop.runPending() == 0; }, std::chrono::milliseconds(200));
    return flow->view();
  }
  Json after(int64_t ms) {
    // Moves the virtual clock first, so timers due by then fire in the settle that follows.
    loop.advance(ms);
    return settle();
  }
};

TEST_F(Flow, WalksTheFiveStepsWithTheirPacingAndFooter) {
  Json v = flow->open();
  EXPECT_EQ(v["currentStep"], "welcome");
  EXPECT_EQ(v["overallProgress"], 0);
  EXPECT_EQ(v["profileScan"]["scanDir"], project);

  v = flow->start();
  EXPECT_EQ(v["currentStep"], "detection");
  v = settle();
  // The fakes answer at once: the report waits 300 ms at 80 %, then 500 ms at 100 %.
  std::vector<int> paced;
  for (const auto& view : views) {
    int p = view["detection"]["progress"];
    if (view["currentStep"] == "detection" && (paced.empty() || paced.back() != p)) paced.push_back(p);
  }
  EXPECT_EQ(paced, (std::vector<int>{0, 10, 30, 60, 80}));
  EXPECT_EQ(v["overallProgress"], 20);
  // 299 ms in, the 80 % hold has not ended; one more millisecond makes it 300 and reaches 100 %.
  v = after(299);
  EXPECT_EQ(v["detection"]["progress"], 80);
  v = after(1);
  EXPECT_EQ(v["detection"]["progress"], 100);
  EXPECT_EQ(v["detection"]["message"], "系统检测完成");
  EXPECT_EQ(v["detection"]["hardware"]["cpuArch"], "x64");
  EXPECT_EQ(v["detection"]["software"][0]["status"], "installed");
  EXPECT_TRUE(v["steps"]["detection"]["completed"]);
  EXPECT_EQ(v["currentStep"], "detection");
  // The 500 ms hold at 100 % ends and the step moves to profile, raising overall progress from 20
  // to 25.
  v = after(500);
  EXPECT_EQ(v["currentStep"], "profile");
  EXPECT_EQ(v["overallProgress"], 25);

  // An emptied folder field starts nothing.
  v = flow->authorizeScan("  ");
  EXPECT_FALSE(v["profileScan"]["authorized"]);
  v = flow->authorizeScan(project);
  EXPECT_TRUE(v["profileScan"]["authorized"]);
  v = settle();
  EXPECT_EQ(v["profileScan"]["profile"]["industry"], "软件开发");
  EXPECT_EQ(v["profileScan"]["progress"]["percent"], 100);
  EXPECT_EQ(v["overallProgress"], 50);
  // Kept for the profile page.
  auto stored = store->getItem(kProfileKey);
  ASSERT_TRUE(stored);
  EXPECT_EQ(parse_json(*stored)->at("industry"), "软件开发");
  // The plan has not been fetched yet; that only happens on entering the installation step.
  EXPECT_EQ(plans, 0);
  v = after(500);
  EXPECT_EQ(v["currentStep"], "installation");

  // The plan is shown; nothing is installed before the user starts.
  EXPECT_EQ(plans, 1);
  EXPECT_EQ(installs, 0);
  EXPECT_EQ(v["plan"]["value"]["totalDownloadBytes"], 30000000);
  EXPECT_TRUE(v["installation"]["canStart"]);
  EXPECT_EQ(v["overallProgress"], 50);

  // The install starts at once and overall progress reads 60, while start and skip are both
  // disabled.
  v = flow->install();
  EXPECT_EQ(installs, 1);
  EXPECT_EQ(v["overallProgress"], 60);
  EXPECT_FALSE(v["installation"]["canStart"]);
  EXPECT_FALSE(v["installation"]["canSkip"]);
  // A second press while it runs starts nothing.
  flow->install();
  EXPECT_EQ(installs, 1);
  // 1000 ms ends the fake's sleep. The step is marked complete but stays current for the 500 ms
  // hold that follows.
  v = after(1000);
  EXPECT_TRUE(v["steps"]["installation"]["completed"]);
  EXPECT_EQ(v["currentStep"], "installation");
  v = after(500);
  EXPECT_EQ(v["currentStep"], "complete");
  EXPECT_EQ(v["overallProgress"], 100);
  // Reaching the complete step does not yet store the completion flag; only completeOnboarding
  // does.
  EXPECT_FALSE(store->getItem("orlinde-onboarding-completed"));

  v = flow->completeOnboarding();
  EXPECT_FALSE(v["visible"]);
  EXPECT_TRUE(v["steps"]["complete"]["completed"]);
  EXPECT_EQ(store->getItem("orlinde-onboarding-completed"), "true");
  EXPECT_FALSE(store->getItem("orlinde-onboarding-skipped"));
}

TEST_F(Flow, SkippingAStepMovesOnWithoutEndingOnboarding) {
  flow->start();
  settle();
  // 800 ms is the 300 ms hold at 80 % plus the 500 ms hold at 100 %, which lands on the profile
  // step.
  after(800);
  Json v = flow->skipProfile();
  EXPECT_EQ(v["currentStep"], "installation");
  EXPECT_TRUE(v["steps"]["profile"]["skipped"]);
  v = flow->skipInstallation();
  EXPECT_EQ(v["currentStep"], "complete");
  EXPECT_EQ(installs, 0);
  // Skipping single steps leaves the flow visible and stores no completion flag.
  EXPECT_FALSE(store->getItem("orlinde-onboarding-completed"));
  EXPECT_TRUE(flow->view()["visible"]);
}

TEST_F(Flow, SkipAllSeedsTheDefaultsButKeepsWhatTheUserChose) {
  // Values already present before skipAll: the test expects the safety record kept as it is and
  // the docker flag set to true.
  store->setItem("orlinde-safety-config", R"({"level":"strict"})");
  store->setItem("orlinde-docker-checked", "false");
  Json v = flow->skipAll();
  EXPECT_TRUE(v["skipped"]);
  EXPECT_FALSE(v["visible"]);
  EXPECT_EQ(store->getItem("orlinde-onboarding-completed"), "true");
  EXPECT_EQ(store->getItem("orlinde-onboarding-skipped"), "true");
  EXPECT_EQ(store->getItem("orlinde-safety-config"), R"({"level":"strict"})");
  EXPECT_EQ(store->getItem("orlinde-autotasks-completed"), "true");
  // skipAll writes a fixed model record when none is present.
  EXPECT_EQ(store->getItem("orlinde-model-config"),
            R"({"configured":true,"provider":"deepseek","model":"deepseek-chat"})");
  EXPECT_EQ(store->getItem("orlinde-docker-checked"), "true");
}

// Each failure stays on its step with its reason and a way to go again or on.
TEST_F(Flow, FailuresStayOnTheirStepWithAReasonAndARetry) {
  // The fake detection throws with this reason; the step must keep it and not move on.
  detectionFailure = "probe crashed";
  flow->start();
  Json v = settle();
  EXPECT_EQ(v["currentStep"], "detection");
  EXPECT_EQ(v["detection"]["error"], "probe crashed");
  EXPECT_EQ(v["steps"]["detection"]["error"], "probe crashed");
  EXPECT_FALSE(v["detection"]["running"]);
  // 5000 ms of virtual time passes without leaving detection, so a failure never advances by
  // itself.
  after(5000);
  EXPECT_EQ(flow->view()["currentStep"], "detection");
  detectionFailure.reset();
  flow->retryDetection();
  // After the retry, the same 300 + 500 ms of holds reach profile and clear the error.
  v = after(800);
  EXPECT_EQ(v["currentStep"], "profile");
  EXPECT_TRUE(v["detection"]["error"].is_null());

  std::string missing = project + "/nowhere";
  // The folder does not exist, so the error names the missing path.
  flow->authorizeScan(missing);
  v = after(1000);
  EXPECT_EQ(v["currentStep"], "profile");
  EXPECT_EQ(v["profileScan"]["error"], "目录不存在: " + missing);
  // A folder outside the project folder is refused by the safety policy.
  flow->authorizeScan(tmp.file("home"));
  v = after(1000);
  EXPECT_EQ(v["currentStep"], "profile");
  EXPECT_NE(v["profileScan"]["error"].get<std::string>().find("路径被安全策略拒绝"), std::string::npos);
  // Neither refused scan stored a profile.
  EXPECT_FALSE(store->getItem(kProfileKey));
  flow->authorizeScan(project);
  v = after(500);
  EXPECT_EQ(v["currentStep"], "installation");
  EXPECT_TRUE(v["profileScan"]["error"].is_null());

  // The optional is set, so the fake throws. The view is expected to show a fixed failure message.
  installFailure = "";
  flow->install();
  // 1500 ms covers the 1000 ms sleep plus 500, yet the flow stays on installation with start
  // enabled again.
  v = after(1500);
  EXPECT_EQ(v["currentStep"], "installation");
  EXPECT_EQ(v["installation"]["error"], "安装失败");
  EXPECT_TRUE(v["installation"]["canStart"]);
  installFailure.reset();
  flow->install();
  // The second install needs 1000 ms for the sleep and then the 500 ms hold before complete.
  after(1000);
  v = after(500);
  EXPECT_EQ(v["currentStep"], "complete");
  EXPECT_TRUE(v["installation"]["error"].is_null());
}

TEST_F(Flow, TheScanFolderFollowsTheConfiguredProjectFolder) {
  store->setItem("orlinde-safety-config", R"({"projectDirectory":"/srv/work/"})");
  // The policy is told to drop what it read before, so the new store value is used; the trailing
  // slash is removed in the scan folder.
  policy.invalidate_safety_config();
  EXPECT_EQ(flow->open()["profileScan"]["scanDir"], "/srv/work");
}

// Leaving the page mid-detection and coming back joins the detection under way.
TEST_F(Flow, ReturningDuringADetectionJoinsIt) {
  // settle() leaves detection waiting at 80 %. Reopening and starting again shows that same 80 %
  // instead of a new run.
  flow->start();
  settle();
  flow->open();
  Json v = flow->start();
  EXPECT_EQ(v["currentStep"], "detection");
  EXPECT_EQ(v["detection"]["progress"], 80);
  v = after(800);
  EXPECT_EQ(v["currentStep"], "profile");
}

TEST_F(Flow, AnExistingSafetyRecordSurvivesCompletion) {
  // A stored safety record is expected to come through completeOnboarding unchanged.
  std::string mine = R"({"level":"basic","fileAccess":"all","networkAccess":"all","configured":true})";
  store->setItem("orlinde-safety-config", mine);
  flow->completeOnboarding();
  EXPECT_EQ(store->getItem("orlinde-safety-config"), mine);
  EXPECT_EQ(store->getItem("orlinde-onboarding-completed"), "true");
  EXPECT_FALSE(store->getItem("orlinde-onboarding-skipped"));
}

}  // namespace
}  // namespace orlinde
