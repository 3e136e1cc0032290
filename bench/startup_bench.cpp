// Start-up time and resident memory of the built program beside the floor: a bare GTK window
// with one WebKitGTK view loading a small page, measured in the same run on the same display.
//
//   startup_bench [--runs N] [path/to/vexamora]
//
// Each run starts, with fresh HOME and XDG folders and a session bus of its own:
//   - the bare window (this program with --bare-window), timed from spawn to its page loaded;
//   - the program with a StatusNotifier host on the bus, timed from spawn to "Page loaded in main";
//   - the program with no notification area at all (the tray's attempts run meanwhile).
// After each start it waits 3 s and reads VmRSS of the process (and of its WebKit helpers), then
// stops it with SIGTERM. Prints every run, then medians against the targets: start within 1.5x
// the floor, the program's resident memory within 20 MB of the bare window's.
#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "integration/tray_watcher.hpp"

// Compares the program's start with the bare window's by running both as child processes in rounds
// and reducing the rounds to medians. main gives each start its own bus and folder and calls
// measure, whose Child spawns the process and leaves a reader thread searching its standard error
// for a marker line. The bare window is this same executable started again with a flag, so floor
// and program go through the same spawn and timing path. Main and reader thread share the
// collected output, the marker's time and the end-of-file flag under one mutex. Memory is read
// from /proc while the child is still alive, so it has to happen before Child's destructor stops
// it.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Counted from the spawn, not from the moment the wait begins.
constexpr auto kLoadBound = std::chrono::seconds(60);
constexpr auto kSettle = std::chrono::seconds(3);
// Printed by the child in bare_window and searched for by the parent in main; sharing the constant
// keeps both sides in step.
constexpr const char* kBareLoaded = "bare window loaded";
constexpr const char* kMainLoaded = "Page loaded in main";

// ---- The floor: a bare window, run as a child of this benchmark ---------------------------------

int bare_window(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 720);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  // load-changed fires at several stages of a load, so only the finished one prints the marker.
  // The unary plus turns the lambda into a plain function pointer, which G_CALLBACK needs for its
  // cast.
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_FINISHED) {
                       std::fprintf(stderr, "%s\n", kBareLoaded);
                       std::fflush(stderr);
                     }
                   }),
                   nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  // GLib runs this callback from the main loop rather than in signal context, so it may call
  // gtk_main_quit. The process then returns from main normally when Child::stop sends SIGTERM.
  g_unix_signal_add(SIGTERM, +[](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                            "<!doctype html><html><head><meta charset=utf-8><title>bare</title></head>"
                            "<body><h1>Vexamora</h1><p>A small page.</p></body></html>",
                            "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

// ---- Processes and their memory -----------------------------------------------------------------

std::optional<long> proc_kb(pid_t pid, const std::string& file, const std::string& key) {
  // If the process is gone the stream does not open, the loop body never runs and the answer is
  // nullopt.
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    // The colon keeps a key from matching a longer name that starts the same way. atol skips the
    // padding and stops at the unit: "VmRSS:   5120 kB" gives 5120.
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return std::nullopt;
}

struct ProcInfo {
  pid_t ppid = 0;
  std::string comm;
};

// Takes one snapshot of pid, parent and name, so that a walk up the parents needs no further
// reads. A process that ends between the directory listing and the read leaves an empty line, has
// no parentheses and is skipped.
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
    // For "42 (a) b) S 7" the first '(' is at 3 and the last ')' at 8, so comm is "a) b" and the
    // scan after it reads state S and parent 7.
    info.comm = stat.substr(open + 1, close - open - 1);
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &info.ppid) != 2) continue;
    out[std::stoi(name)] = info;
  }
  return out;
}

// VmRSS of the WebKit helpers below `root` (they may sit under a sandbox launcher), in kB.
long webkit_rss_kb(pid_t root) {
  auto procs = all_processes();
  long total = 0;
  for (const auto& [pid, info] : procs) {
    // The kernel cuts comm to 15 characters, so a prefix is compared rather than full helper
    // names.
    if (info.comm.rfind("WebKit", 0) != 0) continue;
    // Climbs from the helper's parent until it meets root. With root 100, a launcher 120 below it
    // and a helper 130 below that, p goes 120, then 100, and the helper is counted. Reaching pid 1
    // or a parent absent from the snapshot means the helper belongs to another tree. Pages shared
    // between helpers count once in each one's VmRSS.
    for (pid_t p = info.ppid; p > 1;) {
      if (p == root) {
        total += proc_kb(pid, "status", "VmRSS").value_or(0);
        break;
      }
      auto it = procs.find(p);
      if (it == procs.end()) break;
      p = it->second.ppid;
    }
  }
  return total;
}

