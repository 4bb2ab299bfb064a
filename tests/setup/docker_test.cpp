// The container service against a fake Docker Engine on a Unix socket and on
// loopback TCP, through the real libcurl client: which engine is used, how a
// missing, stopped or forbidden engine is told apart, the exact container
// name, the markers, and the guide's timers on the virtual clock.
#include <algorithm>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/local_store.hpp"
#include "platform/http_client.hpp"
#include "platform/manual_loop.hpp"
#include "platform/worker_pool.hpp"
#include "setup/docker_container_service.hpp"
#include "setup/docker_detector.hpp"
#include "setup/docker_guide.hpp"
#include "setup/fake_docker_engine.hpp"
#include "support/fake_host.hpp"
#include "support/run_task.hpp"

namespace orlinde {
namespace {

using testing::EngineAnswer;
using testing::FakeDockerEngine;

// A port on loopback that nothing listens on: connections are refused at once.
int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 in the zeroed address asks the kernel for any free port, which getsockname then reads
  // back.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // The socket is closed without listen(), so nothing accepts on that port and a connect to it is
  // refused.
  close(fd);
  return ntohs(addr.sin_port);
}

// A socket file that nobody listens on, as a stopped daemon leaves behind.
void stale_socket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // At most one byte less than sun_path is copied, so the zeroed struct keeps a closing NUL; a
  // longer path would be cut.
  path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
  // bind creates the socket file, and closing without listen leaves that file on disk with nobody
  // accepting: the path exists, but a connect fails.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
}

// The paths the fake engine is routed on, as the service asks for them; the image path carries the
// tag orlinde:latest.
constexpr const char* kImage = "/images/orlinde:latest/json";
constexpr const char* kContainers = "/containers/json";

struct DockerFixture : ::testing::Test {
  testing::TempDir tmp;
  ManualLoop loop;
  WorkerPool workers{loop, 1};
  std::unique_ptr<HttpClient> http = make_curl_http_client(loop);
  std::unique_ptr<LocalStore> store = LocalStore::inMemory();
  // A TCP endpoint that refuses at once, so in most rows only the socket paths decide the result.
  std::string noTcp = "http://127.0.0.1:" + std::to_string(closed_port());

  std::string sock(const std::string& name) { return tmp.file(name); }
  // Waits (in real time, running the loop) for a condition that the fake
  // engine's thread changes without waking the loop.
  bool poll(const std::function<bool()>& done) {
    // Each round gives the loop at most 5 ms of real time, so 4000 rounds give up after about 20
    // s; the last call reports whether the condition was met.
    for (int i = 0; i < 4000 && !done(); ++i) loop.runUntil(done, std::chrono::milliseconds(5));
    return done();
  }

  DockerEngine engine(DockerEndpoints endpoints) {
    return DockerEngine(DockerEngine::Deps{loop, workers, *http, std::move(endpoints)});
  }
  DockerStatus detect(DockerEndpoints endpoints) {
    // Each detection builds its own engine, so nothing carries over between rows.
    DockerEngine e = engine(std::move(endpoints));
    return testing::run_task(loop, e.detect_docker());
  }
};

