// Start-up time and idle memory of the built program, under the current DISPLAY.
//
//   startup_bench [--runs N] [path/to/vexamora]
//
// Each run starts the program with fresh HOME and XDG folders, times spawn -> a visible window
// titled "Vexamora" (polled with xdotool), waits 3 s, reads VmRSS of the program and of its
// WebKit helper processes (and PSS, which counts shared pages once), then stops it with SIGTERM.
// Prints every run, then median and max.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kWindowBound = std::chrono::seconds(60);
constexpr auto kSettle = std::chrono::seconds(3);
constexpr auto kPoll = std::chrono::milliseconds(10);

std::string run_capture(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    std::array<char, 4096> buf{};
    size_t n = 0;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The program beside this benchmark in the build tree: <build>/bench/.. -> <build>/src/app/vexamora.
fs::path default_program() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return self.parent_path().parent_path() / "src" / "app" / "vexamora";
}

// Field `key` (in kB) of /proc/<pid>/<file>, or nullopt when the process is gone.
std::optional<long> proc_kb(pid_t pid, const std::string& file, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return std::nullopt;
}

struct ProcInfo {
  pid_t ppid = 0;
  std::string comm;
};

std::map<pid_t, ProcInfo> all_processes() {
  std::map<pid_t, ProcInfo> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); })) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so cut at the last ')'.
    auto open = stat.find('(');
    auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    ProcInfo info;
    info.comm = stat.substr(open + 1, close - open - 1);
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &info.ppid) != 2) continue;
    out[std::stoi(name)] = info;
  }
  return out;
}

struct Memory {
  long rss_kb = 0;
  long pss_kb = 0;  // shared pages split between the processes that map them
};

Memory memory_of(pid_t pid) {
  return {proc_kb(pid, "status", "VmRSS").value_or(0), proc_kb(pid, "smaps_rollup", "Pss").value_or(0)};
}

// Memory of the WebKit helpers below `root` (they may sit under a sandbox launcher).
Memory webkit_memory(pid_t root) {
  auto procs = all_processes();
  Memory total;
  for (const auto& [pid, info] : procs) {
    if (info.comm.rfind("WebKit", 0) != 0) continue;
    for (pid_t p = info.ppid; p > 1;) {
      if (p == root) {
        const Memory m = memory_of(pid);
        total.rss_kb += m.rss_kb;
        total.pss_kb += m.pss_kb;
        break;
      }
      auto it = procs.find(p);
      if (it == procs.end()) break;
      p = it->second.ppid;
    }
  }
  return total;
}

struct Run {
  double startup_ms = 0;
  Memory program;
  Memory webkit;
};

std::vector<std::string> fresh_environment(const fs::path& home) {
  const std::map<std::string, std::string> overrides = {
      {"HOME", home.string()},
      {"XDG_DATA_HOME", (home / "data").string()},
      {"XDG_CONFIG_HOME", (home / "config").string()},
      {"XDG_CACHE_HOME", (home / "cache").string()},
      {"XDG_RUNTIME_DIR", (home / "runtime").string()},
  };
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (!overrides.contains(entry.substr(0, entry.find('=')))) env.push_back(entry);
  }
  for (const auto& [key, value] : overrides) env.push_back(key + "=" + value);
  return env;
}

