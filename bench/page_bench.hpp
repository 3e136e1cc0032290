#pragma once
// What the benchmarks of pages on the real WebKitGTK shell share: rows against a target, the web
// processes' memory, what new memory costs here, the page's messages to the native side, generated
// captures and the wrapper that runs a page script and reports its failure.
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/json.hpp"

namespace vxbench {

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
inline double p95(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(v.size() * 0.95))];
}
// Wall-clock milliseconds, comparable with the page's Date.now().
inline double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One row: the first value apart, the median and p95 of the rest, against the target. Rows whose
// first value is not a first use of anything (a move in the middle of a stroke) leave it out of the
// verdict.
inline void row(const char* name, const std::vector<double>& runs, double target, bool first_counts = true) {
  if (runs.empty()) {
    std::printf("  %-36s no runs\n", name);
    return;
  }
  const std::vector<double> rest(runs.begin() + (runs.size() > 1 ? 1 : 0), runs.end());
  const double worst = std::max(p95(rest), first_counts ? runs.front() : 0.0);
  std::printf("  %-36s first %8.2f  median %8.2f  p95 %8.2f ms  target <= %g ms  %s\n", name, runs.front(),
              median(rest), p95(rest), target, worst <= target ? "ok" : "MISSED");
}

// ---- what fresh memory costs on this machine -------------------------------------------------------

// The cost of the first write to each page of `bytes` of new memory, and of writing all of it again
// once it is there (median of three). First runs of a page pay the first one for every buffer a
// step allocates: where a virtual machine's host backs each page only when it is touched, it is
// many times the second.
struct FirstTouch {
  double first_ms = 0;
  double again_ms = 0;
  double per_page_us = 0;
};
inline FirstTouch first_touch(std::size_t bytes) {
  const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
  std::vector<double> first, again;
  for (int run = 0; run < 3; ++run) {
    void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return {};
    auto* bytes_at = static_cast<volatile unsigned char*>(mapped);
    auto t0 = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < bytes; i += page) bytes_at[i] = 1;
    auto t1 = std::chrono::steady_clock::now();
    std::memset(mapped, 2, bytes);
    auto t2 = std::chrono::steady_clock::now();
    munmap(mapped, bytes);
    first.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    again.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  const double first_ms = median(first);
  return {first_ms, median(again), first_ms * 1000.0 / double(bytes / page)};
}
inline void print_first_touch(std::size_t bytes) {
  const FirstTouch t = first_touch(bytes);
  std::printf("  floor: first touch of %.1f MiB of new memory %.1f ms (%.2f us a page); writing it again %.1f ms\n",
              double(bytes) / 1048576.0, t.first_ms, t.per_page_us, t.again_ms);
}

// ---- memory of WebKit's web processes below this one ---------------------------------------------

inline std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    int ppid = 0;
    char state = 0;
    if (close == std::string::npos || std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    out[std::stoi(name)] = ppid;
  }
  return out;
}

inline std::string comm(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// The web processes (not the network one) below this process.
inline std::set<pid_t> web_processes() {
  const auto tree = parents();
  std::set<pid_t> out;
  for (const auto& [pid, ppid] : tree) {
    if (comm(pid).rfind("WebKitWebProces", 0) != 0) continue;
    for (pid_t p = ppid; p > 1;) {
      if (p == getpid()) {
        out.insert(pid);
        break;
      }
      auto it = tree.find(p);
      if (it == tree.end()) break;
      p = it->second;
    }
  }
  return out;
}

inline double rss_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

inline double web_rss_mib() {
  double total = 0;
  for (pid_t pid : web_processes()) total += rss_mib(pid);
  return total;
}

// ---- what the page tells the native side ---------------------------------------------------------

// Messages by key, taken in the order they came.
class Inbox {
 public:
  void put(const std::string& key, vx::json::Value value) {
    std::lock_guard lock(mu_);
    items_[key].push_back(std::move(value));
    cv_.notify_all();
  }
  std::optional<vx::json::Value> take(const std::string& key, std::chrono::seconds bound = std::chrono::seconds(120)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, bound, [&] { return !items_[key].empty(); })) return std::nullopt;
    vx::json::Value v = std::move(items_[key].front());
    items_[key].pop_front();
    return v;
  }
  void clear() {
    std::lock_guard lock(mu_);
    items_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::deque<vx::json::Value>> items_;
};

inline double number(const vx::json::Value& v, const char* key) {
  const vx::json::Value* field = v.find(key);
  return field ? field->as_f64().value_or(-1) : -1;
}

inline std::vector<double> numbers(const vx::json::Value& v, const char* key) {
  std::vector<double> out;
  const vx::json::Value* field = v.find(key);
  if (field && field->as_array()) {
    for (const auto& x : *field->as_array()) out.push_back(x.as_f64().value_or(-1));
  }
  return out;
}

// An opaque capture, different per seed: gradients with noise in the low bits, so that it
// compresses about as poorly as a busy screen (a clean pattern would make every PNG step look cheap).
inline std::vector<uint8_t> noisy_frame(uint32_t width, uint32_t height, uint32_t seed) {
  std::vector<uint8_t> rgba(size_t{width} * height * 4);
  uint8_t* p = rgba.data();
  uint32_t noise = 0x9e3779b9u ^ seed;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x, p += 4) {
      noise ^= noise << 13;
      noise ^= noise >> 17;
      noise ^= noise << 5;
      p[0] = uint8_t(x / 8 + seed * 40 + (noise & 7));
      p[1] = uint8_t(y / 4 + seed * 70 + ((noise >> 3) & 7));
      p[2] = uint8_t((x ^ y) / 16 + seed * 90 + ((noise >> 6) & 7));
      p[3] = 0xff;
    }
  }
  return rgba;
}

// An async page script: the prelude's helpers, then `body`; a failure reaches the native side as a
// 'bench' event tagged 'error'.
inline std::string page_script(const char* prelude, const std::string& body) {
  return std::string("(async () => { ") + prelude + body +
         " })().catch((e) => window.__VEXAMORA_INTERNALS__.emit('bench', {tag: 'error', message: String(e)}));";
}

}  // namespace vxbench
