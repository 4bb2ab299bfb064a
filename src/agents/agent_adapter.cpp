/*
 * Turns a task result and an agent capability into the JSON records named in the header, adding
 * the error member only when the result carries one.
 */
#include "agents/agent_adapter.hpp"

namespace orlinde {

Json to_json(const TaskResult& r) {
  Json j = Json::object();
  j["taskId"] = r.taskId;
  j["status"] = r.status;
  j["content"] = r.content;
  j["contentType"] = r.contentType;
  if (r.error) j["error"] = Json{{"code", r.error->code}, {"message", r.error->message}};
  j["completedAt"] = r.completedAt;
  return j;
}

Json to_json(const AgentCapability& c) {
  return Json{{"id", c.id}, {"name", c.name}, {"description", c.description}, {"tasks", c.tasks}};
}

}  // namespace orlinde
