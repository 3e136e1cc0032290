/*
 * Finds the focused control by walking the accessibility tree over D-Bus and gives callers a
 * number for it, which later calls turn back into a bus name and object path. Requests to
 * applications go through State::call, which opens the connection on demand and turns a missing
 * answer into an empty result. One mutex guards the connection, another the table of controls and
 * the last focus; neither is held while an application is being asked, so a slow one does not
 * block other threads on a lock.
 */
#include "platform/accessibility/atspi_accessibility.hpp"

#include <atspi/atspi-constants.h>
#include <gio/gio.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <utility>
#include <vector>


namespace vx::platform::accessibility {

namespace {

constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kText = "org.a11y.atspi.Text";
constexpr const char* kEditableText = "org.a11y.atspi.EditableText";
constexpr const char* kComponent = "org.a11y.atspi.Component";
// Controls handed out and still answered; older ones are forgotten.
constexpr std::size_t kRemembered = 64;
// After a failed contact the bus is not asked again for this long, so a desktop without one
// costs each caller nothing.
constexpr auto kRetryPause = std::chrono::seconds(5);

// The address of one accessible object. Equality compares both parts, because an object path is
// unique only within its own bus name.
struct Ref {
  std::string bus;
  std::string path;
  bool operator==(const Ref&) const = default;
};

// Owns one reference to a GVariant, so early returns release it. Strings unpacked with `&s` point
// into the variant and must be copied before it is destroyed.
struct Variant {
  GVariant* v = nullptr;
  explicit Variant(GVariant* value = nullptr) : v(value) {}
  ~Variant() {
    if (v) g_variant_unref(v);
  }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  Variant(Variant&& o) noexcept : v(std::exchange(o.v, nullptr)) {}
  explicit operator bool() const { return v != nullptr; }
};

// The state set arrives as 32-bit words, lowest states first: state 37 is bit 5 of word 1. A state
// beyond the words received counts as not set.
bool has_state(const std::vector<uint32_t>& words, AtspiStateType state) {
  const auto bit = static_cast<uint32_t>(state);
  return words.size() > bit / 32 && (words[bit / 32] & (uint32_t{1} << (bit % 32))) != 0;
}

// AT-SPI offsets are signed. A plain cast would turn 4294967295 into -1, which GetText takes as
// the end of the text, so large values stop at 2147483647.
int32_t offset(uint32_t value) {
  return static_cast<int32_t>(std::min<uint32_t>(value, static_cast<uint32_t>(std::numeric_limits<int32_t>::max())));
}

}  // namespace

struct AtspiAccessibility::State {
  AtspiOptions options;

  // Guards the connection and the record of its last failure. It stays locked during connect(), so
  // threads that arrive meanwhile wait for that attempt instead of starting their own.
  std::mutex connect_mu;
  GDBusConnection* bus = nullptr;
  std::chrono::steady_clock::time_point failed_at{};
  // Tells whether failed_at holds a real failure; without it the default time point could pass for
  // a recent one.
  bool failed = false;

  // Guards the table, its order, the id counter and last_focused.
  std::mutex table_mu;
  std::map<ControlId, Ref> controls;
  // The same ids as in `controls`, oldest first, so the front is the next one to forget.
  std::deque<ControlId> order;
  // Starts at 1 because 0 is never a control. Numbers are not handed out again, so a forgotten id
  // cannot come to name another control.
  ControlId next_id = 1;
  std::optional<Ref> last_focused;

  ~State() {
    if (bus) g_object_unref(bus);
  }

  // The connection with a reference for the caller, none while the bus cannot be reached.
  GDBusConnection* connection() {
    std::lock_guard lock(connect_mu);
    // After a failure at second 10, calls before second 15 return none at once, and the first one
    // after that tries again.
    if (!bus && !(failed && std::chrono::steady_clock::now() - failed_at < kRetryPause)) {
      bus = connect();
      failed = bus == nullptr;
      if (failed) failed_at = std::chrono::steady_clock::now();
    }
    // The extra reference keeps the connection alive for the caller after the lock is released,
    // even if another thread drops `bus`. The caller must release it.
    return bus ? G_DBUS_CONNECTION(g_object_ref(bus)) : nullptr;
  }

