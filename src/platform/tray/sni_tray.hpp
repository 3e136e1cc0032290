#pragma once
// The notification-area icon on a Linux desktop: a StatusNotifierItem with a
// com.canonical.dbusmenu menu, published on the session bus and registered with the desktop's
// StatusNotifierWatcher. A desktop without a watcher (or without a host behind it) has no
// notification area, and build() says so.
#include <memory>
#include <string>

#include "platform/tray/tray_backend.hpp"

namespace vx::platform::tray {

class SniTray : public TrayBackend {
 public:
  // `bus_address` empty: the session bus of the environment. Construct, build and destroy it on
  // the thread that runs the GLib main context the desktop's calls should arrive on (the thread-
  // default context at build time); the handlers run there.
  explicit SniTray(std::string bus_address = {});
  ~SniTray() override;
  SniTray(const SniTray&) = delete;
  SniTray& operator=(const SniTray&) = delete;

  Status build(TrayOptions options) override;
  bool exists(std::string_view id) const override;
  Status set_item_text(std::string_view item_id, std::string text) override;

  // The bus name the item is published under; empty until built.
  std::string bus_name() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vx::platform::tray