std::vector<std::string> fresh_environment(const fs::path& home, const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> overrides = {
      {"HOME", home.string()},
      {"XDG_DATA_HOME", (home / "data").string()},
      {"XDG_CONFIG_HOME", (home / "config").string()},
      {"XDG_CACHE_HOME", (home / "cache").string()},
      {"XDG_RUNTIME_DIR", (home / "runtime").string()},
      {"VEXAMORA_LOG_TO_STDERR", "1"},
  };
  // Entries from the caller win over the defaults above.
  for (const auto& [k, v] : extra) overrides[k] = v;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // Inherited variables that are overridden are dropped first, so the child does not see two
    // values for one name.
    if (!overrides.contains(entry.substr(0, entry.find('=')))) env.push_back(entry);
  }
  for (const auto& [key, value] : overrides) env.push_back(key + "=" + value);
  return env;
}

// A child whose standard error is read on a thread of its own, which notes when `marker` shows.
class Child {
 public:
  Child(std::vector<std::string> argv, const fs::path& home, const std::map<std::string, std::string>& extra_env,
        std::string marker)
      : marker_(std::move(marker)) {
    for (const char* sub : {"data", "config", "cache", "runtime"}) fs::create_directories(home / sub);
    // The XDG base directory rules require the runtime folder to be accessible by its owner alone.
    fs::permissions(home / "runtime", fs::perms::owner_all);
    auto env = fresh_environment(home, extra_env);
    // envp and args hold raw pointers into the strings of env and argv, so neither vector may
    // change until posix_spawn has returned.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int fds[2];
    // Close-on-exec keeps both original pipe ends out of the child; the copy made on descriptor 2
    // below does not carry the flag and stays open. When the pipe fails, pid_ stays -1 and no
    // reader starts, which measure reports as a failed start.
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    // Taken before the spawn, so the cost of creating the process is part of the measured time.
    started_ = Clock::now();
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write end, or the reader would never see end of file and the
    // join in the destructor would hang. After a failed spawn this also ends the reader at once.
    close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] { read_all(fd); });
  }
  // Stopping comes before joining because the reader leaves its loop only when the pipe's write
  // side is closed.
  ~Child() {
    stop();
    if (reader_.joinable()) reader_.join();
  }

  pid_t pid() const { return pid_; }
  bool running() {
    if (pid_ <= 0 || exited_) return false;
    // A successful waitpid reaps the child, after which its pid may be reused; exited_ keeps
    // stop() from signalling that number later.
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) exited_ = true;
    return !exited_;
  }
  // Milliseconds from spawn to the marker; none if it did not show within the bound.
  std::optional<double> wait_for_marker() {
    std::unique_lock lock(mutex_);
    // The end-of-file flag ends the wait early when the child dies before printing its marker,
    // instead of sitting out the full bound.
    cv_.wait_until(lock, started_ + kLoadBound, [&] { return seen_.has_value() || eof_; });
    if (!seen_) return std::nullopt;
    return std::chrono::duration<double, std::milli>(*seen_ - started_).count();
  }
  std::string output() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  void stop() {
    if (pid_ <= 0 || exited_) return;
    kill(pid_, SIGTERM);
    const auto stopping = Clock::now();
    // Polls every 10 ms so that a child ignoring SIGTERM can be killed after 10 s; the wait after
    // SIGKILL may block, as that signal cannot be ignored.
    while (waitpid(pid_, nullptr, WNOHANG) != pid_) {
      if (Clock::now() - stopping > std::chrono::seconds(10)) {
        std::cerr << "process " << pid_ << " ignored SIGTERM; killing it\n";
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    exited_ = true;
  }

 private:
  void read_all(int fd) {
    char buffer[4096];
    while (true) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      // Noted before taking the lock and searching, so neither adds to the load time.
      const auto now = Clock::now();
      std::lock_guard lock(mutex_);
      text_.append(buffer, static_cast<size_t>(n));
      // Searches all the text so far, since one read may end in the middle of the marker. Once
      // seen_ is set, later repeats leave the first time untouched.
      if (!seen_ && text_.find(marker_) != std::string::npos) {
        seen_ = now;
        cv_.notify_all();
      }
    }
    close(fd);
    std::lock_guard lock(mutex_);
    eof_ = true;
    cv_.notify_all();
  }

  const std::string marker_;
  pid_t pid_ = -1;
  bool exited_ = false;
  Clock::time_point started_;
  std::thread reader_;
  // Guards text_, seen_ and eof_, which the reader writes. The pid, the exit flag and the start
  // time are not touched by the reader and need no lock.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string text_;
  std::optional<Clock::time_point> seen_;
  bool eof_ = false;
};