TEST_F(DockerFixture, DetectionTellsTheEngineStatesApart) {
  auto running = FakeDockerEngine::onSocket(sock("running.sock"));
  running->route("/version", EngineAnswer{200, R"({"Version":"24.0.7","ApiVersion":"1.43"})"});
  auto bare = FakeDockerEngine::onSocket(sock("bare.sock"));
  bare->route("/version", EngineAnswer{200, R"({"ApiVersion":"1.43"})"});
  auto failing = FakeDockerEngine::onSocket(sock("failing.sock"));
  failing->route("/version", EngineAnswer{500, R"({"message":"boom"})"});
  auto garbled = FakeDockerEngine::onSocket(sock("garbled.sock"));
  garbled->route("/version", EngineAnswer{200, "<html>"});
  auto tcp = FakeDockerEngine::onLoopback();
  tcp->route("/version", EngineAnswer{200, R"({"Version":"20.10.24"})"});
  stale_socket(sock("stale.sock"));
  // A docker program in the bin folder is found by the row that names that folder as its third
  // endpoint, and counts as installed with no engine reachable.
  tmp.write("bin/docker", "#!/bin/sh\n");
  std::filesystem::permissions(tmp.file("bin/docker"), std::filesystem::perms::owner_all);

  struct Row {
    const char* name;
    DockerEndpoints endpoints;
    bool installed, running;
    std::string problem;
    std::optional<std::string> version;
  };
  std::string missing = sock("missing.sock");
  // Each row lists the socket paths tried in order, the TCP base, and a folder to look for the
  // client in (empty for none). Any socket file counts as installed, even a stale one or one
  // answering with an error or a body that is not JSON. Running needs a readable answer, and a
  // body without Version gives "unknown".
  std::vector<Row> rows = {
      {"no engine at all", {{missing}, noTcp, ""}, false, false, "notInstalled", std::nullopt},
      {"a stale socket: stopped", {{sock("stale.sock")}, noTcp, ""}, true, false, "notRunning", std::nullopt},
      {"only the client: stopped", {{missing}, noTcp, tmp.file("bin")}, true, false, "notRunning", std::nullopt},
      {"running on the socket", {{sock("running.sock")}, noTcp, ""}, true, true, "", "24.0.7"},
      {"no Version member", {{sock("bare.sock")}, noTcp, ""}, true, true, "", "unknown"},
      {"an error status", {{sock("failing.sock")}, noTcp, ""}, true, false, "notRunning", std::nullopt},
      {"an unreadable body", {{sock("garbled.sock")}, noTcp, ""}, true, false, "notRunning", std::nullopt},
      {"the rootless socket second", {{missing, sock("running.sock")}, noTcp, ""}, true, true, "", "24.0.7"},
      {"TCP as the last resort", {{missing, sock("stale.sock")}, tcp->base(), ""}, true, true, "", "20.10.24"},
      {"a socket before TCP", {{sock("running.sock")}, tcp->base(), ""}, true, true, "", "24.0.7"},
  };
  for (const auto& r : rows) {
    DockerStatus s = detect(r.endpoints);
    EXPECT_EQ(s.installed, r.installed) << r.name;
    EXPECT_EQ(s.running, r.running) << r.name;
    // composeAvailable is expected to follow running in every row.
    EXPECT_EQ(s.composeAvailable, r.running) << r.name;
    EXPECT_EQ(s.problem, r.problem) << r.name;
    EXPECT_EQ(s.version, r.version) << r.name;
  }
  // The socket answered first: TCP was never asked.
  EXPECT_EQ(tcp->seen().size(), 1u);
}

TEST_F(DockerFixture, AnEngineThatNeverAnswersIsGivenUpAfterTheLimit) {
  auto hung = FakeDockerEngine::onSocket(sock("hung.sock"));
  // With the third member set, this route is expected never to answer.
  hung->route("/version", EngineAnswer{200, "", true});
  hung->route(kImage, EngineAnswer{200, "", true});
  DockerEngine e = engine({{sock("hung.sock")}, "", ""});
  DockerContainerService service(e, *store);

  std::optional<DockerStatus> status;
  auto detection = spawn([&]() -> Task<void> { status = co_await e.detect_docker(); });
  // Waits in real time until the request has reached the fake engine, so the limit is timed from a
  // request that is really pending.
  ASSERT_TRUE(poll([&] { return hung->seen().size() == 1; }));
  // One millisecond short of kDockerQueryLimitMs nothing is decided; the last millisecond makes
  // detection give up.
  loop.advance(kDockerQueryLimitMs - 1);
  loop.runPending();
  EXPECT_FALSE(status);
  loop.advance(1);
  ASSERT_TRUE(loop.runUntil([&] { return status.has_value(); }));
  EXPECT_FALSE(status->running);
  EXPECT_EQ(status->problem, "notRunning");  // something listens, so it is there

  std::optional<bool> exists;
  auto query = spawn([&]() -> Task<void> { exists = co_await service.image_exists(); });
  ASSERT_TRUE(poll([&] { return hung->seen().size() == 2; }));
  // The image query has its own limit: a full kDockerQueryLimitMs after it is seen, it ends as not
  // existing.
  loop.advance(kDockerQueryLimitMs);
  ASSERT_TRUE(loop.runUntil([&] { return exists.has_value(); }));
  EXPECT_FALSE(*exists);
}

