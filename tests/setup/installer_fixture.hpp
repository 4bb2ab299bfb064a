// A whole setup stack on the real runtime for the installer and queue tests:
// a data folder under a home with an apostrophe and spaces, PATH fixtures, a
// loopback server standing in for the Node.js site, the npm registry and the
// Python package index, and the artefacts they serve, built in the test:
// a Node.js archive made from this machine's node and npm, an `npm pack`ed
// tiny package with its lockfile, and a wheel.
#pragma once

#include <sodium.h>

#include <filesystem>

#include "archive_builder.hpp"
#include "platform/sha256.hpp"
#include "platform/text.hpp"
#include "setup/detector.hpp"
#include "setup/installers.hpp"
#include "setup/manifest.hpp"
#include "setup_fixture.hpp"

namespace orlinde::testing {

namespace stdfs = std::filesystem;

inline void add_tree(std::vector<ArchiveEntry>& out, const std::string& src, const std::string& prefix) {
  out.push_back({prefix, 'd'});
  for (auto it = stdfs::recursive_directory_iterator(src); it != stdfs::recursive_directory_iterator(); ++it) {
    std::string rel = stdfs::relative(it->path(), src).string();
    std::string name = prefix + "/" + rel;
    if (it->is_symlink()) {
      out.push_back({name, 'l', stdfs::read_symlink(it->path()).string()});
    } else if (it->is_directory()) {
      out.push_back({name, 'd'});
    } else if (it->is_regular_file()) {
      auto perms = stdfs::status(it->path()).permissions();
      out.push_back({name, 'f', read_file(it->path()), (perms & stdfs::perms::owner_exec) != stdfs::perms::none ? 0755 : 0644});
    }
  }
}

// The Node.js release the tests serve: a launcher that says it is 22.12.0
// and hands everything else to this machine's node, with this machine's npm.
struct NodeArchive {
  std::string bytes, sha256;
};
inline const NodeArchive& node_archive() {
  static NodeArchive archive = [] {
    TempDir tmp;
    std::string top = "node-v22.12.0-linux-x64";
    std::vector<ArchiveEntry> entries = {
        {top, 'd'},
        {top + "/bin", 'd'},
        {top + "/bin/node", 'f',
         "#!/bin/sh\nif [ \"$1\" = --version ]; then echo v22.12.0; exit 0; fi\nexec /usr/bin/node \"$@\"\n", 0755},
        {top + "/bin/npm", 'l', "../lib/node_modules/npm/bin/npm-cli.js"},
        {top + "/lib", 'd'},
        {top + "/lib/node_modules", 'd'},
    };
    std::vector<ArchiveEntry> npm;
    add_tree(npm, "/usr/lib/node_modules/npm", top + "/lib/node_modules/npm");
    for (auto& e : npm)
      if (e.path.find("/npm/docs") == std::string::npos && e.path.find("/npm/man") == std::string::npos)
        entries.push_back(std::move(e));
    build_archive(tmp.file("node.tar.xz"), entries, "tar.xz");
    NodeArchive a;
    a.bytes = read_file(tmp.file("node.tar.xz"));
    a.sha256 = sha256_hex(a.bytes);
    return a;
  }();
  return archive;
}

inline std::string npm_integrity(const std::string& bytes) {
  unsigned char out[crypto_hash_sha512_BYTES];
  crypto_hash_sha512(out, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return "sha512-" + base64_encode(std::string_view(reinterpret_cast<char*>(out), sizeof out));
}

// A tiny npm package providing the command `command`, packed by the real npm.
inline std::string npm_pack(const std::string& name, const std::string& version, const std::string& command) {
  TempDir tmp;
  write_file(tmp.file("pkg/package.json"), Json{{"name", name}, {"version", version}, {"bin", Json{{command, "cli.js"}}}}.dump());
  write_file(tmp.file("pkg/cli.js"), "#!/usr/bin/env node\nconsole.log('" + name + " " + version + "');\n", true);
  std::string cmd = "cd '" + tmp.file("pkg") + "' && PATH=/usr/bin:/bin /usr/bin/npm pack --silent >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("npm pack failed");
  return read_file(tmp.file("pkg/" + name + "-" + version + ".tgz"));
}

// A pure-Python wheel of "hermes-agent" with a `hermes` console script.
inline std::string hermes_wheel(const std::string& version) {
  TempDir tmp;
  std::string info = "hermes_agent-" + version + ".dist-info";
  std::vector<ArchiveEntry> entries = {
      {"hermes_agent/__init__.py", 'f', "__version__ = '" + version + "'\n\ndef main():\n    print('hermes " + version + "')\n"},
      {info + "/METADATA", 'f', "Metadata-Version: 2.1\nName: hermes-agent\nVersion: " + version + "\n"},
      {info + "/WHEEL", 'f', "Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n"},
      {info + "/entry_points.txt", 'f', "[console_scripts]\nhermes = hermes_agent:main\n"},
      {info + "/RECORD", 'f', "hermes_agent/__init__.py,,\n" + info + "/METADATA,,\n" + info + "/WHEEL,,\n" + info +
                                  "/entry_points.txt,,\n" + info + "/RECORD,,\n"},
  };
  build_archive(tmp.file("w.zip"), entries, "zip");
  return read_file(tmp.file("w.zip"));
}

class SetupStack {
 public:
  TempDir tmp;
  std::string data = tmp.file("O'Brien home/app data");
  PathFixture path{tmp.file("bin")};
  RealRuntime rt{data};
  FileServer server;
  SystemDetector detector{{rt.host, SetupPlatform{"linux", "x64"}, data, 5000}};
  InstallerManifest manifest{rt.loop, rt.workers, data};
  std::unique_ptr<ToolInstallers> installers;
  std::vector<std::string> reports;

  SetupStack() {
    // npm's own retries of a failed fetch take minutes; here a failure is final.
    ::setenv("npm_config_fetch_retries", "0", 1);
    stdfs::create_directories(data);
    ToolInstallers::Deps deps{rt.loop, rt.workers, rt.host, *rt.http, manifest, detector, data};
    deps.pins = {};
    deps.agents = {};
    std::string origin = server.origin();
    deps.sources = [origin] {
      SetupSources s;
      s.nodeDistributionSite = origin;
      s.pythonIndexUrl = origin + "/simple";
      s.npmRegistry = origin + "/npm";
      return s;
    };
    deps.installTimeoutMs = 120000;
    deps_ = std::make_unique<ToolInstallers::Deps>(deps);
    rebuild();
    // The machine's node (v20) is not the one under test.
    path.missing("node");
    path.missing("npm");
  }

  // Serves the Node.js archive (built once per test program; it is large).
  SetupStack& withNode() {
    const NodeArchive& node = node_archive();
    server.put("/dist/v22.12.0/node-v22.12.0-linux-x64.tar.xz", node.bytes);
    deps_->pins = {{"node", "22.12.0", "linux-x64", "node-v22.12.0-linux-x64.tar.xz", node.sha256}};
    rebuild();
    return *this;
  }

  // Serves a tiny package as the npm tool `key` and adds it to the agent table.
  void addNpmAgent(const std::string& key, const std::string& command, const std::string& version) {
    std::string name = "tiny-" + key;
    std::string tgz = npm_pack(name, version, command);
    std::string tarballPath = "/npm/" + name + "/-/" + name + "-" + version + ".tgz";
    server.put(tarballPath, tgz);
    AgentSpec spec{key, key == "codex" ? "Codex" : "CC (Claude Code)", "npm", name, version, {command}, "1.0.0", "", ""};
    Json lock{{"name", "orlinde-" + key},
              {"version", "0.0.1"},
              {"lockfileVersion", 3},
              {"requires", true},
              {"packages",
               Json{{"", Json{{"name", "orlinde-" + key}, {"version", "0.0.1"}, {"dependencies", Json{{name, version}}}}},
                    {"node_modules/" + name, Json{{"version", version},
                                                  {"resolved", server.origin() + tarballPath},
                                                  {"integrity", npm_integrity(tgz)},
                                                  {"bin", Json{{command, "cli.js"}}}}}}}};
    spec.lockfile = lock.dump(2);
    deps_->agents.push_back(spec);
    rebuild();
  }
  void addPipAgent(const std::string& version) {
    std::string wheel = hermes_wheel(version);
    std::string file = "hermes_agent-" + version + "-py3-none-any.whl";
    server.put("/files/" + file, wheel);
    server.put("/simple/hermes-agent/", "<!DOCTYPE html><html><body><a href=\"/files/" + file + "#sha256=" +
                                            sha256_hex(wheel) + "\">" + file + "</a></body></html>");
    deps_->agents.push_back(AgentSpec{"hermes", "Hermes", "pip", "hermes-agent", version, {"hermes"}, "0.12.0", "", "3.11.0"});
    rebuild();
  }
  void rebuild() { installers = std::make_unique<ToolInstallers>(*deps_); }
  ToolInstallers::Deps& deps() { return *deps_; }

  InstallProgressFn recorder() {
    return [this](const std::string& phase, int pct, const std::string& msg) {
      reports.push_back(phase + " " + std::to_string(pct) + " " + msg);
    };
  }
  std::string tools() const { return data + "/tools"; }

 private:
  std::unique_ptr<ToolInstallers::Deps> deps_;
};

}  // namespace orlinde::testing
