// The real host with its reads done on the calling thread, for the measuring
// tools: their figures are the conversion's and the walk's, not the worker
// pool's hop.
#pragma once

#include <string>
#include <vector>

#include "platform/fs_ops.hpp"
#include "platform/real_host.hpp"

namespace orlinde {

class DirectHost : public RealHostServices {
 public:
  using RealHostServices::RealHostServices;
  Task<std::string> read_file(std::string path) override { co_return fs::read_file(path); }
  Task<std::string> read_text_file(std::string path) override { co_return fs::read_file(path); }
  Task<std::vector<DirEntry>> read_dir(std::string path) override { co_return fs::read_dir(path); }
};

}  // namespace orlinde
