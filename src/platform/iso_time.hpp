// Milliseconds since the epoch as ISO 8601 in UTC ("2026-01-02T03:04:05.006Z"),
// the time format of every stored record.
// Thread: any.
#pragma once

#include <cstdint>
#include <string>

namespace orlinde {

std::string iso_time(int64_t ms);

}  // namespace orlinde