// The permission case needs a user the socket's mode shuts out, which root
// never is: the test runs itself again as "nobody" through setpriv, and that
// run checks what detection says.
TEST_F(DockerFixture, ASocketThisUserMayNotOpenNamesTheGroupFix) {
  // The child run finds the socket path in this variable and only checks detection, returning
  // before any of the parent's setup.
  if (const char* path = std::getenv("ORLINDE_DENIED_SOCKET")) {
    DockerStatus s = detect({{path}, noTcp, ""});
    EXPECT_EQ(s.problem, "noPermission");
    EXPECT_TRUE(s.installed);
    EXPECT_FALSE(s.running);
    EXPECT_EQ(s.socket, path);
    return;
  }
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a part of the test as another user";
  if (system("command -v setpriv >/dev/null 2>&1") != 0) GTEST_SKIP() << "setpriv (util-linux) is not installed";
  char self[4096];
  // readlink does not end its result with a NUL, hence the room left for one and the assignment
  // below; the path is this very test program, so the child can run it again.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  // A folder "nobody" may enter, holding a socket only root may open.
  char dirTemplate[] = "/tmp/orlinde-denied-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  std::string dir = dirTemplate;
  // mkdtemp makes the folder 0700; 0755 lets nobody enter it, while the socket's 0600 keeps nobody
  // from connecting.
  chmod(dir.c_str(), 0755);
  auto denied = FakeDockerEngine::onSocket(dir + "/docker.sock", 0600);
  denied->route("/version", EngineAnswer{200, R"({"Version":"24.0.7"})"});
  // 65534 is the uid and gid of nobody, as the comment above says. --clear-groups drops root's
  // extra groups so no group grants access. The filter runs only this test in the child, and its
  // output goes to out.txt.
  std::string cmd = "ORLINDE_DENIED_SOCKET=" + dir + "/docker.sock setpriv --reuid=65534 --regid=65534 --clear-groups " +
                    std::string(self) + " --gtest_filter=DockerFixture.ASocketThisUserMayNotOpenNamesTheGroupFix" +
                    " >" + dir + "/out.txt 2>&1";
  int rc = system(cmd.c_str());
  std::ifstream out(dir + "/out.txt");
  std::string output((std::istreambuf_iterator<char>(out)), {});
  // When nobody cannot run this program, setpriv reports that it failed to execute; that is
  // treated as a skip, not a failure.
  if (output.find("failed to execute") != std::string::npos)
    GTEST_SKIP() << "this test program is not executable by nobody: " << output;
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << output;
  // The child's summary must show one test passed, so a skip in the child does not pass here.
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  // Root itself is let in: the same socket reads as running.
  EXPECT_TRUE(detect({{dir + "/docker.sock"}, noTcp, ""}).running);
  // The fake engine is stopped before its folder is removed.
  denied.reset();
  std::filesystem::remove_all(dir);
}

