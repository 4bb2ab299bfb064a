// The safety subsystem's services for the program: the policy
// (`SafetyService`) and the level holder (`SafetyStore`), with the store's
// bridge commands registered.
// Thread: loop thread only.
#pragma once

#include <memory>

#include "app/app_context.hpp"

namespace orlinde {

class SafetyService;
class SafetyStore;

class SafetyModule : public Module {
 public:
  explicit SafetyModule(AppContext& rt);
  ~SafetyModule() override;

  SafetyService& policy() { return *policy_; }
  SafetyStore& store() { return *store_; }

 private:
  std::unique_ptr<SafetyService> policy_;
  std::unique_ptr<SafetyStore> store_;
};

}  // namespace orlinde