  // The accessibility bus's address from its launcher on the session bus (which starts it when
  // needed), or from the environment where a session sets it there.
  GDBusConnection* connect() {
    std::string address;
    if (const char* env = std::getenv("AT_SPI_BUS_ADDRESS"); env && *env) {
      address = env;
    } else {
      GError* error = nullptr;
      GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
      if (!session) {
        g_clear_error(&error);
        return nullptr;
      }
      Variant reply(g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                                nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
                                                static_cast<int>(options.connect_time.count()), nullptr, &error));
      g_object_unref(session);
      if (!reply) {
        g_clear_error(&error);
        return nullptr;
      }
      // `&s` borrows from the reply, which ends with this block, so the address is copied out.
      const char* text = nullptr;
      g_variant_get(reply.v, "(&s)", &text);
      address = text ? text : "";
    }
    if (address.empty()) return nullptr;
    GError* error = nullptr;
    // Opens a connection that is not shared with other users in the process. The message bus flag
    // makes GDBus send the Hello call that a bus expects before it routes anything.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection) {
      g_clear_error(&error);
      return nullptr;
    }
    // With this flag on, GDBus ends the process when the connection closes. Losing the
    // accessibility bus should only make calls fail until the next one reconnects.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    return connection;
  }

  // One method call; none when the bus, the application or the object does not answer in time.
  Variant call(const Ref& ref, const char* iface, const char* method, GVariant* args, const char* reply_type) {
    GDBusConnection* c = connection();
    if (!c) {
      // The arguments arrive as a floating reference that the D-Bus call would have consumed. With
      // no call to make, they are sunk and released here.
      if (args) g_variant_unref(g_variant_ref_sink(args));
      return Variant();
    }
    GError* error = nullptr;
    // GDBus checks the reply against reply_type and reports a mismatch as an error, so callers can
    // unpack without testing the type. NO_AUTO_START keeps a request to a departed application
    // from launching a service.
    Variant reply(g_dbus_connection_call_sync(c, ref.bus.c_str(), ref.path.c_str(), iface, method, args,
                                              G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                              static_cast<int>(options.call_time.count()), nullptr, &error));
    if (error) {
      // A closed connection (the bus went away) is opened again on the next call.
      if (g_dbus_connection_is_closed(c)) {
        std::lock_guard lock(connect_mu);
        // Another thread may have dropped or replaced the connection already, so only the one used
        // here is cleared. `failed` is false at this point, so the next call reconnects without
        // the pause.
        if (bus == c) {
          g_object_unref(bus);
          bus = nullptr;
        }
      }
      g_clear_error(&error);
    }
    g_object_unref(c);
    return reply;
  }

  // None means no usable answer, false means that the application answered and refused. The
  // writing methods report both as a refusal.
  std::optional<bool> call_bool(const Ref& ref, const char* iface, const char* method, GVariant* args) {
    Variant reply = call(ref, iface, method, args, "(b)");
    if (!reply) return std::nullopt;
    gboolean ok = FALSE;
    g_variant_get(reply.v, "(b)", &ok);
    return ok != FALSE;
  }

  // None means that the object did not answer, which differs from an object that answers with no
  // states set.
  std::optional<std::vector<uint32_t>> states(const Ref& ref) {
    Variant reply = call(ref, kAccessible, "GetState", nullptr, "(au)");
    if (!reply) return std::nullopt;
    std::vector<uint32_t> words;
    GVariantIter* iter = nullptr;
    // Unpacking an array allocates the iterator, which has to be freed after the loop.
    g_variant_get(reply.v, "(au)", &iter);
    uint32_t word = 0;
    while (g_variant_iter_next(iter, "u", &word)) words.push_back(word);
    g_variant_iter_free(iter);
    return words;
  }

  // A failed call gives an empty list, so the walk passes a silent application as if it had no
  // children.
  std::vector<Ref> children(const Ref& ref) {
    std::vector<Ref> out;
    Variant reply = call(ref, kAccessible, "GetChildren", nullptr, "(a(so))");
    if (!reply) return out;
    GVariantIter* iter = nullptr;
    g_variant_get(reply.v, "(a(so))", &iter);
    const char* bus_name = nullptr;
    const char* path = nullptr;
    while (g_variant_iter_next(iter, "(&s&o)", &bus_name, &path)) {
      // The null object stands for "no child".
      if (std::string_view(path) != "/org/a11y/atspi/null") out.push_back({bus_name, path});
    }
    g_variant_iter_free(iter);
    return out;
  }

  // A failed call gives an empty list, so focused() then treats the control as one without text.
  std::vector<std::string> interfaces(const Ref& ref) {
    std::vector<std::string> out;
    Variant reply = call(ref, kAccessible, "GetInterfaces", nullptr, "(as)");
    if (!reply) return out;
    GVariantIter* iter = nullptr;
    g_variant_get(reply.v, "(as)", &iter);
    const char* name = nullptr;
    while (g_variant_iter_next(iter, "&s", &name)) out.emplace_back(name);
    g_variant_iter_free(iter);
    return out;
  }

  // None has to stay distinct from a role: focused() gives up without one, since it could not rule
  // out a password field.
  std::optional<uint32_t> role(const Ref& ref) {
    Variant reply = call(ref, kAccessible, "GetRole", nullptr, "(u)");
    if (!reply) return std::nullopt;
    uint32_t r = 0;
    g_variant_get(reply.v, "(u)", &r);
    return r;
  }

  std::optional<std::string> text_between(const Ref& ref, int32_t start, int32_t end) {
    Variant reply = call(ref, kText, "GetText", g_variant_new("(ii)", start, end), "(s)");
    if (!reply) return std::nullopt;
    const char* text = nullptr;
    g_variant_get(reply.v, "(&s)", &text);
    return std::string(text ? text : "");
  }

  // The defunct test matters most for the remembered control, which may have closed since the last
  // look.
  static bool is_focused(const std::vector<uint32_t>& s) {
    return has_state(s, ATSPI_STATE_FOCUSED) && !has_state(s, ATSPI_STATE_DEFUNCT);
  }

  // Carries the states already read, so focused() can test for editability without another round
  // trip.
  struct Found {
    Ref ref;
    std::vector<uint32_t> states;
  };

  // Depth first through showing objects of the active windows, looking at no more than the limits
  // allow. The control found last is asked first: the focus rarely moves between two looks.
  std::optional<Found> find_focused() {
    std::optional<Ref> cached;
    {
      std::lock_guard lock(table_mu);
      cached = last_focused;
    }
    if (cached) {
      // One GetState call settles the usual case. If the control does not answer or has lost the
      // focus, the full walk follows, and last_focused keeps its value until that walk finds a new
      // one.
      if (auto s = states(*cached); s && is_focused(*s)) return Found{*cached, std::move(*s)};
    }
    const auto deadline = std::chrono::steady_clock::now() + options.walk_time;
    int budget = options.walk_limit;
    // Each use costs one unit of a budget that both loops share. With a limit of 4000 the 4000th
    // use already stops the search, so at most 3999 objects are asked for their states here.
    auto spent = [&] { return --budget <= 0 || std::chrono::steady_clock::now() > deadline; };
    const Ref root{"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"};
    // The registry's children are the applications, and theirs are the windows. Active windows are
    // collected first, so no budget goes into the contents of inactive ones.
    std::vector<Ref> active;
    for (const Ref& app : children(root)) {
      for (const Ref& window : children(app)) {
        if (spent()) return std::nullopt;
        auto s = states(window);
        if (s && has_state(*s, ATSPI_STATE_ACTIVE)) active.push_back(window);
      }
    }
    for (const Ref& window : active) {
      std::vector<Ref> stack{window};
      while (!stack.empty()) {
        if (spent()) return std::nullopt;
        Ref node = std::move(stack.back());
        stack.pop_back();
        auto s = states(node);
        if (!s) continue;
        // Tested before the filter below, so a focused object counts even when it is not showing
        // or manages its own items. The window itself is exempt from that filter, being known as
        // active.
        if (is_focused(*s)) {
          std::lock_guard lock(table_mu);
          last_focused = node;
          return Found{std::move(node), std::move(*s)};
        }
        // Lists and tables that manage their items hold no text fields worth a walk through
        // thousands of cells.
        if (node != window && (!has_state(*s, ATSPI_STATE_SHOWING) || has_state(*s, ATSPI_STATE_MANAGES_DESCENDANTS)))
          continue;
        std::vector<Ref> kids = children(node);
        // Pushed in reverse so that the first child is popped first: A, B, C go on as C, B, A, and
        // everything under A is visited before B.
        for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(std::move(*it));
      }
    }
    return std::nullopt;
  }

  // A control still in the table gets its old number back, so repeated looks at one field give
  // equal ids. Its place in the order stays that of the first look. The 65th entry pushes out the
  // oldest.
  ControlId remember(const Ref& ref) {
    std::lock_guard lock(table_mu);
    for (const auto& [id, known] : controls) {
      if (known == ref) return id;
    }
    const ControlId id = next_id++;
    controls.emplace(id, ref);
    order.push_back(id);
    while (order.size() > kRemembered) {
      controls.erase(order.front());
      order.pop_front();
    }
    return id;
  }

  // Returns a copy, because another thread may forget the entry as soon as the lock is released.
  std::optional<Ref> lookup(ControlId id) {
    std::lock_guard lock(table_mu);
    auto it = controls.find(id);
    if (it == controls.end()) return std::nullopt;
    return it->second;
  }
};

