/*
 * Binds the page's commands to the assistant's actions. Each handler looks the assistant up
 * afresh, since it may not have started: triggering and expanding then do nothing, hiding and
 * copying still work, and dragging reports an error. Replacing hides the windows, copies the
 * recorded selection, then types the result or leaves it on the clipboard. Replace and copy take
 * the same clipboard mutex, so their clipboard work cannot interleave.
 */
#include "text_assistant/commands.hpp"

#include <mutex>

#include "text_assistant/copy.hpp"
#include "text_assistant/menu.hpp"
#include "text_assistant/replace.hpp"
#include "text_assistant/state.hpp"
#include "text_assistant/trigger.hpp"

namespace vx::text_assistant {

using lib::CommandResult;
using lib::Runs;
using shell::App;

namespace {

// Both windows hidden and recorded hidden, whether or not the assistant has started.
void hide_both(App& app, const std::shared_ptr<TextAssistant>& ta) {
  if (ta) {
    hide_windows(app, *ta);
    return;
  }
  // Without an assistant there is no shared state to update, so the windows are found by label and
  // a window that does not exist is skipped.
  for (std::string_view label : {kIconWindow, kMenuWindow}) {
    if (auto window = app.get_window(label)) (void)window->hide();
  }
}

// The windows are hidden before the assistant is checked, so the page's request closes them even
// when nothing can be replaced.
CommandResult replace_body(App& app, std::string text, std::optional<std::string> html) {
  auto ta = text_assistant(app);
  hide_both(app, ta);
  if (!ta) return json::Value();
  auto& s = ta->services;
  ReplaceSnapshot snapshot;
  {
    // Copied under the lock and released at the end of this block, so the selection record is not
    // held while waiting for the clipboard mutex or typing.
    auto record = ta->selection.lock();
    snapshot.selected_text = record->selected_text;
    snapshot.focus.target_window = record->target_window;
    snapshot.focus.focus_control = record->focus_control;
    snapshot.focus.sel_start = record->edit_sel_start;
    snapshot.focus.sel_end = record->edit_sel_end;
    snapshot.focus.select_all = record->select_all;
    snapshot.focus.has_selection = record->has_edit_selection;
    snapshot.focus.is_edit_control = record->is_edit_control;
  }
  // Holds its own copy of the clipboard handle and passes the raw pointer on; a null one makes the
  // call do nothing.
  auto put = [clipboard = s.clipboard](std::string t, std::optional<std::string> h) {
    put_result_on_clipboard(clipboard.get(), std::move(t), std::move(h));
  };
  // Held until the function returns, over both the clipboard fallback and the whole replacement.
  std::lock_guard one_at_a_time(ta->clipboard_work);
  // All three services are needed to replace in place; one missing is enough to take the fallback,
  // which still counts as success.
  if (!s.input || !s.foreground || !s.accessibility) {
    // Nowhere to type into: the result waits on the clipboard.
    block_in_place([&] { put(text, html); });
    return json::Value();
  }
  const ReplaceServices services{*s.input, *s.foreground, *s.accessibility, *s.clock, put, s.is_terminal};
  replace_in_place(services, snapshot, text, html);
  return json::Value();
}

}  // namespace

void register_text_assistant_commands(lib::Dispatcher& d) {
  d.add<>("trigger_text_assistant", Runs::Task, {}, [](App& app) -> CommandResult {
    if (auto ta = text_assistant(app)) trigger_text_assistant(app, ta);
    return json::Value();
  });
  d.add<>("expand_to_menu", Runs::Task, {}, [](App& app) -> CommandResult {
    if (auto ta = text_assistant(app)) expand_to_menu(app, *ta);
    return json::Value();
  });
  // The markdown argument is accepted but not passed on: only the text and the HTML reach the
  // replacement.
  d.add<std::string, std::optional<std::string>, std::optional<std::string>>(
      "replace_selected_text", Runs::Task, {"text", "markdown", "html"},
      [](App& app, std::string text, std::optional<std::string>, std::optional<std::string> html) -> CommandResult {
        return replace_body(app, std::move(text), std::move(html));
      });
  d.add<std::string, std::optional<std::string>, std::optional<std::string>>(
      "copy_text_assistant_result", Runs::Task, {"text", "markdown", "html"},
      [](App& app, std::string text, std::optional<std::string>, std::optional<std::string> html) -> CommandResult {
        auto ta = text_assistant(app);
        // Copying needs no selection record, so it works before the assistant starts, using the
        // application's own clipboard instead of the assistant's services.
        if (!ta) {
          hide_both(app, ta);
          block_in_place([&] {
            put_result_on_clipboard(app.state<platform::clipboard::Clipboard>().get(), std::move(text), std::move(html));
          });
          return json::Value();
        }
        return copy_result(app, ta, std::move(text), std::move(html));
      });
  d.add<>("hide_text_assistant", Runs::Main, {}, [](App& app) -> CommandResult {
    hide_both(app, text_assistant(app));
    return json::Value();
  });
  d.add<>("drag_text_assistant_menu", Runs::Main, {}, [](App& app) -> CommandResult {
    auto ta = text_assistant(app);
    // A drag cannot begin without the assistant's state, so the page gets an error here instead of
    // a null result.
    if (!ta) return Err{std::string("menu window not found")};
    if (Status started = drag_menu(app, *ta); !started) return Err{started.take_error()};
    return json::Value();
  });
}

}  // namespace vx::text_assistant
