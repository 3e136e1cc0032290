// The text-assistant icon and menu on the real WebKitGTK shell with the program's own pages: they
// run under the page policy, draw their views, and their controls reach the program's commands.
#include "integration/shell_test_support.hpp"
#include "text_assistant/state.hpp"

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

// Something passes over the menu (a tooltip, a notification): what it uncovers shows the menu again.
TEST_F(AssistantPages, MenuRepaintsWhatAPopupUncovers) {
  auto created = app_->create_window(vx::text_assistant::menu_window_options());
  ASSERT_TRUE(created) << created.error();
  auto menu = *created;
  ASSERT_TRUE(ask(*menu, "loaded", with_report(R"(
    if (document.readyState === 'complete') report('loaded', 1);
    else window.addEventListener('load', () => report('loaded', 1));)")));
  ASSERT_TRUE(menu->set_position({100, 100}));
  ASSERT_TRUE(menu->show());

  // Below the title, across the first rows.
  GdkWindow* gdk = gdk_of(*menu);
  ASSERT_TRUE(pump_until([&] { return gdk_window_is_viewable(gdk); }));
  int x = 0, y = 0;
  gdk_window_get_origin(gdk, &x, &y);
  const GdkRectangle area{x + 100, y + 120, 150, 80};
  const std::string page = settled_screen_pixels(area);
  ASSERT_FALSE(page.empty());

  ASSERT_TRUE(pass_popup_over(area)) << "the popup never showed";
  EXPECT_TRUE(pump_until([&] { return screen_pixels(area) == page; }, 5s)) << "what the popup left stays blank";
}

}  // namespace
}  // namespace vxtest
