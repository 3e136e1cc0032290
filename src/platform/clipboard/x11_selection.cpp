/*
 * Reads X selections over a private xcb connection, using a small window of its own to receive the
 * data. A read asks the owner to convert the selection to a target, waits for its notice and takes
 * the value from a property, either whole or in INCR chunks. Owner changes arrive on the same
 * connection through XFIXES, so reads and waits count them as they go. The public methods
 * serialise on one mutex, as they share the connection, the property and the atom caches. The
 * clipboard reader and the primary selection are thin users of this one class.
 */
#include "platform/clipboard/x11_selection.hpp"

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>

#include "platform/fd_wait.hpp"
#include "platform/xcb_reply.hpp"
#include "support/runtime.hpp"

namespace vx::platform::clipboard {

namespace {

using Steady = std::chrono::steady_clock;

}  // namespace

// These targets describe the selection or ask the owner to act, so converting them yields nothing
// worth keeping in a snapshot.
bool is_meta_target(const std::string& target) {
  static const char* const kMeta[] = {"TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS", "DELETE",
                                      "INSERT_SELECTION", "INSERT_PROPERTY", "LENGTH"};
  return std::any_of(std::begin(kMeta), std::end(kMeta), [&](const char* m) { return target == m; });
}

// The connection with what hangs on it. The methods here take no lock: X11Selection holds mu
// around them, except in open(), where nobody else has the object yet.
struct X11Selection::State {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  xcb_window_t window = 0;
  xcb_atom_t selection = 0, property = 0, incr_type = 0;
  uint8_t xfixes_event = 0;  // 0: owner changes not watched
  X11SelectionOptions options;
  std::map<std::string, xcb_atom_t> atoms;
  std::map<xcb_atom_t, std::string> names;
  std::mutex mu;
  uint64_t changes = 0;

  ~State() {
    if (c) xcb_disconnect(c);
  }

