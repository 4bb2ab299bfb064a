#include "profile/module.hpp"

#include "agents/module.hpp"
#include "knowledge/module.hpp"
#include "profile/commands.hpp"
#include "profile/profile_page.hpp"
#include "safety/module.hpp"

namespace orlinde {

ProfileModule::ProfileModule(AppContext& rt, SafetyModule& safety, KnowledgeModule& knowledge, AgentsModule&) {
  // The services of this build that the skill registry's module paths name:
  // the agent registry and adapters (agents), the DeepSeek client (models),
  // vault, index and prompt builder (knowledge), the safety policy and the
  // device identity. The container service is not part of this build, so its
  // two skills record an error until it is.
  std::set<std::string> available = {"agent-protocol", "agent-adapters", "deepseek",       "obsidian-vault",
                                     "knowledge-search", "rag-pipeline",  "safety-service", "device-identity"};
  page_ = std::make_unique<ProfilePage>(ProfilePage::Services{rt.loop, rt.store, safety.policy(), rt.host,
                                                              knowledge.vault(), knowledge.index(),
                                                              make_service_resolver(std::move(available)), &rt.workers});
  register_profile_commands(rt.bridge, *page_);
}

ProfileModule::~ProfileModule() = default;

}  // namespace orlinde