// Each unit step divides by 1024 and prints one decimal. Zero and negative sizes print "0 B" with
// no decimal. GB is the largest unit, so 1 TiB prints "1024.0 GB", and 5e15 / 1024^3 gives
// 4656612.87, printed as 4656612.9.
TEST(DockerFormat, FormatSize) {
  struct Row {
    double bytes;
    const char* text;
  } rows[] = {
      {0, "0 B"},
      {-5, "0 B"},
      {512, "512.0 B"},
      {1023, "1023.0 B"},
      {1024, "1.0 KB"},
      {1572864, "1.5 MB"},
      {1024.0 * 1024 * 1024, "1.0 GB"},
      {1024.0 * 1024 * 1024 * 1024, "1024.0 GB"},  // past the table: stays in GB
      {5e15, "4656612.9 GB"},
  };
  for (const auto& r : rows) EXPECT_EQ(format_size(r.bytes), r.text) << r.bytes;
  // A hostile size keeps all its digits and its unit.
  std::string huge = format_size(1e300);
  EXPECT_GT(huge.size(), 290u);
  EXPECT_EQ(huge.substr(huge.size() - 3), " GB");
}

TEST(DockerFormat, ContainerFromTheListIsTheOneNamedExactly) {
  Json list = Json::parse(R"([
    {"Id":"dddddddddddddddddddd","Names":["/orlinde-db"],"State":"running","Status":"Up 1 hour","Ports":[]},
    {"Id":"0123456789abcdef0123","Names":["/orlinde"],"State":"exited","Status":"Exited (0) 2 minutes ago",
     "Created":1700000000,
     "Ports":[{"PrivatePort":80,"PublicPort":3000,"Type":"tcp","IP":"127.0.0.1"},{"PrivatePort":443,"Type":"tcp"}]}
  ])");
  // Only the exact name /orlinde matches, not /orlinde-db. The id is cut to 12 characters and
  // "exited" maps to "stopped". A port with no public side shows "?". Created, in Unix seconds,
  // becomes ISO text in UTC with milliseconds.
  auto info = container_from_list(list, "orlinde");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->id, "0123456789ab");
  EXPECT_EQ(info->name, "orlinde");
  EXPECT_EQ(info->state, "stopped");
  EXPECT_EQ(info->status, "Exited (0) 2 minutes ago");
  EXPECT_EQ(info->ports, "3000:80/tcp, ?:443/tcp");
  EXPECT_EQ(info->createdAt, "2023-11-14T22:13:20.000Z");

  // No matching name, a body that is not an array and an empty array all give nothing.
  EXPECT_FALSE(container_from_list(Json::parse(R"([{"Names":["/orlinde-db"],"State":"running"}])"), "orlinde"));
  EXPECT_FALSE(container_from_list(Json::parse(R"({"Names":["/orlinde"]})"), "orlinde"));
  EXPECT_FALSE(container_from_list(Json::array(), "orlinde"));

  // Only the name known: the defaults stand in.
  auto bare = container_from_list(Json::parse(R"([{"Names":["/orlinde"],"State":"running"}])"), "orlinde");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->id, "unknown");
  EXPECT_EQ(bare->status, "running");
  EXPECT_EQ(bare->ports, "none");
  EXPECT_EQ(bare->createdAt, "");
}

TEST(DockerFormat, CopyableRunCommandPublishesOnLoopbackOnly) {
  auto commands = setup_commands();
  ASSERT_EQ(commands.size(), 4u);
  EXPECT_EQ(commands[2].command,
            "docker run -d --name orlinde -p 127.0.0.1:3000:80 -v orlinde-data:/var/lib/orlinde orlinde:latest");
  // The build inputs the commands name are where they say.
  for (const char* file : {"docker/compose.yaml", "docker/Dockerfile", "docker/build.sh"})
    EXPECT_TRUE(std::filesystem::exists(std::string(ORLINDE_SOURCE_DIR) + "/" + file)) << file;
  EXPECT_NE(commands[0].command.find("docker/compose.yaml"), std::string::npos);
  EXPECT_NE(commands[1].command.find("docker/Dockerfile"), std::string::npos);
  EXPECT_EQ(commands[3].command, "docker ps --filter \"name=orlinde\"");
  // The last management command removes the container and then its image, joined by && so the
  // second step runs only after the first succeeds.
  EXPECT_EQ(management_commands().back().command, "docker rm -f orlinde && docker rmi orlinde:latest");
}

