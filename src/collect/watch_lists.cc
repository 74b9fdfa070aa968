#include "collect/watch_lists.h"

namespace agent::collect {

WatchListHolder& GWatchLists() {
  static auto* const holder = new WatchListHolder;
  return *holder;
}

}  // namespace agent::collect
