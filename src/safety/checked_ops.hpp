// The checked wrappers: the host's file operations and HTTP requests behind
// the safety policy. Each runs its check first; a denial is raised as
// `SafetyDeniedError` and the operation is not started. After the check the
// operation runs and its result or error comes back unchanged.
//
// The file wrappers check the path twice: as written (lexically, as
// `check_path_access` does) and as the file system will resolve it, so a
// symbolic link inside the admitted folder that points outside it is refused
// with the same reason and message. For a path that does not exist yet
// (writes, mkdir) the nearest existing parent is resolved.
// Thread: loop thread only.
#pragma once

#include <string>
#include <vector>

#include "platform/host_services.hpp"
#include "platform/http_client.hpp"

namespace orlinde {

class SafetyService;

// The request's URL is checked, and so is every redirect target before the
// redirect is followed (a denied target raises SafetyDeniedError and is not
// contacted). Credentials are not carried to another origin (scheme, host
// or port).
Task<HttpResponse> checked_fetch(SafetyService& safety, HttpClient& http, HttpRequest request);

Task<std::string> checked_read_file(SafetyService& safety, HostServices& host, std::string path);
Task<std::string> checked_read_text_file(SafetyService& safety, HostServices& host, std::string path);
Task<void> checked_write_text_file(SafetyService& safety, HostServices& host, std::string path,
                                   std::string text);
// The bounded, non-blocking read of HostServices::read_text_prefix.
Task<std::string> checked_read_text_prefix(SafetyService& safety, HostServices& host, std::string path,
                                           size_t maxBytes);
// checked_read_text_prefix for many files at once, in a few trips to the
// workers whatever their number; nullopt for a file the policy refuses or
// that cannot be read.
Task<std::vector<std::optional<std::string>>> checked_read_text_prefixes(SafetyService& safety, HostServices& host,
                                                                         std::vector<std::string> paths,
                                                                         size_t maxBytes);
// checked_read_dir for many folders at once, likewise; nullopt for a folder
// refused or unreadable.
Task<std::vector<std::optional<std::vector<DirEntry>>>> checked_read_dirs(SafetyService& safety, HostServices& host,
                                                                          std::vector<std::string> paths);
// Writes through HostServices::replace_file (old or new text, never a part).
Task<void> checked_replace_file(SafetyService& safety, HostServices& host, std::string path, std::string bytes);
Task<std::vector<DirEntry>> checked_read_dir(SafetyService& safety, HostServices& host, std::string path);
// Creates missing parents; an existing directory is no error.
Task<void> checked_mkdir(SafetyService& safety, HostServices& host, std::string path);
Task<bool> checked_exists(SafetyService& safety, HostServices& host, std::string path);
Task<FileStat> checked_stat(SafetyService& safety, HostServices& host, std::string path);

// Both file checks without an operation: throws SafetyDeniedError when `path`
// is refused as written or as resolved.
Task<void> check_path_access_resolved(SafetyService& safety, HostServices& host, std::string path);

// The path as the file system resolves it: the real path of its longest
// existing leading part, followed by the rest of it (".." taken physically).
Task<std::string> resolve_real_path(HostServices& host, std::string path);

}  // namespace orlinde
