/*
 * Registers bridge commands for the knowledge switch and the single chat; each handler checks its
 * arguments, calls the service and returns JSON. The count and flag checks throw
 * ChatArgumentError, which reports itself as InvalidArgumentError with a code. The lambdas hold
 * references, so the switch, the chat and the bridge must outlive the registrations.
 */
#include "agents/chat_commands.hpp"

#include <optional>

#include "agents/knowledge_switch.hpp"
#include "agents/single_chat.hpp"
#include "bridge/bridge.hpp"

namespace orlinde {
namespace {

class ChatArgumentError : public Error {
 public:
  ChatArgumentError(const std::string& message, std::string code) : Error(message, std::move(code)) {}
  std::string name() const override { return "InvalidArgumentError"; }
};

std::optional<size_t> optional_count(const Json& args, const char* name) {
  if (!args.is_object() || !args.contains(name) || args[name].is_null()) return std::nullopt;
  if (!args[name].is_number_integer() || args[name].get<int64_t>() < 1) {
    throw ChatArgumentError(std::string("参数必须是正整数: ") + name, "INVALID_ARGUMENT");
  }
  return static_cast<size_t>(args[name].get<int64_t>());
}

}  // namespace

void register_knowledge_switch_commands(Bridge& bridge, KnowledgeSwitch& knowledge) {
  bridge.add("agents.knowledgeSwitch", [&knowledge](Json) -> Task<Json> { co_return knowledge.view(); });
  bridge.add("agents.setKnowledgeSwitch", [&knowledge, &bridge](Json args) -> Task<Json> {
    if (!args.is_object() || !args.contains("enabled") || !args["enabled"].is_boolean()) {
      throw ChatArgumentError("参数必须是布尔值: enabled", "INVALID_ARGUMENT");
    }
    // A false result from setChosen means the choice was not stored, and it is reported as
    // STORE_WRITE_FAILED.
    if (!knowledge.setChosen(args["enabled"].get<bool>())) {
      throw ChatArgumentError("设置未能保存", "STORE_WRITE_FAILED");
    }
    Json view = knowledge.view();
    // The new view is emitted to listeners as well as returned to the caller.
    bridge.emit(kKnowledgeSwitchEvent, view);
    co_return view;
  });
  bridge.add("agents.readKnowledgeSource", [&knowledge](Json args) -> Task<Json> {
    std::string path = arg_string(args, "path");
    std::string text = co_await knowledge.readSource(path);
    co_return Json{{"path", path}, {"text", text}};
  });
}

void register_single_chat_commands(Bridge& bridge, SingleChat& chat) {
  bridge.add("agents.chatView", [&chat](Json args) -> Task<Json> {
    co_return chat.view(optional_count(args, "limit"));
  });
  bridge.add("agents.chatOlder", [&chat](Json args) -> Task<Json> {
    // Without a limit, 100 older messages are asked for.
    co_return chat.olderMessages(arg_string(args, "beforeId"), optional_count(args, "limit").value_or(100));
  });
  // Answers at once; the conversation changes arrive as events.
  bridge.add("agents.chatSend", [&chat](Json args) -> Task<Json> {
    chat.sendMessage(arg_string(args, "text"));
    co_return Json{{"isStreaming", chat.isStreaming()}};
  });
  // Answers with the view, so a page that missed the reply's end (a break in
  // its event stream) draws what the service holds.
  bridge.add("agents.chatStop", [&chat](Json args) -> Task<Json> {
    chat.stopReply();
    co_return chat.view(optional_count(args, "limit"));
  });
  bridge.add("agents.chatClear", [&chat](Json) -> Task<Json> {
    // Like chatSend, this answers with the streaming flag read after the call.
    chat.clearChat();
    co_return Json{{"isStreaming", chat.isStreaming()}};
  });
}

}  // namespace orlinde
