#pragma once

#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace dravik::server::instance {

// Ids of instances whose wake-up is in progress. Its lock is its own and is
// never held together with the registry's.
class WakingSet {
 public:
  // True when the id was absent and is now added.
  bool insert(std::string_view id);
  bool contains(std::string_view id) const;
  void erase(std::string_view id);

 private:
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> ids_;
};

}  // namespace dravik::server::instance
