// asset-test-server: serves the embedded pages over loopback HTTP with the same resolution and
// content-security policy as the shell, so page tests can run in a plain browser.
//   asset-test-server [--port N] [--assets <folder>]
// Without --assets it serves the table linked into it; with a folder it builds the same kind of
// table from that folder at start. Prints "listening on http://127.0.0.1:PORT" once ready.
#include "shell/asset_build.hpp"
#include "shell/assets.hpp"
#include "vexamora_assets/pages.hpp"

#include <httplib.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

namespace {

httplib::Server* g_server = nullptr;

void stop(int) {
  if (g_server) g_server->stop();
}

int usage() {
  std::cerr << "usage: asset-test-server [--port N] [--assets <folder>]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string folder;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    if (arg == "--port") port = std::atoi(argv[++i]);
    else if (arg == "--assets") folder = argv[++i];
    else return usage();
  }
  if (port < 0 || port > 65535) return usage();

  std::unique_ptr<vx::shell::BuiltAssets> built;
  vx::shell::AssetTable table = vx::shell::embedded::pages();
  if (!folder.empty()) {
    auto files = vx::shell::read_page_folder(folder);
    if (!files) {
      std::cerr << "asset-test-server: " << files.error() << "\n";
      return 1;
    }
    // Fast compression: the table lives only as long as this process.
    auto made = vx::shell::build_assets(*files, 1);
    if (!made) {
      std::cerr << "asset-test-server: " << made.error() << "\n";
      return 1;
    }
    built = std::move(*made);
    table = built->table();
  }

  httplib::Server server;
  server.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    // The raw target, not req.path: resolution decodes percent escapes itself, exactly once.
    auto answer = vx::shell::serve_asset(table, req.target);
    res.set_header("Cache-Control", "no-store");
    if (!answer) {
      res.status = 404;
      res.set_content(answer.error(), "text/plain; charset=utf-8");
      return;
    }
    if (!answer->csp.empty()) res.set_header("Content-Security-Policy", answer->csp);
    res.set_content(std::move(answer->body), answer->content_type);
  });

  const int bound = port == 0 ? server.bind_to_any_port("127.0.0.1")
                              : (server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) {
    std::cerr << "asset-test-server: cannot listen on 127.0.0.1:" << port << "\n";
    return 1;
  }
  g_server = &server;
  std::signal(SIGINT, stop);
  std::signal(SIGTERM, stop);
  std::cout << "listening on http://127.0.0.1:" << bound << std::endl;
  return server.listen_after_bind() ? 0 : 1;
}
