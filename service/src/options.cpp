#include "options.hpp"

#include <arpa/inet.h>

#include <cstdlib>

namespace vx::service {

bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
  return (ntohl(a.s_addr) >> 24) == 127;
}

std::filesystem::path default_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::filesystem::path base;
  if (xdg && *xdg == '/') base = xdg;
  else if (const char* home = std::getenv("HOME"); home && *home) base = std::filesystem::path(home) / ".local/share";
  else base = "/tmp";
  return base / "com.vexamora.app-service";
}

Result<Options> parse_options(const std::vector<std::string>& args) {
  Options o;
  o.data_dir = default_data_dir();
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    auto value = [&]() -> Result<std::string> {
      if (i + 1 >= args.size()) return Err{a + " needs a value"};
      return args[++i];
    };
    if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a == "--test-controls") {
      o.test_controls = true;
    } else if (a == "--host") {
      auto v = value();
      if (!v) return Err{v.error()};
      if (!is_loopback_host(*v)) return Err{"refusing to listen on " + *v + ": only loopback addresses are allowed"};
      o.host = *v;
    } else if (a == "--port") {
      auto v = value();
      if (!v) return Err{v.error()};
      char* end = nullptr;
      long p = std::strtol(v->c_str(), &end, 10);
      if (v->empty() || *end != '\0' || p < 0 || p > 65535) return Err{"invalid port: " + *v};
      o.port = static_cast<int>(p);
    } else if (a == "--data") {
      auto v = value();
      if (!v) return Err{v.error()};
      if (v->empty()) return Err{"--data needs a folder"};
      o.data_dir = *v;
    } else if (a == "--allow-origin") {
      auto v = value();
      if (!v) return Err{v.error()};
      o.extra_origins.push_back(*v);
    } else {
      return Err{"unknown option: " + a};
    }
  }
  return o;
}

}  // namespace vx::service
