// The shape in which an agent is offered to an agent registry, the result an
// agent returns for a task, and the registry interface. The program contains
// no registry; the custom agents service attaches one when given.
// Thread: loop thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/task.hpp"

namespace orlinde {

struct AgentCapability {
  std::string id;
  std::string name;
  std::string description;
  std::vector<std::string> tasks;
};

struct TaskError {
  std::string code;
  std::string message;
};

struct TaskResult {
  std::string taskId;
  std::string status;
  std::string content;
  std::string contentType = "text";
  std::optional<TaskError> error;
  int64_t completedAt = 0;
};

// {taskId, status, content, contentType, error?: {code, message}, completedAt}
Json to_json(const TaskResult& r);
// {id, name, description, tasks}
Json to_json(const AgentCapability& c);

class AgentAdapter {
 public:
  virtual ~AgentAdapter() = default;
  virtual const std::string& id() const = 0;
  virtual const std::string& name() const = 0;
  virtual const std::string& type() const = 0;
  virtual const std::vector<AgentCapability>& capabilities() const = 0;
  virtual const std::string& status() const = 0;
  // Runs a task (a record of which the adapter uses "id"). A failure is a
  // result with status "error", never an exception.
  virtual Task<TaskResult> execute(Json task, Json context) = 0;
  virtual void cancel(const std::string& taskId) = 0;
};

// The registry interface. (`register` is a C++ keyword, hence `registerAgent`.)
class AgentRegistry {
 public:
  virtual ~AgentRegistry() = default;
  // Adds or replaces the adapter under its id.
  virtual void registerAgent(std::shared_ptr<AgentAdapter> adapter) = 0;
  virtual void unregister(const std::string& agentId) = 0;
  virtual std::vector<std::shared_ptr<AgentAdapter>> getAllAgents() const = 0;
};

}  // namespace orlinde