std::optional<Run> run_once(const fs::path& program, const fs::path& home) {
  for (const char* sub : {"data", "config", "cache", "runtime"}) fs::create_directories(home / sub);
  fs::permissions(home / "runtime", fs::perms::owner_all);
  auto env = fresh_environment(home);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program_text = program.string();
  char* argv[] = {program_text.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string log = (home / "program.log").string();
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

  pid_t pid = -1;
  const auto spawned = Clock::now();
  const int rc = posix_spawn(&pid, program_text.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::cerr << "cannot start " << program << "\n";
    return std::nullopt;
  }

  std::optional<Run> run;
  while (Clock::now() - spawned < kWindowBound) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      std::cerr << "the program exited before showing its window; see " << log << "\n";
      return std::nullopt;
    }
    if (!run_capture("xdotool search --onlyvisible --name '^Vexamora$' 2>/dev/null").empty()) {
      run = Run{std::chrono::duration<double, std::milli>(Clock::now() - spawned).count(), {}, {}};
      break;
    }
    std::this_thread::sleep_for(kPoll);
  }
  if (run) {
    std::this_thread::sleep_for(kSettle);
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // A program that died while idle has no memory to report; its start-up figure means little.
      std::cerr << "the program ended within " << kSettle.count() << " s of showing its window ("
                << (WIFEXITED(status) ? "exit code " + std::to_string(WEXITSTATUS(status))
                                      : "signal " + std::to_string(WTERMSIG(status)))
                << "); see " << log << "\n";
      return std::nullopt;
    }
    run->program = memory_of(pid);
    run->webkit = webkit_memory(pid);
  } else {
    std::cerr << "no visible window titled Vexamora within " << kWindowBound.count() << " s\n";
  }

  kill(pid, SIGTERM);
  const auto stopping = Clock::now();
  while (waitpid(pid, nullptr, WNOHANG) != pid) {
    if (Clock::now() - stopping > std::chrono::seconds(10)) {
      std::cerr << "the program ignored SIGTERM; killing it\n";
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(kPoll);
  }
  return run;
}

template <class T>
T median(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

template <class T>
void print_summary(const char* what, const char* unit, const std::vector<T>& values) {
  std::printf("%-28s median %10.1f %s   max %10.1f %s\n", what, static_cast<double>(median(values)), unit,
              static_cast<double>(*std::max_element(values.begin(), values.end())), unit);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  fs::path program;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (arg == "--help" || arg == "-h") {
      std::printf("usage: %s [--runs N] [path/to/vexamora]\n", argv[0]);
      return 0;
    } else {
      program = arg;
    }
  }
  if (program.empty()) program = default_program();
  if (runs < 1 || program.empty() || !fs::exists(program)) {
    std::fprintf(stderr, "usage: %s [--runs N>0] [path/to/vexamora] (no program at '%s')\n", argv[0],
                 program.c_str());
    return 2;
  }
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "no DISPLAY: run under an X server (for example xvfb-run -a)\n");
    return 2;
  }

  char pattern[] = "/tmp/vexamora-startup-bench-XXXXXX";
  if (!mkdtemp(pattern)) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path scratch = pattern;

  std::vector<double> startup_ms;
  std::vector<double> program_mib, webkit_mib, total_mib, total_pss_mib;
  for (int i = 0; i < runs; ++i) {
    auto run = run_once(program, scratch / ("run-" + std::to_string(i)));
    if (!run) {
      std::fprintf(stderr, "run %d failed; logs kept in %s\n", i + 1, scratch.c_str());
      return 1;
    }
    startup_ms.push_back(run->startup_ms);
    program_mib.push_back(run->program.rss_kb / 1024.0);
    webkit_mib.push_back(run->webkit.rss_kb / 1024.0);
    total_mib.push_back((run->program.rss_kb + run->webkit.rss_kb) / 1024.0);
    total_pss_mib.push_back((run->program.pss_kb + run->webkit.pss_kb) / 1024.0);
    std::printf("run %d: window after %.1f ms; RSS program %.1f MiB + WebKit %.1f MiB = %.1f MiB (PSS %.1f MiB)\n",
                i + 1, startup_ms.back(), program_mib.back(), webkit_mib.back(), total_mib.back(),
                total_pss_mib.back());
  }
  std::printf("\n%d runs of %s\n", runs, program.c_str());
  print_summary("start to visible window", "ms ", startup_ms);
  print_summary("RSS program", "MiB", program_mib);
  print_summary("RSS WebKit processes", "MiB", webkit_mib);
  print_summary("RSS total", "MiB", total_mib);
  // RSS counts the libraries the processes share once per process; PSS does not.
  print_summary("PSS total", "MiB", total_pss_mib);

  std::error_code ec;
  fs::remove_all(scratch, ec);
  return 0;
}
