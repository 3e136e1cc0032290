#include <cstdio>
#include <cstdlib>

#include "app/run.hpp"
#include "support/memory.hpp"

int main(int argc, char** argv) {
  vx::memory::keep_large_buffers();
  vx::memory::keep_large_buffers_in_children();
  const int code = vx::app::run(argc, argv);
  // run() has cleaned up what it made. The hotkey threads block on the X server and are never
  // joined; static destructors would pull the logger and their state from under them.
  std::fflush(nullptr);
  std::_Exit(code);
}
