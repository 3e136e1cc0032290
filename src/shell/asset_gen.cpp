// vexamora-asset-gen: turns a folder of built pages into the sources that embed them.
//   vexamora-asset-gen --dir <pages> --out <folder> --name <identifier> [--quality 0-11]
// Writes <name>.blob (every file Brotli-compressed, identical files sharing a block), <name>.S
// (pulls the blob into the program with .incbin), <name>_table.cpp (paths, blocks, script hashes)
// and include/vexamora_assets/<name>.hpp (the accessor vx::shell::embedded::<name>()).
#include "shell/asset_build.hpp"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

namespace fs = std::filesystem;

namespace {

bool write_file(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) std::cerr << "vexamora-asset-gen: cannot write " << path << "\n";
  return static_cast<bool>(out);
}

bool is_identifier(std::string_view s) {
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s.front()))) return false;
  for (unsigned char c : s) {
    if (!std::isalnum(c) && c != '_') return false;
  }
  return true;
}

int usage() {
  std::cerr << "usage: vexamora-asset-gen --dir <pages> --out <folder> --name <identifier>"
               " [--quality 0-11]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir, out;
  std::string name;
  int quality = 11;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    if (arg == "--dir") dir = argv[++i];
    else if (arg == "--out") out = argv[++i];
    else if (arg == "--name") name = argv[++i];
    else if (arg == "--quality") quality = std::atoi(argv[++i]);
    else return usage();
  }
  if (dir.empty() || out.empty() || !is_identifier(name) || quality < 0 || quality > 11) {
    return usage();
  }

  auto files = vx::shell::read_page_folder(dir);
  if (!files) {
    std::cerr << "vexamora-asset-gen: " << files.error() << "\n";
    return 1;
  }
  auto built = vx::shell::build_assets(*files, quality);
  if (!built) {
    std::cerr << "vexamora-asset-gen: " << built.error() << "\n";
    return 1;
  }
  const auto& assets = **built;
  const fs::path blob = fs::absolute(out / (name + ".blob"));
  const bool ok =
      write_file(blob, assets.blob()) &&
      write_file(out / (name + ".S"), vx::shell::generated_blob_asm(name, blob)) &&
      write_file(out / (name + "_table.cpp"), vx::shell::generated_table_cpp(assets, name)) &&
      write_file(out / "include" / "vexamora_assets" / (name + ".hpp"),
                 vx::shell::generated_header(name));
  return ok ? 0 : 1;
}