struct Sample {
  double load_ms = 0;
  double rss_mib = 0;         // the UI process
  double webkit_rss_mib = 0;  // its web and network processes
};

// Starts a child, times it to its marker, lets it settle and reads its memory.
std::optional<Sample> measure(const char* what, std::vector<std::string> argv, const fs::path& home,
                              const std::map<std::string, std::string>& env, const std::string& marker) {
  // Lives until measure returns, so on every path the process is stopped and its reader joined
  // before the next start is timed.
  Child child(std::move(argv), home, env, marker);
  if (child.pid() <= 0) {
    std::cerr << what << ": cannot start\n";
    return std::nullopt;
  }
  auto ms = child.wait_for_marker();
  if (!ms) {
    std::cerr << what << ": no \"" << marker << "\" within " << kLoadBound.count() << " s; its output:\n"
              << child.output() << "\n";
    return std::nullopt;
  }
  std::this_thread::sleep_for(kSettle);
  // An ended process has no VmRSS line, and the value_or(0) below would turn that into a
  // plausible-looking 0 MiB.
  if (!child.running()) {
    std::cerr << what << ": ended within " << kSettle.count() << " s of loading; its output:\n" << child.output() << "\n";
    return std::nullopt;
  }
  Sample s;
  s.load_ms = *ms;
  s.rss_mib = proc_kb(child.pid(), "status", "VmRSS").value_or(0) / 1024.0;
  s.webkit_rss_mib = webkit_rss_kb(child.pid()) / 1024.0;
  return s;
}

fs::path self_path() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec);
}

// The program beside this benchmark in the build tree: <build>/bench/.. -> <build>/src/app/vexamora.
fs::path default_program() { return self_path().parent_path().parent_path() / "src" / "app" / "vexamora"; }

// Works on its own sorted copy; an even count averages the middle two, so 3, 1, 2, 10 gives 2.5.
// The list must not be empty, which main ensures by requiring at least one run.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One round's three samples. main stores a round only when all three succeeded, so the ratios
// never divide by an unmeasured floor.
struct Run {
  Sample bare, hosted, trayless;
};

}  // namespace

