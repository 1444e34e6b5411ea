// A bus topic: its name and the type of its payload.
#pragma once

#include <string_view>

namespace quillon::event {

// Declared once per topic, e.g.
//   inline constexpr Topic<TaskID> kTopicTaskStart{"task.start"};
// so publishers and subscribers agree on the payload at compile time.
template <class Payload>
struct Topic {
  std::string_view name;
};

}  // namespace quillon::event
