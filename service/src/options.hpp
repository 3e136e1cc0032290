#pragma once
// Command-line options of vexamora-service.
#include <filesystem>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace vx::service {

struct Options {
  std::string host = "127.0.0.1";
  int port = 8000;  // 0 picks a free port
  std::filesystem::path data_dir;
  bool test_controls = false;
  std::vector<std::string> extra_origins;
  bool help = false;
  // Cost of the stored password hashes (PBKDF2 rounds); tests lower it to stay fast.
  int password_iterations = 100'000;
};

inline constexpr const char* kUsage =
    "usage: vexamora-service [--host 127.0.0.1] [--port 8000] [--data DIR] [--test-controls]\n"
    "                        [--allow-origin ORIGIN]...\n";

// Only loopback addresses: 127.0.0.0/8, ::1 and localhost.
bool is_loopback_host(const std::string& host);
// $XDG_DATA_HOME, else ~/.local/share, followed by the stand-in's own folder name.
std::filesystem::path default_data_dir();
Result<Options> parse_options(const std::vector<std::string>& args);

}  // namespace vx::service