int main(int argc, char** argv) {
  // Checked before all other arguments, because this is how measure's child enters the bare
  // window.
  if (argc > 1 && std::string(argv[1]) == "--bare-window") return bare_window(argc, argv);
  int runs = 5;
  fs::path program;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      // Text that is not a number becomes 0 and is turned away by the runs < 1 check below.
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

  // A writable array, since mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/vexamora-startup-bench-XXXXXX";
  if (!mkdtemp(pattern)) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path scratch = pattern;

  std::vector<Run> results;
  for (int i = 0; i < runs; ++i) {
    const fs::path dir = scratch / ("run-" + std::to_string(i));
    Run run;
    bool ok = true;
    {
      // Declared outside the measure call, so the bus outlasts the child that was given its
      // address.
      vxtest::PrivateBus bus;
      auto s = measure("bare window", {self_path().string(), "--bare-window"}, dir / "bare",
                       {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}}, kBareLoaded);
      ok = ok && s;
      if (s) run.bare = *s;
    }
    // After a failed start the rest of the round is skipped, as it could not be compared.
    if (ok) {
      vxtest::PrivateBus bus;
      vxtest::LoopThread loop;
      std::unique_ptr<vxtest::StatusNotifierWatcher> watcher;
      loop.invoke([&] { watcher = std::make_unique<vxtest::StatusNotifierWatcher>(bus.address(), true); });
      auto s = measure("program with a tray host", {program.string()}, dir / "hosted",
                       {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}}, kMainLoaded);
      ok = ok && s;
      if (s) run.hosted = *s;
      // Goes through the same invoke as the creation. Left to the end of the scope, the watcher's
      // destructor would run outside the loop's invoke.
      loop.invoke([&] { watcher.reset(); });
    }
    if (ok) {
      vxtest::PrivateBus bus;
      auto s = measure("program without a tray", {program.string()}, dir / "trayless",
                       {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}}, kMainLoaded);
      ok = ok && s;
      if (s) run.trayless = *s;
    }
    if (!ok) {
      std::fprintf(stderr, "run %d failed; files kept in %s\n", i + 1, scratch.c_str());
      // Returns before the clean-up at the end, which is what keeps the folders for inspection.
      return 1;
    }
    results.push_back(run);
    std::printf(
        "run %d: page loaded: bare window %.0f ms | program with tray host %.0f ms (%.2fx) | without tray %.0f ms "
        "(%.2fx)\n"
        "       RSS UI process: bare window %.1f MiB | program %.1f MiB (%+.1f MiB); WebKit helpers %.1f vs %.1f MiB\n",
        i + 1, run.bare.load_ms, run.hosted.load_ms, run.hosted.load_ms / run.bare.load_ms, run.trayless.load_ms,
        run.trayless.load_ms / run.bare.load_ms, run.bare.rss_mib, run.hosted.rss_mib,
        run.hosted.rss_mib - run.bare.rss_mib, run.bare.webkit_rss_mib, run.hosted.webkit_rss_mib);
    // Standard output is fully buffered when redirected, so without this a long benchmark would
    // show nothing until late.
    std::fflush(stdout);
  }

  auto pick = [&](auto field) {
    std::vector<double> v;
    for (const auto& r : results) v.push_back(field(r));
    return median(v);
  };
  const double floor = pick([](const Run& r) { return r.bare.load_ms; });
  const double hosted = pick([](const Run& r) { return r.hosted.load_ms; });
  const double trayless = pick([](const Run& r) { return r.trayless.load_ms; });
  // Median of each round's own ratio, not the ratio of the two medians, so a slow round is set
  // against its own floor. Bare 100, 200, 300 with hosted 150, 220, 600 gives ratios 1.5, 1.1, 2.0
  // and a median of 1.5, while the medians alone would give 220 / 200 = 1.1.
  const double with_host_ratio = pick([](const Run& r) { return r.hosted.load_ms / r.bare.load_ms; });
  const double without_ratio = pick([](const Run& r) { return r.trayless.load_ms / r.bare.load_ms; });
  const double bare_rss = pick([](const Run& r) { return r.bare.rss_mib; });
  const double program_rss = pick([](const Run& r) { return r.hosted.rss_mib; });
  const double rss_gap = pick([](const Run& r) { return r.hosted.rss_mib - r.bare.rss_mib; });
  std::printf("\nmedians of %d runs of %s\n", runs, program.c_str());
  std::printf("start to page loaded, bare window (floor)   %8.0f ms\n", floor);
  std::printf("start to main loaded, with a tray host      %8.0f ms  %.2fx the floor (target <= 1.5x): %s\n", hosted,
              with_host_ratio, with_host_ratio <= 1.5 ? "met" : "missed");
  std::printf("start to main loaded, without a tray        %8.0f ms  %.2fx the floor (target <= 1.5x): %s\n", trayless,
              without_ratio, without_ratio <= 1.5 ? "met" : "missed");
  // The gap is in MiB and the target in MB, hence the factor: 19 MiB is 19.9 MB and meets it, 19.5
  // MiB is 20.4 MB and misses.
  std::printf("RSS UI process: bare window %.1f MiB, program %.1f MiB, %+.1f MiB (target <= +20 MB): %s\n", bare_rss,
              program_rss, rss_gap, rss_gap * 1.048576 <= 20 ? "met" : "missed");

  std::error_code ec;
  // The error code overload does not throw on a file system error, and its result is ignored:
  // leftovers do not fail the benchmark. Missed targets do not change the exit code either; they
  // are only printed.
  fs::remove_all(scratch, ec);
  return 0;
}
