#pragma once
// The whole start of the process: error reporting, logging and the crash hook, the shell with the
// program's commands, the second-start hand-over, the main window, setup and the tray, then the
// event loop until the program quits.
namespace vx::app {

// Answers the process's exit code.
int run(int argc, char** argv);

}  // namespace vx::app
