// Synchronous file-system operations behind `HostServices`. The real host runs
// them on the worker pool; the test fake runs them inline. Each throws
// `HostError` carrying the system's error text.
// Thread: any.
#pragma once

#include <string>
#include <vector>

#include "platform/host_services.hpp"

namespace orlinde::fs {

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes, bool append = false);
std::vector<DirEntry> read_dir(const std::string& path);
void make_dir(const std::string& path, bool recursive);
bool exists(const std::string& path);
FileStat stat(const std::string& path);
std::string real_path(const std::string& path);
// Replaces a file by writing a sibling and renaming it over the target.
void write_file_atomic(const std::string& path, const std::string& bytes);

}  // namespace orlinde::fs