TEST_F(DockerFixture, ImageAndContainerQueries) {
  auto e = FakeDockerEngine::onSocket(sock("engine.sock"));
  DockerEngine eng = engine({{sock("engine.sock")}, noTcp, ""});
  DockerContainerService service(eng, *store);

  // No image: the stale marker goes.
  store->setItem(kContainerBuiltKey, "true");
  EXPECT_FALSE(testing::run_task(loop, service.is_container_built()));
  EXPECT_FALSE(store->getItem(kContainerBuiltKey));
  ImageInfo none = testing::run_task(loop, service.get_image_info());
  EXPECT_EQ(to_json(none), (Json{{"built", false}, {"tag", "orlinde:latest"}}));

  // 1572864 bytes is 1.5 × 1048576, which format_size shows as 1.5 MB.
  e->route(kImage, EngineAnswer{200, R"({"Size":1572864,"Created":"2026-01-02T03:04:05.123Z"})"});
  ImageInfo built = testing::run_task(loop, service.get_image_info());
  EXPECT_EQ(to_json(built), (Json{{"built", true},
                                  {"tag", "orlinde:latest"},
                                  {"size", "1.5 MB"},
                                  {"createdAt", "2026-01-02T03:04:05.123Z"}}));
  EXPECT_TRUE(testing::run_task(loop, service.is_container_built()));
  EXPECT_FALSE(store->getItem(kContainerBuiltKey));  // only the guide sets it
  // A size of 0 and no Created leave size and createdAt out of the view, while the image still
  // counts as built.
  e->route(kImage, EngineAnswer{200, R"({"Size":0})"});
  EXPECT_EQ(to_json(testing::run_task(loop, service.get_image_info())), (Json{{"built", true}, {"tag", "orlinde:latest"}}));

  // The decoy is listed first, as the engine's name filter matches parts of names.
  e->route(kContainers, EngineAnswer{200, R"([{"Id":"decoy","Names":["/orlinde-db"],"State":"running"}])"});
  EXPECT_FALSE(testing::run_task(loop, service.get_container_info()));
  e->route(kContainers, EngineAnswer{200, R"([{"Id":"decoy","Names":["/orlinde-db"],"State":"running"},
      {"Id":"abc","Names":["/orlinde"],"State":"running","Status":"Up 5 seconds",
       "Ports":[{"PrivatePort":80,"PublicPort":3000,"Type":"tcp"}]}])"});
  auto info = testing::run_task(loop, service.get_container_info());
  ASSERT_TRUE(info);
  EXPECT_EQ(to_json(*info), (Json{{"id", "abc"},
                                  {"name", "orlinde"},
                                  {"state", "running"},
                                  {"ports", "3000:80/tcp"},
                                  {"createdAt", ""},
                                  {"status", "Up 5 seconds"}}));
  ASSERT_FALSE(e->seen().empty());
  // The list is asked for with all=true, so stopped containers are included, plus a name filter in
  // the query.
  EXPECT_EQ(e->seen().back().query, "all=true&filters=%7B%22name%22%3A%5B%22orlinde%22%5D%7D");
  // An error status and a body that is not a list both give no container.
  e->route(kContainers, EngineAnswer{500, "{}"});
  EXPECT_FALSE(testing::run_task(loop, service.get_container_info()));
  e->route(kContainers, EngineAnswer{200, R"({"not":"a list"})"});
  EXPECT_FALSE(testing::run_task(loop, service.get_container_info()));
}

TEST(DockerGuideOs, FromThePlatformName) {
  struct Row {
    const char* name;
    const char* os;
  } rows[] = {{"mac", "mac"},         {"MacIntel", "mac"}, {"darwin", "mac"},   {"windows", "windows"},
              {"Win32", "windows"},   {"linux", "linux"},  {"Linux x86_64", "linux"}, {"freebsd", "unknown"},
              {"", "unknown"}};
  // Capitalised and longer names such as "MacIntel", "Win32" and "Linux x86_64" map like their
  // short forms, and "darwin" counts as mac; anything else, the empty name included, is unknown.
  for (const auto& r : rows) EXPECT_EQ(guide_os(r.name), r.os) << r.name;
}

