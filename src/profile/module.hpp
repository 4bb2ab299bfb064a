// The profile subsystem for the program: the profile page's service over the
// program's one vault, index and safety policy, with its bridge commands
// ("profile.*"), and the resolver that tells the skill loader which of the
// program's services this build has.
// Thread: loop thread only.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "app/app_context.hpp"
#include "profile/skill_loader.hpp"

namespace orlinde {

class AgentsModule;
class DocumentSource;
class KnowledgeModule;
class ProfilePage;
class SafetyModule;

// Resolves the module paths in `available`; any other path fails with
// "Cannot find module '<path>'".
ServiceResolver make_service_resolver(std::set<std::string> available);

class ProfileModule : public Module {
 public:
  ProfileModule(AppContext& rt, SafetyModule& safety, KnowledgeModule& knowledge, AgentsModule& agents);
  ~ProfileModule() override;

  ProfilePage& page() { return *page_; }

 private:
  std::unique_ptr<DocumentSource> source_;
  std::unique_ptr<ProfilePage> page_;
};

}  // namespace orlinde
