// Synchronous file-system operations behind `HostServices`. The real host runs
// them on the worker pool; the test fake runs them inline. Each throws
// `HostError` carrying the system's error text.
// Thread: any.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/host_services.hpp"

namespace orlinde::fs {

// Regular files only (a FIFO, device, socket or folder throws at once, without
// waiting), at most `maxBytes` (a larger file, or one that grows past it
// while being read, throws "FILE_TOO_LARGE").
inline constexpr size_t kMaxReadBytes = size_t{256} << 20;
std::string read_file(const std::string& path, size_t maxBytes = kMaxReadBytes);
// See HostServices::read_text_prefix.
std::string read_text_prefix(const std::string& path, size_t maxBytes);
// The length of `bytes` without a UTF-8 sequence cut off at its end.
size_t utf8_complete_length(std::string_view bytes);
void write_file(const std::string& path, const std::string& bytes, bool append = false);
std::vector<DirEntry> read_dir(const std::string& path);
void make_dir(const std::string& path, bool recursive);
bool exists(const std::string& path);
FileStat stat(const std::string& path);
std::string real_path(const std::string& path);
// Whether a file lies anywhere below `path` (symbolic links to folders are
// not followed; unreadable folders are passed over). The walk gives up after
// `maxEntries` entries and then answers true: a folder that large is not empty.
bool folder_holds_file(const std::string& path, size_t maxEntries = 20000);
// Replaces a file by writing a sibling of its own (unique name, flushed to
// disk) and renaming it over the target.
void write_file_atomic(const std::string& path, const std::string& bytes);

}  // namespace orlinde::fs
