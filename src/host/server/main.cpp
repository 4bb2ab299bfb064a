// orlinde-server: the interface and the bridge over HTTP on loopback, for the
// container mode and for browser tests.
//   orlinde-server [--port N] [--host ADDR] [--public-port N] [--data-dir DIR] [--setup-pins FILE]
//                  [--update-endpoint URL] [--update-key BASE64] [--update-program PATH]
// --host 0.0.0.0 listens on every interface, which only a container should
// do (its engine then publishes the port on the host's loopback);
// --public-port is the port the browser uses there, which the Host and
// Origin checks and the printed address name.
// --setup-pins replaces the built-in table of pinned downloads with a JSON
// list of {component, version, platform, file, sha256} (browser tests serve
// archives they build themselves); what is downloaded is still verified.
// The --update-* options name another update server (plain http allowed on
// loopback only), its Ed25519 release key, and the program file an update
// replaces and restarts. An update restarts this program with the same
// address and access token, so open pages reconnect by themselves.
// Prints one line when ready: "Orlinde server: http://127.0.0.1:PORT/?token=TOKEN".
#include <glib-unix.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "platform/huge_pages.hpp"
#include "bridge/bridge.hpp"
#include "host/application.hpp"
#include "host/embed/ui_documents.hpp"
#include "host/server/http_host.hpp"
#include "host/embed/startup.hpp"
#include "platform/fs_ops.hpp"
#include "setup/downloads.hpp"

using namespace orlinde;

namespace {

struct Args {
  int port = 3000;
  int publicPort = 0;
  std::string host = "127.0.0.1";
  std::string dataDir;
  std::string setupPins;
  std::string updateEndpoint;
  std::string updateKey;
  std::string updateProgram;
};

// Handed from a program to the one its update restarts, and nowhere else: the
// pages' access token and bridge key, so an open page goes on working.
constexpr const char* kResumeTokenVariable = "ORLINDE_SERVER_RESUME_TOKEN";
constexpr const char* kResumeKeyVariable = "ORLINDE_SERVER_RESUME_KEY";

// The variable's value when this run was restarted by an update and it is
// well formed; the variable is cleared at once so no program started later
// inherits it.
std::string take_resumed(const char* name, bool (*wellFormed)(std::string_view)) {
  const char* v = std::getenv(name);
  std::string value = v ? v : "";
  ::unsetenv(name);
  return wellFormed(value) ? value : "";
}

bool is_access_token(std::string_view token) {
  if (token.size() != 64) return false;
  for (char c : token) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool parse_args(int argc, char** argv, Args& out) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& dst) {
      if (i + 1 >= argc) return false;
      dst = argv[++i];
      return true;
    };
    auto port = [&](int& dst) {
      std::string v;
      if (!value(v)) return false;
      char* end = nullptr;
      long p = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || !end || *end || p < 0 || p > 65535) return false;
      dst = static_cast<int>(p);
      return true;
    };
    if (a == "--port") {
      if (!port(out.port)) return false;
    } else if (a == "--public-port") {
      if (!port(out.publicPort)) return false;
    } else if (a == "--host" && value(out.host)) {
    } else if (a == "--data-dir" && value(out.dataDir)) {
    } else if (a == "--setup-pins" && value(out.setupPins)) {
    } else if (a == "--update-endpoint" && value(out.updateEndpoint)) {
    } else if (a == "--update-key" && value(out.updateKey)) {
    } else if (a == "--update-program" && value(out.updateProgram)) {
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  use_huge_page_heap(argv);
  prepare_stdio();
  Args args;
  if (!parse_args(argc, argv, args)) {
    std::cerr << "usage: orlinde-server [--port N] [--host ADDR] [--public-port N] [--data-dir DIR] [--setup-pins FILE]\n"
                 "                      [--update-endpoint URL] [--update-key BASE64] [--update-program PATH]\n";
    return 2;
  }
  try {
    GLibLoop loop;
    Application::Options opts;
    opts.dataDir = args.dataDir;
    opts.argv.assign(argv, argv + argc);
    opts.updateEndpoint = args.updateEndpoint;
    opts.updatePublicKey = args.updateKey;
    opts.updateProgramPath = args.updateProgram;
    std::string token = take_resumed(kResumeTokenVariable, is_access_token);
    if (token.empty()) token = new_access_token();
    opts.invokeKey = take_resumed(kResumeKeyVariable, is_invoke_key);
    if (opts.invokeKey.empty()) opts.invokeKey = make_invoke_key();
    opts.restartEnvironment = {{kResumeTokenVariable, token}, {kResumeKeyVariable, opts.invokeKey}};
    if (!args.setupPins.empty()) {
      auto parsed = parse_json(fs::read_text_prefix(args.setupPins, 1 << 20));
      opts.setupPins = parsed ? pins_from_json(*parsed) : std::vector<PinnedDownload>{};
      if (opts.setupPins.empty()) {
        std::cerr << "orlinde-server: " << args.setupPins << " holds no pinned downloads\n";
        return 2;
      }
    }
    Application app(loop, opts);

    Bridge& bridge = app.bridge();
    HttpHost server(
        loop, ui_documents(), bridge.invokeKey(),
        [&bridge](std::string message, std::function<void(std::string)> reply) {
          // Only requests that passed the Host, Origin and token checks get here.
          bridge.handle(message, true, std::move(reply));
        },
        [&args, &token] {
          HttpHost::Options o;
          o.bindHost = args.host;
          o.port = args.port;
          o.publicPort = args.publicPort;
          o.token = token;
          return o;
        }());
    bridge.setEventSink([&server](const std::string& event, const Json& payload) { server.broadcast(event, payload); });
    if (!server.start()) {
      std::cerr << "orlinde-server: " << server.error() << "\n";
      return 1;
    }
    std::printf("Orlinde server: %s\n", server.url().c_str());
    std::fflush(stdout);

    auto quit = +[](gpointer data) -> gboolean {
      static_cast<GLibLoop*>(data)->quit();
      return G_SOURCE_REMOVE;
    };
    g_unix_signal_add(SIGINT, quit, &loop);
    g_unix_signal_add(SIGTERM, quit, &loop);
    loop.run();
    bridge.setEventSink({});
    server.stop();
  } catch (const std::exception& e) {
    std::cerr << "orlinde-server: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