struct GuideFixture : DockerFixture {
  // Each guide test gets its own fake engine on engine.sock; the callback keeps every announced
  // view in order, so states passed through quickly can still be checked.
  std::unique_ptr<FakeDockerEngine> fake = FakeDockerEngine::onSocket(sock("engine.sock"));
  DockerEngine eng = engine({{sock("engine.sock")}, noTcp, ""});
  DockerContainerService service{eng, *store};
  std::vector<Json> views;
  DockerGuide guide{DockerGuide::Deps{loop, eng, service, "linux", [this](const Json& v) { views.push_back(v); }}};

  Json view() { return guide.view(); }
  // Runs the loop (real I/O included) until the guide's view satisfies `done`.
  bool until(const std::function<bool(const Json&)>& done) {
    return loop.runUntil([&] { return done(guide.view()); });
  }
};

TEST_F(GuideFixture, DetectionThenStepThreeOnTheClock) {
  fake->route("/version", EngineAnswer{200, R"({"Version":"24.0.7"})"});
  guide.open();
  EXPECT_EQ(view()["detection"], "detecting");
  // Advancing 1999 ms and then 1 ms brackets the start of detection exactly.
  loop.advance(1999);
  loop.runPending();
  EXPECT_TRUE(fake->seen().empty());  // nothing asked before the 2000 ms
  loop.advance(1);
  ASSERT_TRUE(until([](const Json& v) { return v["detection"] == "done"; }));
  EXPECT_EQ(view()["status"]["version"], "24.0.7");
  // Finishing detection stores the checked marker before any step change.
  EXPECT_EQ(store->getItem(kDockerCheckedKey), "true");
  // 800 ms after detection, a running engine moves the guide from step 1 straight to step 3,
  // passing over step 2.
  loop.advance(799);
  EXPECT_EQ(view()["step"], 1);
  loop.advance(1);
  EXPECT_EQ(view()["step"], 3);
  // Step 3 then queries the image and the container; with no routes neither is found, and the
  // built marker stays unset.
  ASSERT_TRUE(until([](const Json& v) { return v["image"].is_object(); }));
  EXPECT_EQ(view()["image"]["built"], false);
  EXPECT_TRUE(view()["container"].is_null());
  EXPECT_FALSE(store->getItem(kContainerBuiltKey));
  // Views carry a growing revision.
  for (size_t i = 1; i < views.size(); ++i) EXPECT_GT(views[i]["revision"], views[i - 1]["revision"]);
}

TEST_F(GuideFixture, ABuildThatLeavesNoImageOpensTheCommands) {
  // containerize() goes straight to the image check, without the 2000 ms detection wait.
  guide.containerize();
  ASSERT_TRUE(until([](const Json& v) { return v["image"].is_object(); }));
  guide.build();
  EXPECT_EQ(view()["build"], "building");
  // The build waits 1500, 2000, 2500 and 2000 ms, 8000 in all; one millisecond before the end it
  // is still building.
  loop.advance(1500 + 2000 + 2500 + 1999);
  EXPECT_EQ(view()["build"], "building");
  size_t asked = fake->seen().size();
  loop.advance(1);
  // The check's real I/O may already be answered here: "checking" is looked
  // for among the views announced on the way.
  ASSERT_TRUE(until([](const Json& v) { return v["build"] == "idle"; }));
  EXPECT_TRUE(std::any_of(views.begin(), views.end(), [](const Json& v) { return v["build"] == "checking"; }));
  EXPECT_EQ(view()["message"], "dockerGuide.buildCliHint");
  EXPECT_EQ(view()["showCommands"], true);
  EXPECT_EQ(fake->seen().size(), asked + 2);  // one image and one container query

  // The image is there on the retry.
  fake->route(kImage, EngineAnswer{200, R"({"Size":2048})"});
  // Starting a build clears the earlier message at once.
  guide.build();
  EXPECT_EQ(view()["message"], "");
  // 8000 ms covers the whole wait; with the image now present, the build ends done, showing 2048
  // bytes as "2.0 KB" and setting the built marker.
  loop.advance(8000);
  ASSERT_TRUE(until([](const Json& v) { return v["build"] == "done"; }));
  EXPECT_EQ(view()["image"]["size"], "2.0 KB");
  EXPECT_EQ(store->getItem(kContainerBuiltKey), "true");
  EXPECT_EQ(guide.startUsing(), "/chat");
  EXPECT_EQ(store->getItem(kDockerCheckedKey), "true");
}

