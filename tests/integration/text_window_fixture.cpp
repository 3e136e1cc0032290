// A GTK 3 window standing in for another application: an entry, a text view and a password
// entry. It prints every change of its texts and every key it gets on stdout, one line each, and
// takes commands on stdin, so a test can set up a selection and see what reached it.
//   argv: title, entry text, view text, password text
//   out:  "ready <window id>", "entry: <text>", "view: <text>" (line breaks as \n),
//         "password: <length>", "key <widget> <chord>" (e.g. "key entry ctrl+v"), "ok <command>"
//         "at <widget> <x> <y> <width> <height>" (screen pixels, the answer to "where")
//   in:   "focus <widget>", "select <widget> <start> <end>" (characters), "where <widget>", "present",
//         "quit"
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

GtkWidget* entry = nullptr;
GtkWidget* view = nullptr;
GtkWidget* password = nullptr;
GtkWidget* window = nullptr;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string escaped(const char* text) {
  std::string out;
  for (const char* p = text; *p; ++p) out += *p == '\n' ? std::string("\\n") : std::string(1, *p);
  return out;
}

std::string view_text() {
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
  GtkTextIter start;
  GtkTextIter end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  char* text = gtk_text_buffer_get_text(buffer, &start, &end, TRUE);
  std::string out = escaped(text);
  g_free(text);
  return out;
}

GtkWidget* named(const std::string& name) {
  if (name == "entry") return entry;
  if (name == "view") return view;
  if (name == "password") return password;
  return nullptr;
}

const char* name_of(GtkWidget* w) {
  if (w == entry) return "entry";
  if (w == view) return "view";
  if (w == password) return "password";
  return "window";
}

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer) {
  if (event->is_modifier) return FALSE;
  std::string chord;
  if (event->state & GDK_CONTROL_MASK) chord += "ctrl+";
  if (event->state & GDK_MOD1_MASK) chord += "alt+";
  if (event->state & GDK_SHIFT_MASK) chord += "shift+";
  const char* key = gdk_keyval_name(gdk_keyval_to_lower(event->keyval));
  chord += key ? key : "?";
  say(std::string("key ") + name_of(gtk_window_get_focus(GTK_WINDOW(window))) + " " + chord);
  return FALSE;
}

void select(GtkWidget* w, int start, int end) {
  if (GTK_IS_ENTRY(w)) {
    gtk_editable_select_region(GTK_EDITABLE(w), start, end);
    return;
  }
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(w));
  GtkTextIter a;
  GtkTextIter b;
  gtk_text_buffer_get_iter_at_offset(buffer, &a, start);
  gtk_text_buffer_get_iter_at_offset(buffer, &b, end);
  gtk_text_buffer_select_range(buffer, &b, &a);
}

gboolean on_command(GIOChannel* channel, GIOCondition, gpointer) {
  char* line = nullptr;
  gsize length = 0;
  if (g_io_channel_read_line(channel, &line, &length, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    return FALSE;
  }
  std::string command(line, length);
  g_free(line);
  while (!command.empty() && (command.back() == '\n' || command.back() == '\r')) command.pop_back();
  char what[32] = {};
  int start = 0;
  int end = 0;
  if (command == "quit") {
    gtk_main_quit();
    return FALSE;
  }
  if (command.rfind("set ", 0) == 0 && std::sscanf(command.c_str(), "set %31s", what) == 1 && named(what)) {
    const std::string text = command.size() > 5 + std::strlen(what) ? command.substr(5 + std::strlen(what)) : "";
    if (GTK_IS_ENTRY(named(what))) {
      gtk_entry_set_text(GTK_ENTRY(named(what)), text.c_str());
    } else {
      gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(named(what))), text.c_str(), -1);
    }
  } else if (command == "present") {
    gtk_window_present(GTK_WINDOW(window));
  } else if (std::sscanf(command.c_str(), "focus %31s", what) == 1 && named(what)) {
    gtk_widget_grab_focus(named(what));
  } else if (std::sscanf(command.c_str(), "select %31s %d %d", what, &start, &end) == 3 && named(what)) {
    select(named(what), start, end);
  } else if (std::sscanf(command.c_str(), "where %31s", what) == 1 && named(what)) {
    // Where a field is on the screen, so a test points at it wherever the window went.
    int ox = 0;
    int oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(window), &ox, &oy);
    int x = 0;
    int y = 0;
    gtk_widget_translate_coordinates(named(what), window, 0, 0, &x, &y);
    GtkAllocation a;
    gtk_widget_get_allocation(named(what), &a);
    say("at " + std::string(what) + " " + std::to_string(ox + x) + " " + std::to_string(oy + y) + " " +
        std::to_string(a.width) + " " + std::to_string(a.height));
  }
  say("ok " + command);
  return TRUE;
}

gboolean on_mapped(GtkWidget* w, GdkEvent*, gpointer) {
  char id[32];
  std::snprintf(id, sizeof id, "0x%lx", GDK_WINDOW_XID(gtk_widget_get_window(w)));
  say(std::string("ready ") + id);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const char* title = argc > 1 ? argv[1] : "Text Fixture";
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title);
  gtk_window_set_default_size(GTK_WINDOW(window), 420, 240);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  entry = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(entry), argc > 2 ? argv[2] : "");
  view = gtk_text_view_new();
  gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), argc > 3 ? argv[3] : "", -1);
  gtk_widget_set_size_request(view, -1, 120);
  password = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(password), FALSE);
  gtk_entry_set_text(GTK_ENTRY(password), argc > 4 ? argv[4] : "");
  gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), view, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(box), password, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);

  g_signal_connect(entry, "changed", G_CALLBACK(+[](GtkEditable* e, gpointer) {
    say(std::string("entry: ") + gtk_entry_get_text(GTK_ENTRY(e)));
  }), nullptr);
  g_signal_connect(password, "changed", G_CALLBACK(+[](GtkEditable* e, gpointer) {
    say("password: " + std::to_string(gtk_entry_get_text_length(GTK_ENTRY(e))));
  }), nullptr);
  g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), "changed",
                   G_CALLBACK(+[](GtkTextBuffer*, gpointer) { say("view: " + view_text()); }), nullptr);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_command, nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
