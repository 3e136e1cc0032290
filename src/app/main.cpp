#include "app/run.hpp"
#include "support/memory.hpp"

int main(int argc, char** argv) {
  vx::memory::keep_large_buffers();
  return vx::app::run(argc, argv);
}
