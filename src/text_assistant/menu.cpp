/*
 * Fills and shows the menu window for the recorded selection. Expanding from the icon hides the
 * icon, offsets the recorded anchor, fits that point to the monitors and shows the menu there.
 * Showing copies the selection, sets the page's globals by script, then records the bounds the
 * window really got.
 */
#include "text_assistant/menu.hpp"

#include "support/json.hpp"
#include "support/text.hpp"
#include "support/unicode.hpp"

namespace vx::text_assistant {

namespace {

// An anchor at (100, 200) asks for the menu at (108, 208), before fitting to the monitors.
constexpr int32_t kMenuOffset = 8;

// Values are written as script literals, so quotes or line breaks in a selection stay inside the
// string; a missing value becomes null.
std::string literal(const std::optional<std::string>& value) {
  return value ? json::write_script_literal(json::Value(*value)) : std::string("null");
}

}  // namespace

// The order matters: the initialiser comes last, after the globals are set, and is skipped if the
// page has not defined it.
std::array<std::string, 6> menu_scripts(const std::string& api_base, const std::string& token,
                                        const std::string& text, const std::optional<std::string>& markdown,
                                        const std::optional<std::string>& html) {
  return {
      vx::fmt("window.__API_URL__={};", literal(api_base)),
      vx::fmt("window.__ACCESS_TOKEN__={};", literal(token)),
      vx::fmt("window.__selectedText={};", literal(text)),
      vx::fmt("window.__selectedTextMarkdown={};", literal(markdown)),
      vx::fmt("window.__selectedTextHtml={};", literal(html)),
      std::string("if(window.__initTextAssistant)window.__initTextAssistant();"),
  };
}

// Without a screen service or a monitor list the point is used unchanged.
Point place_menu_at(const TextAssistant& ta, int32_t x, int32_t y) {
  if (!ta.services.screen) return {x, y};
  auto monitors = ta.services.screen->monitors();
  if (!monitors) return {x, y};
  return place_menu(*monitors, x, y);
}

void show_menu(shell::App& app, TextAssistant& ta, Point at) {
  std::string text;
  std::optional<std::string> markdown, html;
  {
    auto record = ta.selection.lock();
    text = record->selected_text;
    markdown = record->selected_text_markdown;
    html = record->selected_text_html;
  }
  // Blank text leaves before the window is touched.
  if (unicode::is_blank(text)) return;
  std::string token;
  // A missing token reaches the page as an empty string, not null.
  if (ta.services.access_token) {
    if (auto t = ta.services.access_token(app)) token = std::move(*t);
  }
  shell::WindowPtr menu = app.get_window(kMenuWindow);
  if (!menu) return;
  (void)menu->set_position({at.x, at.y});
  for (std::string& script : menu_scripts(ta.services.api_base, token, text, markdown, html)) {
    (void)menu->eval(std::move(script));
  }
  (void)menu->show();
  (void)menu->set_always_on_top(true);
  if (auto scale = menu->scale_factor()) ta.menu_extent.store(physical(kMenuSize, *scale));
  Point recorded = at;
  // The window system may not honour the requested position, so the actual one is recorded when it
  // can be read.
  if (auto position = menu->outer_position()) recorded = {position->x, position->y};
  set_menu_bounds(ta, recorded.x, recorded.y);
}

void expand_to_menu(shell::App& app, TextAssistant& ta) {
  hide_icon(app, ta);
  int32_t ax = 0, ay = 0;
  {
    auto record = ta.selection.lock();
    ax = record->anchor_x;
    ay = record->anchor_y;
  }
  show_menu(app, ta, place_menu_at(ta, ax + kMenuOffset, ay + kMenuOffset));
}

}  // namespace vx::text_assistant
