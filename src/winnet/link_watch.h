#pragma once
// The system's own word that this computer's links or IPv4 addresses changed, so that the
// usable links need not wait for their cache to age, nor the page for its next reload.
#include <functional>
#include <memory>

namespace winnet {

class LinkWatch {
 public:
  virtual ~LinkWatch() = default;  // stops the watch and waits for its thread
};

// Watches on a thread of its own: after each change (a burst of announcements counts once)
// the inventory's caches are forgotten, then `on_change` runs on that thread. Nothing when
// the platform cannot watch; the caches then age as before.
std::unique_ptr<LinkWatch> watch_links(std::function<void()> on_change);

}  // namespace winnet
