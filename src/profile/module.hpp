// The profile subsystem for the program: the profile page's service over the
// program's one vault, index and safety policy, with its bridge commands
// ("profile.*"), and the resolver that tells the skill loader which of the
// program's services this build has.
// Thread: loop thread only.
#pragma once

#include <memory>
#include <string>

#include "app/app_context.hpp"

namespace orlinde {

class AgentsModule;
class KnowledgeModule;
class ProfilePage;
class SafetyModule;

class ProfileModule : public Module {
 public:
  ProfileModule(AppContext& rt, SafetyModule& safety, KnowledgeModule& knowledge, AgentsModule& agents);
  ~ProfileModule() override;

  ProfilePage& page() { return *page_; }

 private:
  std::unique_ptr<ProfilePage> page_;
};

}  // namespace orlinde