std::unique_ptr<AtspiAccessibility> AtspiAccessibility::open(const AtspiOptions& options) {
  auto state = std::make_unique<State>();
  state->options = options;
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<AtspiAccessibility>(new AtspiAccessibility(std::move(state)));
}

AtspiAccessibility::AtspiAccessibility(std::unique_ptr<State> state) : state_(std::move(state)) {}
AtspiAccessibility::~AtspiAccessibility() = default;

// The order of the questions matters: the role comes first, and a password field returns before
// its selection or text is requested.
std::optional<Focused> AtspiAccessibility::focused() {
  auto found = state_->find_focused();
  if (!found) return std::nullopt;
  const Ref* ref = &found->ref;
  Focused f;
  f.control = state_->remember(*ref);
  const auto role = state_->role(*ref);
  if (!role) return std::nullopt;
  if (*role == ATSPI_ROLE_PASSWORD_TEXT) {
    f.is_password = true;
    return f;
  }
  const auto ifaces = state_->interfaces(*ref);
  auto offers = [&](const char* name) { return std::find(ifaces.begin(), ifaces.end(), name) != ifaces.end(); };
  if (!offers(kText)) return std::nullopt;
  // Both are required, since a read-only field can offer the editing interface without being
  // editable.
  f.is_edit_control = offers(kEditableText) && has_state(found->states, ATSPI_STATE_EDITABLE);
  Variant count = state_->call(*ref, kText, "GetNSelections", nullptr, "(i)");
  int32_t n = 0;
  // If the count cannot be read, n stays 0 and the control is reported with no selection.
  if (count) g_variant_get(count.v, "(i)", &n);
  if (n > 0) {
    Variant sel = state_->call(*ref, kText, "GetSelection", g_variant_new("(i)", 0), "(ii)");
    int32_t a = 0;
    int32_t b = 0;
    if (sel) g_variant_get(sel.v, "(ii)", &a, &b);
    // A backward selection of 7 and 3 becomes 3..7. If GetSelection fails, both ends stay 0 and
    // the test below treats that as nothing selected; a negative offset is dropped as well.
    if (a > b) std::swap(a, b);
    if (a >= 0 && a < b) {
      auto text = state_->text_between(*ref, a, b);
      // A known range with unreadable text gives no result at all, so callers do not see a
      // selection whose text is wrongly empty.
      if (!text) return std::nullopt;
      f.sel_start = static_cast<uint32_t>(a);
      f.sel_end = static_cast<uint32_t>(b);
      f.selected_text = std::move(*text);
    }
  }
  return f;
}

