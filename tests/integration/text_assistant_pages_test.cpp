// The text-assistant icon and menu on the real WebKitGTK shell with the program's own pages: they
// run under the page policy, draw their views, and their controls reach the program's commands.
#include <algorithm>
#include <mutex>
#include <utility>

#include "integration/shell_test_support.hpp"
#include "vexamora_assets/pages.hpp"

namespace vxtest {
namespace {

// Records every program command the pages call and answers null; the report calls go on to the
// fixture's handler.
class AssistantCommands : public shell::CommandHandler {
 public:
  explicit AssistantCommands(ReportingHandler& reports) : reports_(reports) {}

  bool handle(shell::Call call) override {
    if (call.command == "report") return reports_.handle(std::move(call));
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(call.command + " " + json::write_compact(call.args));
    }
    call.respond(shell::JsonReply{json::Value()});
    return true;
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  ReportingHandler& reports_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

class AssistantPages : public ShellFixture {
 protected:
  void adjust(shell::GtkAppOptions& options) override {
    options.assets = shell::embedded::pages();
    options.handler = &commands_;
  }

  static std::string with_report(const std::string& script) {
    return "(() => { const report = (name, value) => __VEXAMORA_INTERNALS__.invoke('report', {name, value}); " + script +
           " })();";
  }

  bool called(const std::string& call) {
    return pump_until([&] {
      auto calls = commands_.calls();
      return std::find(calls.begin(), calls.end(), call) != calls.end();
    });
  }

  AssistantCommands commands_{handler_};
};

TEST_F(AssistantPages, IconClickAsksForTheMenu) {
  auto icon = open("text-assistant-icon", "/text-assistant/icon.html");
  ASSERT_TRUE(icon);
  auto ready = ask(*icon, "ready", with_report(R"(
    const b = document.getElementById('icon').getBoundingClientRect();
    report('ready', {title: document.getElementById('icon').title, size: [b.width, b.height]});)"));
  ASSERT_TRUE(ready);
  EXPECT_EQ(json::write_compact(*ready), R"x({"title":"Vexamora Assistant (Alt+S)","size":[26,26]})x");
  ASSERT_TRUE(icon->eval("document.getElementById('icon').click();"));
  EXPECT_TRUE(called("expand_to_menu {}")) << testing::PrintToString(commands_.calls());
}

TEST_F(AssistantPages, MenuDrawsItsViewsAndItsControlsReachTheirCommands) {
  auto menu = open("text-assistant-menu", "/text-assistant/menu.html");
  ASSERT_TRUE(menu);
  // The built script runs under the policy only if its hash was recorded: the page function proves
  // it. It is a module, so it runs once the document is parsed: the check waits for the load.
  auto shown = ask(*menu, "shown", with_report(R"(
    const go = () => {
      const view = () => [document.getElementById('title').textContent,
                          document.getElementById('body').innerText.replace(/\s+/g, ' ').trim()];
      window.__selectedText = '  ';
      window.__selectedTextMarkdown = null;
      window.__selectedTextHtml = null;
      window.__initTextAssistant();
      const main = view();
      document.querySelectorAll('.row')[1].click();
      const styles = view();
      document.querySelector('.chip').click();
      report('shown', {main, styles, blank: view(), preview: document.getElementById('preview').textContent});
    };
    if (document.readyState === 'complete') go(); else window.addEventListener('load', go);)"));
  ASSERT_TRUE(shown);
  EXPECT_EQ(json::write_compact(*shown),
            R"({"main":["AI Assistant","Translate Writing style Fix spelling & grammar"],)"
            R"("styles":["Writing style","Professional Casual Social Polite Emojify"],)"
            R"("blank":["Writing style","No text selected Back"],"preview":"  "})");

  ASSERT_TRUE(menu->eval(R"(document.getElementById('title').dispatchEvent(
    new MouseEvent('mousedown', {bubbles: true, button: 0}));)"));
  EXPECT_TRUE(called("drag_text_assistant_menu {}")) << testing::PrintToString(commands_.calls());
  ASSERT_TRUE(menu->eval(R"(window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}));)"));
  EXPECT_TRUE(called("hide_text_assistant {}")) << testing::PrintToString(commands_.calls());
}

}  // namespace
}  // namespace vxtest
