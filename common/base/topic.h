// An event topic: its name and the type of its payload. Kept below every
// package so records can declare their topics without depending on the bus.
#pragma once

#include <string_view>

namespace quillon::base {

// Declared once per topic, e.g.
//   inline constexpr Topic<TaskID> kTopicTaskStart{"task.start"};
// so publishers and subscribers agree on the payload at compile time.
template <class Payload>
struct Topic {
  std::string_view name;
};

}  // namespace quillon::base
