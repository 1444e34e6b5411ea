// The in-process topic bus for download task events. Handlers run
// synchronously on the publisher's thread, in subscription order.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

namespace quillon::event {

using Handler = std::function<void(const std::any& payload)>;

class Bus {
 public:
  void Subscribe(const std::string& topic, Handler handler);
  // Calls every handler of topic; a topic without handlers does nothing.
  // The handler list is copied under the read lock and called after it is
  // released, so handlers may publish or subscribe themselves.
  void Publish(const std::string& topic, const std::any& payload) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::vector<Handler>> subscribers_;
};

}  // namespace quillon::event
