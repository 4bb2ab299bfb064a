/*
 * Wraps the host's file and HTTP operations in the safety policy. Each single-path file wrapper
 * awaits check_path_access_resolved before calling the host. That check runs the lexical test,
 * then, when a file scope is set, compares the target's real path from resolve_real_path with the
 * real path of the scope's folder. The two batch readers use admitted_paths instead, which drops
 * refused paths silently and resolves the rest in one host.real_paths call. They then put each
 * result back at its index in the caller's order.
 */
#include "safety/checked_ops.hpp"

#include <optional>

#include "safety/normalize_path.hpp"
#include "safety/safety_config.hpp"
#include "safety/safety_service.hpp"
#include "platform/redirects.hpp"

namespace orlinde {

namespace {

// Non-empty segments other than ".": what the operating system walks.
std::vector<std::string> os_segments(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  // The loop runs until start passes the end, so the text after the last slash is taken too.
  // "a//b/./c/" gives {a, b, c}, and ".." is kept for resolve_real_path to handle.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(start, slash - start);
    if (!seg.empty() && seg != ".") out.emplace_back(seg);
    start = slash + 1;
  }
  return out;
}

std::string join_segments(const std::vector<std::string>& segs, size_t count, bool absolute) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    // Only an absolute path puts a slash before segment 0: ({a,b}, 2, true) gives "/a/b", and
    // ({a,b}, 1, false) gives "a".
    if (i || absolute) out += '/';
    out += segs[i];
  }
  // Zero segments stand for the root or the current folder.
  if (out.empty()) out = absolute ? "/" : ".";
  return out;
}

}  // namespace

Task<std::string> resolve_real_path(HostServices& host, std::string path) {
  const bool absolute = !path.empty() && path.front() == '/';
  const std::vector<std::string> segs = os_segments(path);
  // Tries the whole path first, then ever shorter leading parts, ending with "/" or "." when n is
  // 0.
  for (size_t n = segs.size();; --n) {
    std::optional<std::string> real;
    try {
      real = co_await host.real_path(join_segments(segs, n, absolute));
    } catch (const CancelledError&) {
      throw;
    } catch (const std::exception&) {
      // Not there (or not reachable): try its parent.
    }
    if (real) {
      // The part below the existing parent does not exist, so it holds no
      // links: ".." there is simply the parent.
      std::vector<std::string> resolved = os_segments(*real);
      // Example: for "/a/lnk/new/../f", where "/a/lnk" resolves to "/x/y", the rest "new", "..",
      // "f" gives "/x/y/f". A ".." at the root is dropped.
      for (size_t i = n; i < segs.size(); ++i) {
        if (segs[i] == "..") {
          if (!resolved.empty()) resolved.pop_back();
        } else {
          resolved.push_back(segs[i]);
        }
      }
      co_return join_segments(resolved, resolved.size(), true);
    }
    if (n == 0) break;
  }
  // Reached only when not even the root or the current folder resolves; the path is then
  // normalized lexically.
  co_return normalize_path(path);
}

Task<void> check_path_access_resolved(SafetyService& safety, HostServices& host, std::string path) {
  // The lexical check throws first, so a path refused as written never reaches the host.
  safety.check_path_access(path);
  // Taken before the first await, so both checks judge by the same level.
  std::optional<SafetyService::FileScope> scope = safety.file_scope();
  // Without a file scope there is no folder limit, and nothing is resolved.
  if (!scope) co_return;
  std::string realTarget = co_await resolve_real_path(host, path);
  // The folder is resolved too, so a folder reached through a link is compared by its real path.
  std::string realFolder = canonical_folder(co_await resolve_real_path(host, scope->folder));
  // The target passes when the real folder is a prefix of it, or when it equals the folder once a
  // slash is appended. That second test admits the folder itself when the folder text ends in a
  // slash.
  if (realTarget.compare(0, realFolder.size(), realFolder) != 0 && realTarget + "/" != realFolder)
    throw SafetyDeniedError::forReason(scope->reason, path);
}

Task<HttpResponse> checked_fetch(SafetyService& safety, HttpClient& http, HttpRequest request) {
  // The original URL is checked before anything is sent.
  safety.check_url_access(request.url);
  // Each redirect target passes the policy before anything is sent to it.
  co_return co_await follow_redirects(http, std::move(request),
                                      [&safety](const std::string& url) { safety.check_url_access(url); });
}

Task<std::string> checked_read_file(SafetyService& safety, HostServices& host, std::string path) {
  // path is passed to the check as a copy, so it is still whole when it is moved to the host
  // afterwards.
  co_await check_path_access_resolved(safety, host, path);
  co_return co_await host.read_file(std::move(path));
}

Task<std::string> checked_read_text_file(SafetyService& safety, HostServices& host, std::string path) {
  co_await check_path_access_resolved(safety, host, path);
  co_return co_await host.read_text_file(std::move(path));
}

Task<void> checked_write_text_file(SafetyService& safety, HostServices& host, std::string path,
                                   std::string text) {
  co_await check_path_access_resolved(safety, host, path);
  co_await host.write_text_file(std::move(path), std::move(text));
}

