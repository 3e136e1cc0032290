#pragma once
// Each case of a benchmark in a fresh process on an X server of its own: a case's first run is then a
// real first run after start, and no case inherits another's windows, heap or caches.
// The program runs itself again with `--case NAME`; cases named on the command line run alone.
#include <cairo-xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
// Xlib names a type of its own Status.
#undef Status
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "support/memory.hpp"
#include "support/xvfb_server.hpp"

namespace vxbench {

// A case's process starts as the program does (large freed buffers kept, in the engine's processes
// too; GTK on the display) and gets a fresh data folder named after `prefix`; nothing when there is
// no display.
inline std::optional<std::filesystem::path> start_case_process(const char* prefix) {
  vx::memory::keep_large_buffers();
  vx::memory::keep_large_buffers_in_children();
  int argc = 0;
  if (!gtk_init_check(&argc, nullptr)) {
    std::fprintf(stderr, "no display\n");
    return std::nullopt;
  }
  // A real screen has been drawn on before anything of ours shows; a fresh Xvfb's framebuffer has
  // not, and the first window drawn on each part of it would pay for its pages.
  GdkWindow* root = gdk_get_default_root_window();
  cairo_surface_t* surface = cairo_xlib_surface_create(
      GDK_WINDOW_XDISPLAY(root), GDK_WINDOW_XID(root), GDK_VISUAL_XVISUAL(gdk_window_get_visual(root)),
      gdk_window_get_width(root), gdk_window_get_height(root));
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 0.25, 0.3, 0.35);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  gdk_display_sync(gdk_display_get_default());
  std::string dir_template = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  return std::filesystem::path(mkdtemp(dir_template.data()));
}

// `Case` has a `name`; `xvfb` gives a case's Xvfb arguments; `environment` sets what a child needs
// beyond DISPLAY, in the child, before the program starts again. Answers the program's exit code: 0
// when every case ended with 0.
template <class Case, std::size_t N>
int run_cases_in_children(int argc, char** argv, const Case (&cases)[N],
                          const std::function<std::vector<std::string>(const std::type_identity_t<Case>&)>& xvfb,
                          const std::function<int(const std::type_identity_t<Case>&)>& child,
                          const std::function<void(const std::type_identity_t<Case>&)>& environment = {}) {
  if (argc == 3 && std::string_view(argv[1]) == "--case") {
    for (const Case& c : cases) {
      if (std::string_view(c.name) == argv[2]) return child(c);
    }
    std::fprintf(stderr, "no case %s\n", argv[2]);
    return 2;
  }
  std::vector<const Case*> chosen;
  for (const Case& c : cases) {
    bool named = argc <= 1;
    for (int i = 1; i < argc; ++i) named = named || std::string_view(c.name) == argv[i];
    if (named) chosen.push_back(&c);
  }
  if (chosen.empty()) {
    std::fprintf(stderr, "no such case; the cases are:");
    for (const Case& c : cases) std::fprintf(stderr, " %s", std::string(c.name).c_str());
    std::fprintf(stderr, "\n");
    return 2;
  }
  int code = 0;
  for (const Case* c : chosen) {
    // A desktop's X server keeps the memory of the pixmaps it draws through; Xvfb, on glibc's
    // defaults, gives a monitor-sized one back to the kernel after each frame and faults it in again
    // at the next, in some runs every frame.
    const vxtest::Xvfb server(xvfb(*c), false, {"GLIBC_TUNABLES=" + vx::memory::threshold_tunables()});
    if (server.display().empty()) {
      std::fprintf(stderr, "could not start Xvfb\n");
      return 2;
    }
    std::fflush(nullptr);  // nothing buffered is written twice by the child
    const pid_t pid = fork();
    if (pid == 0) {
      setenv("DISPLAY", server.display().c_str(), 1);
      if (environment) environment(*c);
      const std::string name(c->name);
      execl("/proc/self/exe", argv[0], "--case", name.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "%s failed (status %d)\n", std::string(c->name).c_str(), status);
      code = 1;
    }
  }
  return code;
}

}  // namespace vxbench
