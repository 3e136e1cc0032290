#include "shell/asset_build.hpp"

#include "shell/csp.hpp"

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <sstream>
#include <unordered_map>

namespace vx::shell {

namespace fs = std::filesystem;

namespace {

bool starts_with_nocase(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
  }
  return true;
}

std::size_t find_nocase(std::string_view text, std::size_t from, std::string_view word) {
  for (std::size_t i = from; i + word.size() <= text.size(); ++i) {
    if (starts_with_nocase(text, i, word)) return i;
  }
  return std::string_view::npos;
}

// The end of a start tag (one past its ">"), skipping quoted attribute values.
std::size_t end_of_tag(std::string_view html, std::size_t from) {
  char quote = 0;
  for (std::size_t i = from; i < html.size(); ++i) {
    const char c = html[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i + 1;
    }
  }
  return html.size();
}

std::string normalise_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string cpp_literal(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
    } else {
      // Always three octal digits, so a following digit never joins the escape.
      const char digits[] = {'\\', static_cast<char>('0' + (c >> 6)),
                             static_cast<char>('0' + ((c >> 3) & 7)),
                             static_cast<char>('0' + (c & 7))};
      out.append(digits, 4);
    }
  }
  return out + "\"sv";
}

std::string blob_symbol(std::string_view name) {
  return "vexamora_assets_" + std::string(name) + "_blob";
}

}  // namespace

Result<std::vector<SourceFile>> read_page_folder(const fs::path& root) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return Err{"not a folder: " + root.string()};
  std::vector<SourceFile> files;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    if (!in) return Err{"cannot read " + it->path().string()};
    SourceFile file;
    file.path = "/" + fs::relative(it->path(), root, ec).generic_string();
    file.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return Err{"cannot read " + it->path().string()};
    files.push_back(std::move(file));
  }
  if (ec) return Err{"cannot list " + root.string() + ": " + ec.message()};
  std::sort(files.begin(), files.end(),
            [](const SourceFile& a, const SourceFile& b) { return a.path < b.path; });
  return files;
}

std::string sha256_source(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(encoded), n) + "'";
}

std::vector<std::string> script_element_texts(std::string_view html) {
  std::vector<std::string> texts;
  std::size_t i = 0;
  while ((i = html.find('<', i)) != std::string_view::npos) {
    if (html.substr(i, 4) == "<!--") {
      const std::size_t end = html.find("-->", i + 4);
      i = end == std::string_view::npos ? html.size() : end + 3;
      continue;
    }
    const std::size_t after = i + 7;
    if (!starts_with_nocase(html, i, "<script") ||
        (after < html.size() && !std::isspace(static_cast<unsigned char>(html[after])) &&
         html[after] != '>' && html[after] != '/')) {
      ++i;
      continue;
    }
    const std::size_t body = end_of_tag(html, after);
    std::size_t close = find_nocase(html, body, "</script");
    if (close == std::string_view::npos) close = html.size();
    texts.push_back(normalise_newlines(html.substr(body, close - body)));
    i = close;
  }
  return texts;
}

Result<std::vector<std::string>> page_script_hashes(std::string_view path, std::string_view html) {
  std::vector<std::string> hashes;
  for (const auto& text : script_element_texts(html)) {
    if (text.find(kScriptNoncePlaceholder) != std::string::npos ||
        text.find(kStyleNoncePlaceholder) != std::string::npos) {
      // Serving replaces the placeholder, so the recorded hash could never match.
      return Err{"nonce placeholder inside a script's text in " + std::string(path)};
    }
    hashes.push_back(sha256_source(text));
  }
  return hashes;
}

AssetTable BuiltAssets::table() const {
  return AssetTable{
      .blob = {reinterpret_cast<const unsigned char*>(blob_.data()), blob_.size()},
      .assets = records_,
      .global_script_hashes = global_hashes_,
      .page_script_hashes = pages_,
  };
}

Result<std::unique_ptr<BuiltAssets>> build_assets(const std::vector<SourceFile>& files,
                                                  int quality) {
  std::vector<const SourceFile*> sorted;
  for (const auto& f : files) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const SourceFile* a, const SourceFile* b) { return a->path < b->path; });

  auto out = std::make_unique<BuiltAssets>();
  std::unordered_map<std::string_view, AssetRecord> blocks;  // content -> its block
  for (const SourceFile* f : sorted) {
    if (!f->path.starts_with('/')) return Err{"asset path must begin with /: " + f->path};
    if (!out->records_.empty() && out->records_.back().path == f->path) {
      return Err{"duplicate asset path: " + f->path};
    }
    auto [it, fresh] = blocks.try_emplace(f->bytes);
    if (fresh) {
      std::string packed(std::max<std::size_t>(BrotliEncoderMaxCompressedSize(f->bytes.size()), 64),
                         '\0');
      std::size_t packed_size = packed.size();
      if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                 f->bytes.size(),
                                 reinterpret_cast<const std::uint8_t*>(f->bytes.data()),
                                 &packed_size, reinterpret_cast<std::uint8_t*>(packed.data()))) {
        return Err{"cannot compress " + f->path};
      }
      it->second = AssetRecord{{}, out->blob_.size(), packed_size, f->bytes.size()};
      out->blob_.append(packed, 0, packed_size);
      ++out->blocks_;
    }
    AssetRecord record = it->second;
    record.path = out->strings_.emplace_back(f->path);
    out->records_.push_back(record);

    if (f->path.ends_with(".js")) {
      out->global_hashes_.push_back(out->strings_.emplace_back(sha256_source(f->bytes)));
    }
    if (f->path.ends_with(".html")) {
      auto hashes = page_script_hashes(f->path, f->bytes);
      if (!hashes) return Err{hashes.take_error()};
      if (hashes->empty()) continue;
      auto& list = out->page_hash_lists_.emplace_back();
      for (auto& h : *hashes) list.push_back(out->strings_.emplace_back(std::move(h)));
      out->pages_.push_back(PageScriptHashes{record.path, list});
    }
  }
  return out;
}

