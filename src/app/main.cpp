#include "app/run.hpp"

int main(int argc, char** argv) { return vx::app::run(argc, argv); }
