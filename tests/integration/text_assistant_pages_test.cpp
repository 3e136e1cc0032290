// The text-assistant icon and menu on the real WebKitGTK shell with the program's own pages: they
// run under the page policy, draw their views, and their controls reach the program's commands.
#include "integration/shell_test_support.hpp"

namespace vxtest {
namespace {

// Every command the pages call is answered null.
using AssistantPages = ProgramPagesFixture;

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