bool AtspiAccessibility::exists(ControlId control) {
  auto ref = state_->lookup(control);
  if (!ref) return false;
  auto s = state_->states(*ref);
  // No answer counts as gone, even if the application was only too slow.
  return s && !has_state(*s, ATSPI_STATE_DEFUNCT);
}

Result<std::string> AtspiAccessibility::text(ControlId control) {
  auto ref = state_->lookup(control);
  if (!ref) return Err{std::string("control unknown")};
  // An end of -1 asks for everything up to the end, which saves a separate call for the length.
  auto text = state_->text_between(*ref, 0, -1);
  if (!text) return Err{std::string("text not readable")};
  return std::move(*text);
}

Result<std::string> AtspiAccessibility::text_range(ControlId control, uint32_t start, uint32_t end) {
  auto ref = state_->lookup(control);
  if (!ref) return Err{std::string("control unknown")};
  auto text = state_->text_between(*ref, offset(start), offset(end));
  if (!text) return Err{std::string("text not readable")};
  return std::move(*text);
}

Status AtspiAccessibility::replace_range(ControlId control, uint32_t start, uint32_t end, const std::string& text) {
  auto ref = state_->lookup(control);
  if (!ref) return Err{std::string("control unknown")};
  // Deleting first leaves `start` valid for the insertion: replacing 2..5 of "abcdefg" with "X"
  // gives "abfg", then "abXfg". An empty range skips the deletion and only inserts; an empty text
  // only deletes.
  if (start != end) {
    auto removed = state_->call_bool(*ref, kEditableText, "DeleteText", g_variant_new("(ii)", offset(start), offset(end)));
    if (!removed || !*removed) return Err{std::string("delete refused")};
  }
  if (text.empty()) return {};
  // The length is the text's size in bytes, as the toolkits read it; the text goes in as it is.
  auto inserted = state_->call_bool(*ref, kEditableText, "InsertText",
                                    g_variant_new("(isi)", offset(start), text.c_str(), static_cast<int32_t>(text.size())));
  if (!inserted || !*inserted) return Err{std::string("insert refused")};
  return {};
}