TEST_F(GuideFixture, AFailedRecheckFromTheInstallGuideStaysThere) {
  guide.open();
  loop.advance(2000);
  ASSERT_TRUE(until([](const Json& v) { return v["detection"] == "done"; }));
  EXPECT_EQ(view()["status"]["problem"], "notRunning");  // the socket exists, /version fails
  // Rechecking from the install guide drops the old status at once and detects again after 2000
  // ms.
  guide.showInstall();
  guide.recheck();
  EXPECT_TRUE(view()["status"].is_null());
  loop.advance(2000);
  ASSERT_TRUE(until([](const Json& v) { return v["detection"] == "done"; }));
  // Even 5000 ms later, the failed recheck leaves the guide on step 2.
  loop.advance(5000);
  EXPECT_EQ(view()["step"], 2);
  // skip() sets the checked marker and leads to /chat without setting the built marker.
  EXPECT_EQ(guide.skip(), "/chat");
  EXPECT_EQ(store->getItem(kDockerCheckedKey), "true");
  EXPECT_FALSE(store->getItem(kContainerBuiltKey));
}

// Debian's docker.io client, pointed at the fake engine, reads the same
// answers from the same paths as the service does.
TEST_F(DockerFixture, TheRealDockerClientAgreesWithTheFakeEngine) {
  if (system("command -v docker >/dev/null 2>&1") != 0) GTEST_SKIP() << "the docker client (docker.io) is not installed";
  auto e = FakeDockerEngine::onSocket(sock("cli.sock"));
  // The routes give what the client reads: a ping answer and a version body with the API and
  // platform fields.
  e->route("/_ping", EngineAnswer{200, "OK"});
  e->route("/version", EngineAnswer{200, R"({"Version":"24.0.7","ApiVersion":"1.41","MinAPIVersion":"1.12",)"
                                         R"("Os":"linux","Arch":"amd64"})"});
  e->route(kImage, EngineAnswer{200, R"({"Id":"sha256:abc","RepoTags":["orlinde:latest"],"Size":1572864})"});
  e->route(kContainers, EngineAnswer{200, R"([{"Id":"decoy","Names":["/orlinde-db"],"State":"running"},
      {"Id":"abc","Names":["/orlinde"],"State":"running","Status":"Up","Ports":[]}])"});
  auto run = [&](const std::string& args) {
    std::string out = tmp.file("cli.out");
    // DOCKER_HOST points the client at the fake socket, and both output streams go to one file
    // that is read back as text.
    std::string cmd = "DOCKER_HOST=unix://" + sock("cli.sock") + " docker " + args + " >" + out + " 2>&1";
    int rc = system(cmd.c_str());
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(rc, 0) << args << ": " << text;
    return text;
  };
  EXPECT_EQ(run("version --format '{{.Server.Version}}'"), "24.0.7\n");
  EXPECT_EQ(run("image inspect --format '{{.Size}}' orlinde:latest"), "1572864\n");
  // The client's own name filter lists the decoy too: the service must not.
  EXPECT_EQ(run("ps -a --filter name=orlinde --format '{{.Names}}'"), "orlinde-db\norlinde\n");
  bool sawImagePath = false;
  // The client reached the image through the same path the service uses.
  for (const auto& r : e->seen()) sawImagePath = sawImagePath || r.path == kImage;
  EXPECT_TRUE(sawImagePath);
}

}  // namespace
}  // namespace orlinde