  // Both maps are filled together, so a name learnt in one direction is known in the other. A
  // failed request is not cached and is asked again next time.
  xcb_atom_t atom(const std::string& name) {
    if (auto it = atoms.find(name); it != atoms.end()) return it->second;
    Freed<xcb_intern_atom_reply_t> r{
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(name.size()), name.data()), nullptr)};
    xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    if (a != XCB_ATOM_NONE) atoms[name] = a, names[a] = name;
    return a;
  }

  std::string name(xcb_atom_t a) {
    if (auto it = names.find(a); it != names.end()) return it->second;
    Freed<xcb_get_atom_name_reply_t> r{xcb_get_atom_name_reply(c, xcb_get_atom_name(c, a), nullptr)};
    if (!r) return {};
    // The reply's name carries no terminating zero, so its length must be given.
    std::string n(xcb_get_atom_name_name(r.p), size_t(xcb_get_atom_name_name_length(r.p)));
    names[a] = n, atoms[n] = a;
    return n;
  }

  // Counts owner changes; answers whether the event was one.
  bool take_owner_event(const xcb_generic_event_t* e) {
    // The guard on zero matters: the XFIXES notice has offset 0 and X errors have type 0, so
    // without a watch an error would count as an owner change.
    if (!xfixes_event || (e->response_type & 0x7f) != xfixes_event + XCB_XFIXES_SELECTION_NOTIFY) return false;
    ++changes;
    return true;
  }

  // The next event before `deadline`, owner changes counted on the way; none at the deadline or
  // once the calling task's runtime stops.
  xcb_generic_event_t* next_event(Steady::time_point deadline) {
    const std::stop_token stop = current_stop_token();
    while (true) {
      // Polled before waiting, because xcb may already have buffered events, and those no longer
      // make the descriptor readable.
      xcb_generic_event_t* e = xcb_poll_for_event(c);
      if (!e) {
        if (xcb_connection_has_error(c)) return nullptr;
        if (wait_readable(xcb_get_file_descriptor(c), deadline, stop) != FdWait::ready) return nullptr;
        continue;
      }
      if (take_owner_event(e)) {
        std::free(e);
        continue;
      }
      return e;
    }
  }

  // Takes what has arrived without waiting. Events other than owner changes are dropped, which is
  // fine between reads, when no transfer is under way.
  void drain() {
    while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
      take_owner_event(e);
      std::free(e);
    }
  }

  // Fetches the selection as one target, at most cap bytes. The single deadline spans the wait for
  // the owner's answer and for the chunks together, so a slow INCR owner does not get fresh time
  // with each chunk.
  Result<Data> read(const std::string& target, size_t cap, std::chrono::milliseconds time) {
    const auto deadline = Steady::now() + time;
    xcb_atom_t target_atom = atom(target);
    if (target_atom == XCB_ATOM_NONE) return Err{std::string("Unknown target")};
    // A transfer given up earlier may have left a value here, which must not be taken for this
    // answer.
    xcb_delete_property(c, window, property);
    xcb_convert_selection(c, window, selection, target_atom, property, XCB_CURRENT_TIME);
    xcb_flush(c);
    // The owner's answer.
    while (true) {
      Freed<xcb_generic_event_t> e{next_event(deadline)};
      if (!e) return Err{std::string("The selection owner did not answer in time")};
      // The mask strips the flag for events sent by a client, which is how owners answer: type 31
      // arrives as 159 and is 31 again after it.
      if ((e->response_type & 0x7f) != XCB_SELECTION_NOTIFY) continue;
      auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(e.p);
      // Skips a late answer to an earlier request for another target that had already timed out.
      if (n->requestor != window || n->selection != selection || n->target != target_atom) continue;
      if (n->property == XCB_ATOM_NONE) return Err{std::string("The selection owner refused the conversion")};
      break;
    }
    // Reads one property value and deletes it (which asks an INCR owner for the next chunk). The
    // read itself deletes a value it takes whole, so the owner hears of it without waiting for the
    // reply to reach us first.
    auto take = [&](Data& into, bool& incr, bool& done) -> Status {
      const size_t room = cap - std::min(cap, into.bytes.size());
      // The length is counted in 4-byte units, and one more than fits is asked for so that excess
      // shows. With room for 10 bytes, 10 / 4 + 1 = 3 units fetch up to 12: an 11-byte value
      // arrives whole and fails n > room, a 13-byte one leaves bytes_after at 1.
      Freed<xcb_get_property_reply_t> r{xcb_get_property_reply(
          c, xcb_get_property(c, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0,
                              uint32_t(std::min<size_t>(room / 4 + 1, UINT32_MAX))),
          nullptr)};
      if (!r) return Err{std::string("The selection could not be read")};
      // The server ignores the delete flag of a partial read, so the value has to be removed
      // explicitly.
      if (r->bytes_after > 0) {
        xcb_delete_property(c, window, property);
        xcb_flush(c);
      }
      // A notice that came in late for a property already taken: not a chunk.
      if (incr && r->type == XCB_ATOM_NONE) return {};
      if (r->type == incr_type) {
        incr = true;
        // Its value is a lower bound of the whole size: room for it once instead of growing per chunk.
        if (xcb_get_property_value_length(r.p) >= 4) {
          uint32_t lower = 0;
          std::memcpy(&lower, xcb_get_property_value(r.p), 4);
          // The size is the owner's claim, so the cap bounds what is allocated for it.
          into.bytes.reserve(std::min<size_t>(lower, cap));
        }
        return {};
      }
      const size_t n = size_t(xcb_get_property_value_length(r.p));
      if (r->bytes_after > 0 || n > room) return Err{std::string("The selection is too large")};
      auto* p = static_cast<const uint8_t*>(xcb_get_property_value(r.p));
      into.bytes.insert(into.bytes.end(), p, p + n);
      // The closing empty chunk of an INCR transfer may carry no format of its own.
      if (n > 0) into.format = r->format;
      // The first chunk that has a type decides; later ones do not change it.
      if (into.type.empty() && r->type != XCB_ATOM_NONE) into.type = name(r->type);
      done = n == 0;
      return {};
    };
    Data data;
    bool incr = false, done = false;
    // Takes either the whole value or the INCR announcement. In the second case, deleting the
    // property is also the signal for the owner to send its first chunk.
    if (auto s = take(data, incr, done); !s) return Err{s.error()};
    if (!incr) return data;
    // INCR: every new value of the property is the next chunk; an empty one ends the transfer.
    while (true) {
      Freed<xcb_generic_event_t> e{next_event(deadline)};
      if (!e) return Err{std::string("The selection owner did not answer in time")};
      if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) continue;
      auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e.p);
      // Our own deletions raise property notices as well; only a new value is a chunk.
      if (p->window != window || p->atom != property || p->state != XCB_PROPERTY_NEW_VALUE) continue;
      if (auto s = take(data, incr, done); !s) return Err{s.error()};
      if (done) return data;
    }
  }
};