Status AtspiAccessibility::set_text_contents(ControlId control, const std::string& text) {
  auto ref = state_->lookup(control);
  if (!ref) return Err{std::string("control unknown")};
  auto ok = state_->call_bool(*ref, kEditableText, "SetTextContents", g_variant_new("(s)", text.c_str()));
  if (!ok || !*ok) return Err{std::string("set contents refused")};
  return {};
}

Status AtspiAccessibility::select_range(ControlId control, uint32_t start, uint32_t end) {
  auto ref = state_->lookup(control);
  if (!ref) return Err{std::string("control unknown")};
  Variant count = state_->call(*ref, kText, "GetNSelections", nullptr, "(i)");
  // Stricter than focused(): an unknown count is an error here, because it decides which of the
  // two requests below fits.
  if (!count) return Err{std::string("no text")};
  int32_t n = 0;
  g_variant_get(count.v, "(i)", &n);
  // Setting a selection needs one to set: without one, it is added.
  auto ok = n > 0 ? state_->call_bool(*ref, kText, "SetSelection", g_variant_new("(iii)", 0, offset(start), offset(end)))
                  : state_->call_bool(*ref, kText, "AddSelection", g_variant_new("(ii)", offset(start), offset(end)));
  if (!ok || !*ok) return Err{std::string("selection refused")};
  return {};
}

Status AtspiAccessibility::grab_focus(ControlId control) {
  auto ref = state_->lookup(control);
  if (!ref) return Err{std::string("control unknown")};
  auto ok = state_->call_bool(*ref, kComponent, "GrabFocus", nullptr);
  if (!ok || !*ok) return Err{std::string("focus refused")};
  return {};
}

}  // namespace vx::platform::accessibility
