// The model tab's provider line: the name of the configured primary provider
// from "orlinde-model-config".
// Thread: loop thread only.
#pragma once

#include <string>

#include "platform/json.hpp"

namespace orlinde {

class LocalStore;

// {nameKey, name}: the catalog key of a known provider's name, else the raw
// id as `name`; "modelConfig.statusNotConfigured" when the record is
// missing, unreadable or names no primary provider.
Json provider_status(const std::string& storedRecord);
Json provider_status(LocalStore& store);

}  // namespace orlinde
