// What the child-process plugin's platform parts share (kit/src/process_common.cpp).
#pragma once

#include <cstddef>

#include "kit/process.h"

namespace kit::detail {

// What an event holds in memory while it waits, for the event channel's budget.
[[nodiscard]] std::size_t event_weight(const ProcessEvent& event);

}  // namespace kit::detail
