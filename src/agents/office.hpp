// What the office page draws: the boss's desk, the row of four working
// agents, and the side row (the power expert, then one desk per custom agent
// in stored order), each desk with the path a click goes to. The built-in
// desks' statuses are fixed values of the page, not live states.
// Thread: any.
#pragma once

#include "platform/json.hpp"

namespace orlinde {

class CustomAgentsService;

// {revision, boss, agents: [...], side: [...]}; a desk is {id, nameKey | name,
// roleKey, icon, status, chatTarget?, target, deletable}. `target` is null for
// an inactive desk, "/settings" for the boss, else "/chat?agent=" and the chat
// target (the id when there is none). `revision` is the custom list's.
Json office_view(const CustomAgentsService& custom);

}  // namespace orlinde