// Connects, creates the receiving window, resolves the atoms and, with watch_owner, subscribes to
// owner changes. The State owns the connection from the start, so an early return disconnects
// through its destructor.
Result<std::unique_ptr<X11Selection>> X11Selection::open(const std::string& selection, bool watch_owner,
                                                         const X11SelectionOptions& options) {
  auto state = std::make_unique<State>();
  state->options = options;
  auto root = connect_to_display(options.display, state->c);
  if (!root) return Err{root.take_error()};
  state->root = *root;
  state->window = xcb_generate_id(state->c);
  // Without this mask no property notices would come, and an INCR transfer would wait until its
  // deadline.
  const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(state->c, XCB_COPY_FROM_PARENT, state->window, state->root, -1, -1, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
  // Every atom a read needs, asked for at once: the first read then pays no extra round trips.
  {
    const std::string names[] = {selection, "_VEXAMORA_SELECTION", "INCR", "UTF8_STRING", "TARGETS"};
    xcb_intern_atom_cookie_t cookies[std::size(names)];
    for (size_t i = 0; i < std::size(names); ++i) {
      // The requests go out before a reply is awaited, so five names cost about one round trip
      // instead of five.
      cookies[i] = xcb_intern_atom(state->c, 0, uint16_t(names[i].size()), names[i].data());
    }
    for (size_t i = 0; i < std::size(names); ++i) {
      Freed<xcb_intern_atom_reply_t> r{xcb_intern_atom_reply(state->c, cookies[i], nullptr)};
      // A name that failed here is simply not cached, and atom() below asks for it again.
      if (r && r->atom != XCB_ATOM_NONE) state->atoms[names[i]] = r->atom, state->names[r->atom] = names[i];
    }
  }
  state->selection = state->atom(selection);
  state->property = state->atom("_VEXAMORA_SELECTION");
  state->incr_type = state->atom("INCR");
  if (watch_owner) {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(state->c, &xcb_xfixes_id);
    if (!ext || !ext->present) return Err{std::string("The X display offers no XFIXES")};
    // XFIXES requires a client to negotiate the version before it makes other requests.
    Freed<xcb_xfixes_query_version_reply_t> v{
        xcb_xfixes_query_version_reply(state->c, xcb_xfixes_query_version(state->c, 5, 0), nullptr)};
    if (!v) return Err{std::string("The X display offers no XFIXES")};
    // The server assigns extension event codes at run time, so the base has to be taken from the
    // reply.
    state->xfixes_event = ext->first_event;
    xcb_xfixes_select_selection_input(state->c, state->window, state->selection,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
  }
  // This round trip sends the queued requests and shows that the server has handled them: the
  // window exists and the owner watch is in force before open() returns. A lost connection shows
  // here too.
  Freed<xcb_get_input_focus_reply_t> sync{xcb_get_input_focus_reply(state->c, xcb_get_input_focus(state->c), nullptr)};
  if (!sync) return Err{std::string("The X display went away")};
  return std::unique_ptr<X11Selection>(new X11Selection(std::move(state)));
}

X11Selection::X11Selection(std::unique_ptr<State> state) : state_(std::move(state)) {}
X11Selection::~X11Selection() = default;

Result<X11Selection::Data> X11Selection::read(const std::string& target, size_t cap, std::chrono::milliseconds time) {
  // Held for the whole transfer, because two reads at once would share one property and take each
  // other's events.
  std::lock_guard lock(state_->mu);
  return state_->read(target, cap, time);
}

std::optional<std::string> X11Selection::read_text() {
  std::lock_guard lock(state_->mu);
  auto data = state_->read("UTF8_STRING", state_->options.text_cap, state_->options.read_time);
  if (!data || data->format != 8) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(data->bytes.data()), data->bytes.size());
}

std::vector<std::string> X11Selection::targets(std::chrono::milliseconds time) {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> out;
  auto data = state_->read("TARGETS", 64 << 10, time);
  // TARGETS is a list of atoms, so items of another width are not read as such. A failure gives an
  // empty list, like an owner that offers nothing.
  if (!data || data->format != 32) return out;
  const size_t n = data->bytes.size() / 4;
  for (size_t i = 0; i < n; ++i) {
    uint32_t a;
    std::memcpy(&a, data->bytes.data() + i * 4, 4);
    std::string name = state_->name(a);
    // The owner's order is kept, while repeated names and atoms whose name cannot be found are
    // left out.
    if (!name.empty() && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  }
  return out;
}

std::optional<uint32_t> X11Selection::owner() {
  std::lock_guard lock(state_->mu);
  // Asks the server, not the owning program, so an owner that hangs does not delay the answer.
  Freed<xcb_get_selection_owner_reply_t> r{
      xcb_get_selection_owner_reply(state_->c, xcb_get_selection_owner(state_->c, state_->selection), nullptr)};
  if (!r || r->owner == XCB_WINDOW_NONE) return std::nullopt;
  return r->owner;
}

uint64_t X11Selection::changes() {
  std::lock_guard lock(state_->mu);
  // Events are only counted when somebody takes them off the connection, so the pending ones are
  // collected first.
  state_->drain();
  return state_->changes;
}

// Keeps the mutex while it waits, so other calls on this object block until a change, the timeout
// or a stop.
uint64_t X11Selection::wait_change(uint64_t seen, Clock::duration timeout) {
  std::lock_guard lock(state_->mu);
  const auto deadline = Steady::now() + timeout;
  // A stop of the calling task's runtime ends the wait at once.
  const std::stop_token stop = current_stop_token();
  // Changes that are already queued must be counted before sleeping, or the wait could miss one
  // that has come.
  state_->drain();
  while (state_->changes <= seen && !xcb_connection_has_error(state_->c)) {
    if (wait_readable(xcb_get_file_descriptor(state_->c), deadline, stop) != FdWait::ready) break;
    state_->drain();
  }
  return state_->changes;
}

Result<std::unique_ptr<X11ClipboardReader>> X11ClipboardReader::open(const X11SelectionOptions& options) {
  // The owner is not watched here, so the reader also works on a display without XFIXES.
  auto selection = X11Selection::open("CLIPBOARD", false, options);
  if (!selection) return Err{selection.take_error()};
  return std::unique_ptr<X11ClipboardReader>(new X11ClipboardReader(std::move(*selection)));
}

std::optional<std::string> X11ClipboardReader::read_text() { return selection_->read_text(); }

// Asks the owner for its target list, then converts the targets one by one within the size and
// time limits. What fails or does not fit is left out, and the items gathered so far are still
// returned.
Snapshot X11ClipboardReader::snapshot(const SnapshotLimits& limits) {
  Snapshot out;
  const auto deadline = Steady::now() + limits.time;
  // Rounded up so that a remainder below a millisecond is not cut to zero: 0.4 ms left gives 1,
  // and 0 or less means the time is over.
  auto left = [&] { return std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now()); };
  if (!selection_->owner()) return out;
  size_t used = 0;
  for (const std::string& target : selection_->targets(left())) {
    if (is_meta_target(target)) continue;
    if (left().count() <= 0) break;
    // With the default limits and 40 MiB kept, room is min(16, 48 - 40) = 8 MiB. The inner min
    // keeps the unsigned subtraction from wrapping.
    const size_t room = std::min(limits.per_item, limits.total - std::min(limits.total, used));
    auto data = selection_->read(target, room, left());
    // Only byte data is kept: 32-bit items (atoms, numbers) mean nothing once this owner is gone.
    if (!data || data->format != 8 || !fits(data->bytes.size(), used, limits)) continue;
    used += data->bytes.size();
    // A value that came without a type is recorded under its target name.
    out.items.push_back({target, data->type.empty() ? target : data->type, std::move(data->bytes)});
  }
  return out;
}

Result<std::unique_ptr<X11PrimarySelection>> X11PrimarySelection::open(const X11SelectionOptions& options) {
  // Watching the owner is what feeds changes() and wait_change(), so opening fails on a display
  // without XFIXES.
  auto selection = X11Selection::open("PRIMARY", true, options);
  if (!selection) return Err{selection.take_error()};
  return std::unique_ptr<X11PrimarySelection>(new X11PrimarySelection(std::move(*selection)));
}

}  // namespace vx::platform::clipboard