std::string generated_header(std::string_view name) {
  std::ostringstream o;
  o << "// Generated by vexamora-asset-gen. Do not edit.\n"
    << "#pragma once\n#include \"shell/assets.hpp\"\n\n"
    << "namespace vx::shell::embedded {\nconst AssetTable& " << name << "();\n}\n";
  return o.str();
}

std::string generated_table_cpp(const BuiltAssets& assets, std::string_view name) {
  const AssetTable t = assets.table();
  std::ostringstream o;
  o << "// Generated by vexamora-asset-gen. Do not edit.\n"
    << "#include \"shell/assets.hpp\"\n\n#include <string_view>\n\n"
    << "namespace vx::shell::embedded {\nconst AssetTable& " << name << "();\n}\n\n"
    << "extern \"C\" const unsigned char " << blob_symbol(name) << "[];\n\n"
    << "namespace {\nusing namespace std::string_view_literals;\n"
    << "using vx::shell::AssetRecord;\nusing vx::shell::PageScriptHashes;\n\n";
  if (!t.assets.empty()) {
    o << "constexpr AssetRecord kAssets[] = {\n";
    for (const auto& r : t.assets) {
      o << "    {" << cpp_literal(r.path) << ", " << r.offset << "u, " << r.compressed_size
        << "u, " << r.size << "u},\n";
    }
    o << "};\n";
  }
  if (!t.global_script_hashes.empty()) {
    o << "constexpr std::string_view kGlobalScriptHashes[] = {\n";
    for (auto h : t.global_script_hashes) o << "    " << cpp_literal(h) << ",\n";
    o << "};\n";
  }
  for (std::size_t i = 0; i < t.page_script_hashes.size(); ++i) {
    o << "constexpr std::string_view kPageHashes" << i << "[] = {\n";
    for (auto h : t.page_script_hashes[i].hashes) o << "    " << cpp_literal(h) << ",\n";
    o << "};\n";
  }
  if (!t.page_script_hashes.empty()) {
    o << "constexpr PageScriptHashes kPages[] = {\n";
    for (std::size_t i = 0; i < t.page_script_hashes.size(); ++i) {
      o << "    {" << cpp_literal(t.page_script_hashes[i].path) << ", kPageHashes" << i << "},\n";
    }
    o << "};\n";
  }
  o << "}  // namespace\n\n"
    << "const vx::shell::AssetTable& vx::shell::embedded::" << name << "() {\n"
    << "  static const AssetTable table{\n"
    << "      .blob = {" << blob_symbol(name) << ", " << t.blob.size() << "u},\n"
    << "      .assets = " << (t.assets.empty() ? "{}" : "kAssets") << ",\n"
    << "      .global_script_hashes = "
    << (t.global_script_hashes.empty() ? "{}" : "kGlobalScriptHashes") << ",\n"
    << "      .page_script_hashes = " << (t.page_script_hashes.empty() ? "{}" : "kPages") << ",\n"
    << "  };\n  return table;\n}\n";
  return o.str();
}

std::string generated_blob_asm(std::string_view name, const fs::path& blob_file) {
  std::string file;
  for (char c : blob_file.string()) {
    if (c == '"' || c == '\\') file += '\\';
    file += c;
  }
  const std::string sym = blob_symbol(name);
  std::ostringstream o;
  o << "/* Generated by vexamora-asset-gen. Do not edit. */\n"
    << "    .section .rodata." << sym << ", \"a\"\n"
    << "    .global " << sym << "\n"
    << "    .type " << sym << ", @object\n"
    << "    .balign 16\n"
    << sym << ":\n"
    << "    .incbin \"" << file << "\"\n"
    << "    .size " << sym << ", . - " << sym << "\n"
    << "    .byte 0\n"  // keeps the symbol inside the section for an empty blob
    << "    .section .note.GNU-stack, \"\", @progbits\n";
  return o.str();
}

}  // namespace vx::shell