Task<std::string> checked_read_text_prefix(SafetyService& safety, HostServices& host, std::string path,
                                           size_t maxBytes) {
  co_await check_path_access_resolved(safety, host, path);
  co_return co_await host.read_text_prefix(std::move(path), maxBytes);
}

namespace {

// Indexes of the paths that pass the policy, as check_path_access_resolved
// judges them, with every real path resolved in one trip to the workers.
Task<std::vector<size_t>> admitted_paths(SafetyService& safety, HostServices& host,
                                         const std::vector<std::string>& paths) {
  // Only SafetyDeniedError is caught here; any other exception from the policy ends the whole
  // batch.
  std::vector<size_t> admitted;
  for (size_t i = 0; i < paths.size(); ++i) {
    try {
      safety.check_path_access(paths[i]);
      admitted.push_back(i);
    } catch (const SafetyDeniedError&) {
    }
  }
  // Taken before the first await, so every path is judged by the same level.
  std::optional<SafetyService::FileScope> scope = safety.file_scope();
  // Without a scope the lexical result stands, and with nothing admitted there is no host call to
  // make.
  if (!scope || admitted.empty()) co_return admitted;
  std::string realFolder = canonical_folder(co_await resolve_real_path(host, scope->folder));
  std::vector<std::string> asked;
  for (size_t i : admitted) asked.push_back(paths[i]);
  // Results are read by position: reals[k] stands for paths[admitted[k]].
  std::vector<std::optional<std::string>> reals = co_await host.real_paths(std::move(asked));
  std::vector<size_t> inside;
  for (size_t k = 0; k < admitted.size(); ++k) {
    // A path that does not resolve does not exist: there is nothing to read.
    if (!reals[k]) continue;
    const std::string& real = *reals[k];
    // Unlike the single-path check, no parent is resolved here; the same prefix-or-folder test
    // then applies.
    if (real.compare(0, realFolder.size(), realFolder) == 0 || real + "/" == realFolder) inside.push_back(admitted[k]);
  }
  co_return inside;
}

// Copies out the chosen paths in index order.
std::vector<std::string> pick(const std::vector<std::string>& paths, const std::vector<size_t>& indexes) {
  std::vector<std::string> out;
  out.reserve(indexes.size());
  for (size_t i : indexes) out.push_back(paths[i]);
  return out;
}

}  // namespace

Task<std::vector<std::optional<std::string>>> checked_read_text_prefixes(SafetyService& safety, HostServices& host,
                                                                         std::vector<std::string> paths,
                                                                         size_t maxBytes) {
  std::vector<size_t> admitted = co_await admitted_paths(safety, host, paths);
  // texts[k] is taken as the result for paths[admitted[k]].
  std::vector<std::optional<std::string>> texts = co_await host.read_text_prefixes(pick(paths, admitted), maxBytes);
  // Sized to the input and left as nullopt at every refused index, so callers can index it like
  // paths.
  std::vector<std::optional<std::string>> out(paths.size());
  for (size_t k = 0; k < admitted.size(); ++k) out[admitted[k]] = std::move(texts[k]);
  co_return out;
}

Task<std::vector<std::optional<std::vector<DirEntry>>>> checked_read_dirs(SafetyService& safety, HostServices& host,
                                                                          std::vector<std::string> paths) {
  std::vector<size_t> admitted = co_await admitted_paths(safety, host, paths);
  // The listings come back in the order of the admitted paths and are put back by index, as in
  // checked_read_text_prefixes.
  std::vector<std::optional<std::vector<DirEntry>>> lists = co_await host.read_dirs(pick(paths, admitted));
  std::vector<std::optional<std::vector<DirEntry>>> out(paths.size());
  for (size_t k = 0; k < admitted.size(); ++k) out[admitted[k]] = std::move(lists[k]);
  co_return out;
}

Task<void> checked_replace_file(SafetyService& safety, HostServices& host, std::string path, std::string bytes) {
  co_await check_path_access_resolved(safety, host, path);
  co_await host.replace_file(std::move(path), std::move(bytes));
}

Task<std::vector<DirEntry>> checked_read_dir(SafetyService& safety, HostServices& host, std::string path) {
  co_await check_path_access_resolved(safety, host, path);
  co_return co_await host.read_dir(std::move(path));
}

Task<void> checked_mkdir(SafetyService& safety, HostServices& host, std::string path) {
  co_await check_path_access_resolved(safety, host, path);
  co_await host.mkdir(std::move(path), true);
}

Task<bool> checked_exists(SafetyService& safety, HostServices& host, std::string path) {
  // The check runs for exists as well, so a refused path raises SafetyDeniedError instead of
  // returning false.
  co_await check_path_access_resolved(safety, host, path);
  co_return co_await host.exists(std::move(path));
}

Task<FileStat> checked_stat(SafetyService& safety, HostServices& host, std::string path) {
  co_await check_path_access_resolved(safety, host, path);
  co_return co_await host.stat(std::move(path));
}

}  // namespace orlinde
