// The platform pieces the sampling loop reads: the activity key set, window titles as the record
// holds them, program names from desktop entries, and load from the kernel's counters.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "platform/foreground/app_names.hpp"
#include "platform/foreground/foreground.hpp"
#include "platform/input/fake_input.hpp"
#include "platform/load/proc_load.hpp"

namespace {

namespace fs = std::filesystem;
using vx::platform::foreground::DesktopEntryNames;
using vx::platform::foreground::exec_command;
using vx::platform::foreground::window_title_text;

fs::path make_temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "vx-activity-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  return pattern;
}

TEST(ActivityKeys, TheSetIsTheListedCodes) {
  const auto& keys = vx::platform::input::kActivityKeys;
  const std::set<int> unique(keys.begin(), keys.end());
  // The set drops repeats, so 107 is the number of distinct codes, however often one is listed.
  EXPECT_EQ(unique.size(), 107u);
  // Many of these sit next to a code in the second list, such as 92 and 93, 131 and 132, or 165
  // and 166, so a range that is one too long or too short is noticed.
  for (int in : {8, 9, 13, 20, 27, 32, 40, 45, 46, 48, 57, 65, 90, 91, 92, 96, 107, 109, 131, 146, 160, 165, 186,
                 192, 219, 222}) {
    EXPECT_TRUE(unique.count(in)) << in;
  }
  // Mouse buttons, generic modifiers, the keypad separator, the menu key and the OEM keys between.
  for (int out : {1, 2, 4, 5, 6, 16, 17, 18, 93, 108, 132, 145, 147, 166, 193, 218, 223, 226}) {
    EXPECT_FALSE(unique.count(out)) << out;
  }
  vx::platform::input::FakeInput input;
  input.set_activity_keys({160, 65, 16, 1});
  // Of the four keys held, 160 and 65 are in the set while 16 and 1 are not, which gives 2.
  EXPECT_EQ(input.activity_keys_down(), 2u);
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(WindowTitles, KeepAtMost254Utf16UnitsAndReplaceBadBytes) {
  struct Case {
    const char* what;
    // Some literals are cut in two before a "b", because b is a hex digit and would otherwise be
    // read as part of the \x escape.
    std::string raw;
    std::string expected;
  };
  // The limit counts UTF-16 units, not bytes or characters. 127 emoji take 254 units, so the "x"
  // after them is dropped; a euro sign has three bytes but counts once, so 254 of 300 stay. After
  // 253 letters an emoji would need units 254 and 255; the cut leaves half a pair, which becomes
  // one U+FFFD. A sequence that breaks off gives one replacement, while the overlong form and the
  // encoded surrogate give one for each byte.
  const Case cases[] = {
      {"empty", "", ""},
      {"plain", "README.md - Code", "README.md - Code"},
      {"254 ASCII units stay", repeat("a", 254), repeat("a", 254)},
      {"255 lose the last", repeat("a", 255), repeat("a", 254)},
      {"two-unit characters count twice", repeat("😀", 127) + "x", repeat("😀", 127)},
      {"a character whose second unit would not fit", repeat("a", 253) + "😀", repeat("a", 253) + "\uFFFD"},
      {"three-byte characters count once", repeat("€", 300), repeat("€", 254)},
      {"a lone continuation byte", "a\x80" "b", "a\uFFFD" "b"},
      {"a truncated sequence is one replacement", "a\xE2\x82" "b", "a\uFFFD" "b"},
      {"an overlong form", "\xC0\xAF", "\uFFFD\uFFFD"},
      {"a surrogate encoded in UTF-8", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"bytes of another encoding", "caf\xE9", "caf\uFFFD"},
  };
  for (const Case& c : cases) EXPECT_EQ(window_title_text(c.raw), c.expected) << c.what;
}

TEST(DesktopEntryNames, CommandsOfExecLines) {
  struct Case {
    std::string exec, command;
  };
  // The command comes back as written, without a search for the file. Quotes keep a path with
  // spaces together, and a leading env is skipped along with its NAME=value words.
  const Case cases[] = {
      {"code --unity-launch %F", "code"},
      {"/usr/bin/firefox-esr %u", "/usr/bin/firefox-esr"},
      {R"("/opt/My App/run" --x)", "/opt/My App/run"},
      {"env GDK_BACKEND=x11 LANG=C gimp %U", "gimp"},
      {"  spaced   ", "spaced"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(exec_command(c.exec), c.command) << c.exec;
}

// Lays out a small system: one folder of programs, and a user's and a system's folder of desktop
// entries whose cases conflict on purpose.
class DesktopEntryNamesTest : public ::testing::Test {
 protected:
  DesktopEntryNamesTest() {
    fs::create_directories(bin);
    fs::create_directories(user_apps);
    fs::create_directories(system_apps / "sub");
    for (const char* name : {"editor", "viewer", "player", "plain"}) {
      std::ofstream(bin / name) << "#!/bin/sh\n";
    }
    // The viewer entry's Exec names this link, while the test asks about the real file, so the two
    // match only once the link is followed.
    fs::create_symlink(bin / "viewer", bin / "viewer-link");
    entry(system_apps / "editor.desktop", "Name=Text Editor\nName[de]=Texteditor\nExec=editor %F\n");
    entry(system_apps / "sub" / "viewer.desktop", "Name=Image Viewer\nExec=" + (bin / "viewer-link").string() + "\n");
    // Exec starts flatpak and not the chat program, which leaves the window class as the one way
    // to find this entry.
    entry(system_apps / "chat.desktop", "Name=Chat\nExec=flatpak run org.chat\nStartupWMClass=ChatApp\n");
    // Names the same program as the shadowed entries below, so a look-up that ignored Hidden could
    // answer "Hidden Player".
    entry(system_apps / "hidden.desktop", "Name=Hidden Player\nExec=player\nHidden=true\n");
    entry(system_apps / "link.desktop", "Name=A Link\nExec=plain\n", "Link");
    // The user's copy of an entry hides the system's.
    entry(system_apps / "shadowed.desktop", "Name=System Player\nExec=player\n");
    // The same file name in both folders is what makes one entry hide the other.
    entry(user_apps / "shadowed.desktop", "Name=My Player\nExec=player\n");
  }
  ~DesktopEntryNamesTest() override { fs::remove_all(tmp); }

  static void entry(const fs::path& p, const std::string& body, const char* type = "Application") {
    // The action group at the end has a Name of its own, which must not replace the entry's. The
    // body has to end in a newline, or the group's header would join its last line.
    std::ofstream(p) << "[Desktop Entry]\nType=" << type << "\n" << body << "[Desktop Action New]\nName=New Window\n";
  }

  fs::path tmp = make_temp_dir();
  fs::path bin = tmp / "bin";
  fs::path user_apps = tmp / "home" / "applications";
  fs::path system_apps = tmp / "usr" / "applications";
};

TEST_F(DesktopEntryNamesTest, NamesByExecutableThenWindowClassElseFileName) {
  // The user's folder comes first in the list, which gives its entries precedence over the
  // system's.
  DesktopEntryNames names({user_apps, system_apps}, bin.string());
  struct Case {
    const char* what;
    fs::path exe;
    std::vector<std::string> wm_class;
    std::string name;
  };
  // The chat path does not exist on disk, and it is the second class, "ChatApp", that matches.
  // With no entry at all, the file name keeps its extension and the window class is not used as a
  // name.
  const Case cases[] = {
      {"Exec found on PATH", bin / "editor", {}, "Text Editor"},
      {"Exec through a link, in a sub-folder", bin / "viewer", {}, "Image Viewer"},
      {"StartupWMClass against the class", "/app/bin/chat", {"chat", "ChatApp"}, "Chat"},
      {"the user's entry wins", bin / "player", {}, "My Player"},
      {"no entry: the file name as it is", "/opt/tool/run.bin", {"run.bin", "Run"}, "run.bin"},
      {"a link entry is no program", bin / "plain", {}, "plain"},
  };
  for (const Case& c : cases) EXPECT_EQ(names.app_name(c.exe, c.wm_class), c.name) << c.what;
}

TEST_F(DesktopEntryNamesTest, AnEntryInstalledLaterIsFound) {
  DesktopEntryNames names({user_apps, system_apps}, bin.string());
  std::ofstream(bin / "late") << "#!/bin/sh\n";
  // Asking before the entry exists makes the object read the folders once, so the later answer
  // depends on its noticing the change.
  EXPECT_EQ(names.app_name(bin / "late", {}), "late");
  entry(user_apps / "late.desktop", "Name=Late Comer\nExec=late\n");
  // A folder's time stamp may not move within one clock tick: move it on purpose.
  fs::last_write_time(user_apps, fs::last_write_time(user_apps) + std::chrono::seconds(5));
  EXPECT_EQ(names.app_name(bin / "late", {}), "Late Comer");
}

TEST(ProcLoad, BusyShareSinceTheLastRefreshAndMemory) {
  const fs::path proc = make_temp_dir();
  auto stat = [&](const std::string& cpu) {
    // Opening the stream empties the file, so each call replaces the counters. The cpu0 line after
    // the total has other numbers, which would spoil the results if it were read instead.
    std::ofstream(proc / "stat") << cpu << "\ncpu0 1 2 3 4 5 6 7 8 0 0\nintr 5\n";
  };
  std::ofstream(proc / "meminfo") << "MemTotal:       16384 kB\nMemFree:   100 kB\nMemAvailable:    4096 kB\n";
  // user nice system idle iowait irq softirq steal guest guest_nice
  stat("cpu  100 0 100 700 100 0 0 0 50 0");
  // Both files must be in place by now: the memory figures are checked below without a refresh, so
  // they come from the constructor.
  vx::platform::load::ProcLoadReader reader(proc);
  EXPECT_EQ(reader.total_memory(), 16384u * 1024);
  EXPECT_EQ(reader.available_memory(), 4096u * 1024);
  struct Step {
    const char* cpu_line;
    float usage;
  };
  // Each row is measured against the one before it. In the second, user and system grow by 50 each
  // and idle by 100, so 100 of 200 is 50%. In the fourth, user grows by 100, nice by 10, irq and
  // softirq by 20 each, and idle not at all, which gives 100%. A line that cannot be read gives 0
  // and does not keep the last value.
  const Step steps[] = {
      {"cpu  100 0 100 700 100 0 0 0 50 0", 0.0f},     // no time passed
      {"cpu  150 0 150 800 100 0 0 0 50 0", 50.0f},    // 100 busy of 200
      {"cpu  150 0 150 850 150 0 0 0 50 0", 0.0f},     // idle and waiting only
      {"cpu  250 10 150 850 150 20 20 0 90 0", 100.0f},  // guest time is inside user time
      {"garbage", 0.0f},
  };
  for (const Step& s : steps) {
    stat(s.cpu_line);
    reader.refresh_cpu();
    EXPECT_FLOAT_EQ(reader.cpu_usage(), s.usage) << s.cpu_line;
  }
  // With the file gone, a refresh has to set the total to 0 and not leave the old figure standing.
  fs::remove(proc / "meminfo");
  reader.refresh_memory();
  EXPECT_EQ(reader.total_memory(), 0u);
  fs::remove_all(proc);
}

}  // namespace
