/*
 * Runs the application on one GLib main loop: it serves page assets, carries page commands to
 * native handlers and sends events back to pages. A command enters at on_ipc_request, is checked
 * there, passes through route to a platform or program handler, and is answered once through its
 * Pending, from whichever thread the handler uses. Answers return to the loop through
 * g_main_queue, because the WebKit objects belong to that thread. mutex_ guards the window,
 * listener, hook and handler tables; page_listeners_ has no lock and is used on the main thread
 * only.
 */
#include "shell/gtk/gtk_app.hpp"

#include <gio/gunixfdlist.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>

#include "shell/app_config.hpp"
#include "shell/grant.hpp"
#include "shell/gtk/bridge_logic.hpp"
#include "shell/gtk/gtk_window.hpp"
#include "support/files.hpp"
#include "support/log.hpp"
#include "support/memory.hpp"

namespace vx::shell {

// A function expression: create_window appends the window's label to it as the call argument.
extern const std::string_view kInternalsScript;

namespace {

constexpr std::string_view kTarget = "vexamora_shell";
// Names shared with the web-process extension.
constexpr const char* kRawMessage = "vexamora.raw";
// The reply name that on_raw_sent takes as success; a reply with another name counts as a failure.
constexpr const char* kRawReady = "vexamora.raw.ready";

// Shared by all windows and only ever counted up, so two raw replies do not get the same slot,
// even in different pages.
std::atomic<std::uint64_t> g_next_raw_slot{1};

// Work handed to the main loop from any thread. The hand-over goes through our own mutex (GLib's
// locks are invisible to the thread sanitizer), and one idle source drains the queue in order.
class MainQueue {
 public:
  // scheduled_ keeps at most one idle source waiting: three pushes before the next drain give one
  // source and three jobs, run in push order. The default priority is higher than GLib's usual
  // idle priority, so redraws do not hold answers back.
  void push(Job job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (scheduled_) return;
    scheduled_ = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, drain, this, nullptr);
  }

 private:
  static gboolean drain(gpointer self) {
    auto* queue = static_cast<MainQueue*>(self);
    std::deque<Job> jobs;
    {
      // The jobs are taken out under the lock but run without it, so a job may push another one
      // without deadlocking. scheduled_ is cleared in the same step; a push during the run
      // therefore adds a new source and waits for the next drain.
      std::lock_guard lock(queue->mutex_);
      jobs.swap(queue->jobs_);
      queue->scheduled_ = false;
    }
    for (auto& job : jobs) job();
    return G_SOURCE_REMOVE;
  }

  std::mutex mutex_;
  std::deque<Job> jobs_;
  bool scheduled_ = false;
};

// Made before main() runs, so no thread ever sees it half-built; never destroyed, since answers
// may still be queued while the process exits.
MainQueue& g_main_queue = *new MainQueue;

// Queues `job` for the main loop, always (never inline, never on another thread).
void post_job(Job job) { g_main_queue.push(std::move(job)); }

// Main thread only. Answers the request but leaves its reference count alone: a caller that holds
// a reference of its own must drop it afterwards.
void finish_request(WebKitURISchemeRequest* request, bridge::HttpReply reply) {
  // The text moves to the heap and belongs to the GBytes, which deletes it when the last user of
  // the stream lets go. This avoids copying large bodies, and the body outlives this function
  // while the engine still reads it.
  auto* body = new std::string(std::move(reply.body));
  const auto size = static_cast<gint64>(body->size());
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, reply.status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, reply.content_type.c_str());
  // The page reads Content-Type only from the headers.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", reply.content_type.c_str());
  for (const auto& [name, value] : reply.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  // The response takes over the headers, so they are not freed here.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// The body of a call, or none when it is larger than `cap` (the rest is left unread).
std::optional<std::string> read_body(WebKitURISchemeRequest* request, std::size_t cap) {
  std::string body;
  GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
  // A request without a body stream gives an empty text, which parse_args later reads as an empty
  // argument object.
  if (!in) return body;
  char buffer[65536];
  bool too_large = false;
  for (;;) {
    const gssize n = g_input_stream_read(in, buffer, sizeof buffer, nullptr, nullptr);
    if (n <= 0) break;
    // body.size() stays at or below cap, so the subtraction cannot wrap. With a cap of 100000, a
    // first chunk of 65536 leaves room for 34464; a second chunk of 40000 is refused before it is
    // stored. A body of exactly cap bytes passes.
    if (static_cast<std::size_t>(n) > cap - body.size()) {
      too_large = true;
      break;
    }
    body.append(buffer, static_cast<std::size_t>(n));
  }
  g_object_unref(in);
  if (too_large) return std::nullopt;
  return body;
}

// One pixbuf per picture, for the windows' icon list.
GList* icon_list(const std::vector<RgbaImage>& images) {
  GList* list = nullptr;
  for (const auto& image : images) {
    // The pixbuf reads height rows of width * 4 bytes, so a picture whose buffer has another size
    // is left out rather than read past its end. A 32 by 32 icon needs exactly 4096 bytes.
    if (image.width == 0 || image.height == 0 || image.rgba.size() != std::size_t(image.width) * image.height * 4) {
      continue;
    }
    // A copy, so the pixbuf does not depend on the images staying alive.
    GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                  static_cast<int>(image.height), static_cast<int>(image.width) * 4);
    g_bytes_unref(bytes);
    list = g_list_append(list, pixbuf);
  }
  return list;
}

// What must survive until the web process replies. It travels as a raw pointer through the C
// callback, and on_raw_sent takes it back and deletes it. The shared pool keeps the memory alive
// even if the window closes in between.
struct RawSend {
  WebKitURISchemeRequest* request;
  std::shared_ptr<RawPool> pool;
  RawPool::Lease lease;
  std::uint64_t slot;
  std::string command;
};

// Ends every send that send_raw started, whether delivered or not: it frees the region, answers
// the request and drops the request reference that Pending took.
void on_raw_sent(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<RawSend> send(static_cast<RawSend*>(data));
  GError* error = nullptr;
  WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &error);
  // The extension has copied the bytes out (or failed): the region is free again either way.
  send->pool->release(send->lease.region);
  if (reply && std::strcmp(webkit_user_message_get_name(reply), kRawReady) == 0) {
    finish_request(send->request, bridge::raw_marker_reply(send->slot));
  } else {
    // The most telling reason available: the transport error, else the name of the unexpected
    // reply, else that nothing came back.
    const std::string why = error ? error->message : (reply ? webkit_user_message_get_name(reply) : "no reply");
    log::error(kTarget, "❌ Raw reply of {} not delivered: {}", send->command, why);
    finish_request(send->request,
                   bridge::failure_reply(vx::fmt("Command {} failed: raw reply not delivered", send->command), 500));
  }
  if (reply) g_object_unref(reply);
  if (error) g_error_free(error);
  g_object_unref(send->request);
}

// Main thread: hands the filled region to the calling page's web process, which copies it into an
// ArrayBuffer; only then is the request answered, with the slot that holds the buffer.
void send_raw(WebKitURISchemeRequest* request, std::shared_ptr<RawPool> pool, RawPool::Lease lease,
              std::string command) {
  // The window may have closed between the filling of the region and this job. No message takes
  // the descriptor over then, so it is closed here, the region goes back to the pool and the
  // request is still answered.
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  if (!view) {
    if (lease.fd >= 0) ::close(lease.fd);
    pool->release(lease.region);
    finish_request(request, bridge::failure_reply(vx::fmt("Command {} failed: its window is gone", command), 500));
    g_object_unref(request);
    return;
  }
  // A negative fd means this lease brings no descriptor along, and the message carries an empty
  // list. Otherwise the list takes ownership of the descriptor and closes it.
  GUnixFDList* fds = lease.fd >= 0 ? g_unix_fd_list_new_from_array(&lease.fd, 1) : g_unix_fd_list_new();
  lease.fd = -1;  // the list owns it now
  const std::uint64_t slot = g_next_raw_slot++;
  // The receiver gets slot, region, capacity and size by position, so their order is part of the
  // message. The casts matter: g_variant_new is variadic and each "t" reads exactly 64 bits.
  GVariant* parameters = g_variant_new("(tttt)", static_cast<guint64>(slot), static_cast<guint64>(lease.region),
                                       static_cast<guint64>(lease.capacity), static_cast<guint64>(lease.size));
  WebKitUserMessage* message = webkit_user_message_new_with_fd_list(kRawMessage, parameters, fds);
  g_object_unref(fds);
  webkit_web_view_send_message_to_page(
      view, message, nullptr, on_raw_sent,
      new RawSend{request, std::move(pool), lease, slot, std::move(command)});
}

}  // namespace

// ---- One command call in flight -----------------------------------------------------------------

struct GtkApp::Pending {
  // Released by the job that sends the answer, or by the raw reply path, not by the destructor
  // itself.
  WebKitURISchemeRequest* request;  // a reference of our own until the answer is sent
  std::string command;
  // Shared, because a handler may still fill a region after its window has closed.
  std::shared_ptr<RawPool> pool;  // the calling window's
  // Set by whoever answers first. Handlers may respond from several threads, so the test and the
  // set are one atomic exchange.
  std::atomic<bool> answered{false};

  Pending(WebKitURISchemeRequest* r, std::string c, std::shared_ptr<RawPool> p)
      : request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r))), command(std::move(c)), pool(std::move(p)) {}
  // Runs when the last copy of the responder is gone. If one of them was used, the exchange
  // returns true and nothing more is sent.
  ~Pending() {
    if (answered.exchange(true)) return;
    // Every call answers once, also when a handler dropped it unanswered.
    log::error(kTarget, "❌ Command {} ended without an answer", command);
    answer(bridge::failure_reply(vx::fmt("Command {} failed: no reply", command), 500));
  }

  // Captures the request and the reply, not this: the destructor calls it too, and the Pending may
  // be gone when the job runs. The job then drops the reference taken in the constructor, so it
  // must be queued only once per call.
  void answer(bridge::HttpReply reply) {
    post_job([request = request, reply = std::move(reply)]() mutable {
      finish_request(request, std::move(reply));
      g_object_unref(request);
    });
  }

  // The returned function may be copied and called on another thread; all copies share one
  // Pending. The first reply wins and later ones are ignored, which lets route report an exception
  // without knowing whether the handler had already answered.
  static Responder responder(std::shared_ptr<Pending> pending) {
    return [pending = std::move(pending)](Reply reply) {
      if (pending->answered.exchange(true)) return;
      if (auto* json = std::get_if<JsonReply>(&reply)) {
        pending->answer(bridge::json_reply(json->value));
      } else if (auto* failure = std::get_if<FailureReply>(&reply)) {
        // A handler's own failure goes out with the default status 400; failures of the raw
        // transport use 500.
        pending->answer(bridge::failure_reply(std::move(failure->message)));
      } else {
        auto& raw = std::get<RawReply>(reply);
        // The copy into shared memory happens on the answering thread, off the main loop.
        static const std::vector<uint8_t> kNone;
        // A raw reply without bytes is sent as an empty buffer, not as a failure.
        Result<RawPool::Lease> lease = pending->pool->fill(raw.bytes ? *raw.bytes : kNone);
        if (!lease) {
          pending->answer(
              bridge::failure_reply(vx::fmt("Command {} failed: {}", pending->command, lease.error()), 500));
          return;
        }
        // The request reference passes to send_raw here. answered is already set, so the
        // destructor does not send a second answer while the job waits.
        post_job([request = pending->request, pool = pending->pool, lease = *lease, command = pending->command] {
          send_raw(request, pool, lease, command);
        });
      }
    };
  }
};

// ---- App ----------------------------------------------------------------------------------------

Result<std::filesystem::path> find_web_extensions_dir() {
  // Takes the first directory that really holds the module. For a program at /usr/bin/app these
  // are /usr/bin/webext, then /usr/lib/vexamora/webext, then the build directory. The error_code
  // overloads turn an unreadable path into "not there" instead of an exception.
  const std::string module = "libvexamora_webext.so";
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    // Beside the program, or in an installed tree's lib/vexamora/webext.
    for (const auto& dir : {exe.parent_path() / "webext", exe.parent_path().parent_path() / "lib/vexamora/webext"}) {
      if (std::filesystem::exists(dir / module, ec)) return dir;
    }
  }
  const std::filesystem::path built = VEXAMORA_WEBEXT_BUILD_DIR;
  if (std::filesystem::exists(built / module, ec)) return built;
  return Err{std::string("the web-process extension ") + module + " was not found"};
}

// The context is set up completely before a window exists, because the engine ignores an extension
// directory set after the context has begun loading. A missing extension is logged and not fatal:
// JSON answers do not need it.
GtkApp::GtkApp(GtkAppOptions options)
    : options_(std::move(options)),
      main_thread_(std::make_unique<ScheduledMainThread>(
          post_job, [](std::string_view what) { log::error(kTarget, "❌ Main-thread work failed: {}", what); })) {
  handler_ = options_.handler;
  const auto web_data = options_.data_dir / "webview";
  // The engine makes its own folders inside these with wider modes; these keep them private.
  for (const char* sub : {"data", "cache"}) (void)files::create_private_dirs(web_data / sub);
  // One context for every window: one localStorage, kept on disk across restarts.
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", (web_data / "data").c_str(), "base-cache-directory", (web_data / "cache").c_str(),
      nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  // This model turns the engine's resource cache off and keeps memory use low.
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  std::filesystem::path extensions = options_.web_extensions_dir;
  if (extensions.empty()) {
    if (auto found = find_web_extensions_dir()) {
      extensions = *found;
    } else {
      log::error(kTarget, "❌ {}: raw replies will fail", found.error());
    }
  }
  if (!extensions.empty()) webkit_web_context_set_web_extensions_directory(context_, extensions.c_str());
  // Hands the app origin to the web-process extension when it starts.
  webkit_web_context_set_web_extensions_initialization_user_data(
      context_, g_variant_new_string(std::string(kAppOrigin).c_str()));

  // The callbacks are plain C functions and get the app through the user data pointer. No destroy
  // notifier is given, so the app must outlive every request of this context.
  webkit_web_context_register_uri_scheme(
      context_, std::string(kAppScheme).c_str(),
      [](WebKitURISchemeRequest* r, gpointer self) { static_cast<GtkApp*>(self)->on_app_request(r); }, this, nullptr);
  webkit_web_context_register_uri_scheme(
      context_, std::string(bridge::kIpcScheme).c_str(),
      [](WebKitURISchemeRequest* r, gpointer self) { static_cast<GtkApp*>(self)->on_ipc_request(r); }, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  // Secure gives the pages the features browsers keep for secure contexts. CORS-enabled lets a
  // page fetch ipc: addresses, which are another origin than its own; the Access-Control headers
  // of the replies complete this.
  for (std::string_view scheme : {kAppScheme, bridge::kIpcScheme}) {
    const std::string s(scheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, s.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s.c_str());
  }
  loop_ = g_main_loop_new(nullptr, FALSE);
  // GTK keeps its own references to the icons, so ours are dropped at once. With no usable picture
  // the list is null and the default stays untouched.
  if (GList* icons = icon_list(options_.window_icons)) {
    gtk_window_set_default_icon_list(icons);
    g_list_free_full(icons, g_object_unref);
  }
  install_default_platform_handlers();
}

GtkApp::~GtkApp() {
  // The windows are copied out first because window_destroyed locks mutex_ and erases from
  // windows_. Destroying them under the lock or while walking the map would collide with that. The
  // context is released last, after windows and queued work are finished.
  std::vector<std::shared_ptr<GtkWindow>> open;
  {
    std::lock_guard lock(mutex_);
    for (auto& [label, window] : windows_) open.push_back(window);
  }
  for (auto& window : open) (void)window->destroy();
  main_thread_->close();
  if (context_) g_object_unref(context_);
  if (loop_) g_main_loop_unref(loop_);
}

WindowPtr GtkApp::get_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<WindowPtr> GtkApp::windows() {
  std::lock_guard lock(mutex_);
  std::vector<WindowPtr> all;
  for (auto& [label, window] : windows_) all.push_back(window);
  return all;
}

// Callable from other threads too: the block runs on the main thread and this call waits for it,
// which is why it may capture by reference. An exception from the block or from the hand-over
// becomes an error result.
Result<WindowPtr> GtkApp::create_window(const WindowOptions& options) {
  try {
    return main_thread_->invoke([&]() -> Result<WindowPtr> {
      // Windows are added only in this main-thread block, so the label stays free between this
      // check and the emplace although the lock is released. GtkWindow::create runs without the
      // lock, since callbacks such as window_event take it.
      if (get_window(options.label)) return Err{vx::fmt("a window with label {} already exists", options.label)};
      if (options.label.empty()) return Err{std::string("a window needs a label")};
      std::string script =
          std::string(kInternalsScript) + "(" + json::write_script_literal(json::Value(options.label)) + ");";
      // Part of the same document-start script, so they are there before the page's own scripts.
      for (const auto& [name, value] : options.page_globals) {
        // A global named k with the value 1 becomes window["k"] = 1; with name and value both
        // written as literals.
        script += "window[" + json::write_script_literal(json::Value(name)) + "] = " +
                  json::write_script_literal(value) + ";";
      }
      Result<std::shared_ptr<GtkWindow>> window = GtkWindow::create(*this, options, script);
      if (!window) return Err{window.take_error()};
      std::lock_guard lock(mutex_);
      windows_.emplace(options.label, *window);
      return WindowPtr(*window);
    });
  } catch (const std::exception& e) {
    return Err{vx::fmt("creating window {}: {}", options.label, e.what())};
  }
}

// The empty label stands for every window.
void GtkApp::emit(std::string_view event, const json::Value& payload) { emit_to("", event, payload); }

// Native listeners run first, on the calling thread, and get the event whatever the label is; the
// label only narrows the pages. The handlers are copied out so that they can call listen or
// unlisten without deadlocking. One removed during the emission may therefore still be called
// once.
void GtkApp::emit_to(std::string_view label, std::string_view event, const json::Value& payload) {
  std::vector<EventHandler> handlers;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, entry] : listeners_) {
      if (entry.first == event) handlers.push_back(entry.second);
    }
  }
  for (auto& handler : handlers) {
    // Caught one by one, so a failing listener keeps neither the others nor the pages from getting
    // the event.
    try {
      handler(payload);
    } catch (const std::exception& e) {
      log::error(kTarget, "❌ Listener of {} failed: {}", event, e.what());
    }
  }
  // Label and event are copied into strings because the caller's views may end before the main
  // thread gets to them.
  run_on_main([this, label = std::string(label), event = std::string(event), payload] {
    deliver_to_pages(label, event, payload);
  });
}

// Main thread only, as page_listeners_ has no lock. The script is built at the first page that
// listens and reused for the others, so an event without listening pages costs no serialization.
void GtkApp::deliver_to_pages(const std::string& label, const std::string& event, const json::Value& payload) {
  std::string script;
  for (auto& [window_label, events] : page_listeners_) {
    if (!label.empty() && window_label != label) continue;
    auto it = events.find(event);
    if (it == events.end() || it->second <= 0) continue;
    if (script.empty()) script = bridge::dispatch_script(event, payload);
    if (WindowPtr window = get_window(window_label)) (void)window->eval(script);
  }
}

// Ids are handed out once and not reused, so an unlisten with an old id cannot remove someone
// else's listener.
ListenerId GtkApp::listen(std::string event, EventHandler handler) {
  std::lock_guard lock(mutex_);
  const ListenerId id = next_listener_++;
  listeners_.emplace(id, std::make_pair(std::move(event), std::move(handler)));
  return id;
}

void GtkApp::unlisten(ListenerId id) {
  std::lock_guard lock(mutex_);
  listeners_.erase(id);
}

// On the main thread fn has finished when this returns, and it overtakes jobs still in the queue.
// From another thread it returns before fn has necessarily run, so fn must own what it uses.
void GtkApp::run_on_main(std::function<void()> fn) {
  if (main_thread_->is_main_thread()) {
    fn();
    return;
  }
  main_thread_->post(std::move(fn));
}

MainThread& GtkApp::main_thread() { return *main_thread_; }

bool GtkApp::on_main_thread() const { return main_thread_->is_main_thread(); }

void GtkApp::set_window_event_hook(WindowEventHook hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

// The code is stored before the loop is told to quit, because run reads it right after the loop
// ends. Quitting a loop that is not running has no effect; run checks for an earlier request
// itself.
void GtkApp::exit(int code) {
  exit_code_ = code;
  g_main_loop_quit(loop_);
}

Result<std::filesystem::path> GtkApp::app_data_dir() const { return options_.data_dir; }

// Only the pointer is kept, so the handler must outlive its use here. With null, route answers
// program commands with "not found".
void GtkApp::set_command_handler(CommandHandler* handler) { handler_ = handler; }

// Replaces an earlier handler of the same key, including a default one. It does not grant
// anything: route asks the grant before it looks for a handler.
void GtkApp::set_platform_handler(std::string key, PlatformHandler handler) {
  std::lock_guard lock(mutex_);
  platform_handlers_[std::move(key)] = std::move(handler);
}

int GtkApp::run() {
  if (!exit_requested()) g_main_loop_run(loop_);
  // Nothing runs queued work any more: waiters on it get their error now, not never.
  main_thread_->close();
  // A negative stored code is returned as 0; an exit(3) returns 3.
  return std::max(0, exit_code_.load());
}

// The hook is copied and called without the lock, so it may use the app's other methods. It gets
// the event by reference and can change it for the caller. A throwing hook is logged and does not
// reach the window code.
void GtkApp::window_event(GtkWindow& window, WindowEvent& event) {
  WindowEventHook hook;
  {
    std::lock_guard lock(mutex_);
    hook = hook_;
  }
  if (!hook) return;
  try {
    hook(window, event);
  } catch (const std::exception& e) {
    log::error(kTarget, "❌ Window event hook failed: {}", e.what());
  }
}

// Main thread only. The emptiness test happens under the same lock as the erase, while exit is
// called after it. A code requested earlier is kept: closing the last window after exit(3) does
// not turn it into 0.
void GtkApp::window_destroyed(GtkWindow& window) {
  page_listeners_.erase(window.label());
  bool last = false;
  {
    std::lock_guard lock(mutex_);
    windows_.erase(window.label());
    last = windows_.empty();
  }
  // As on the desktop: the program ends with its last window.
  if (last && !exit_requested()) exit(0);
}

// A new document has none of the old one's handlers, so the counts of the old page must not carry
// over.
void GtkApp::window_load_started(GtkWindow& window) { page_listeners_.erase(window.label()); }

// Extra origins may be shown in a window but do not gain command access from it, since
// on_ipc_request asks origin_allowed alone. The comparison is on the whole origin, port included.
bool GtkApp::navigation_allowed(const std::string& uri) const {
  const std::string origin = bridge::origin_of(uri);
  if (bridge::origin_allowed(origin)) return true;
  for (const auto& extra : options_.extra_navigation_origins) {
    if (origin == extra) return true;
  }
  return false;
}

// A handler from the options replaces the desktop launch entirely, and its result is passed on as
// it is.
Status GtkApp::open_url(const std::string& url) const {
  if (options_.open_url) return options_.open_url(url);
  GError* error = nullptr;
  // The browser gets the allocator settings the user started us with, not the engine's.
  GAppLaunchContext* launch = g_app_launch_context_new();
  // Set on the launch context alone, so this process keeps its own environment. Without a user
  // setting the variable is removed for the child instead of being inherited.
  if (auto users = memory::users_tunables()) {
    g_app_launch_context_setenv(launch, "GLIBC_TUNABLES", users->c_str());
  } else {
    g_app_launch_context_unsetenv(launch, "GLIBC_TUNABLES");
  }
  const bool launched = g_app_info_launch_default_for_uri(url.c_str(), launch, &error);
  g_object_unref(launch);
  if (!launched) {
    std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return Err{std::move(message)};
  }
  return {};
}

// Returns a shared pointer, so the window object stays alive while the caller works on the
// request.
std::shared_ptr<GtkWindow> GtkApp::window_for_view(void* view) {
  std::lock_guard lock(mutex_);
  for (auto& [label, window] : windows_) {
    if (static_cast<void*>(window->view()) == view) return window;
  }
  return nullptr;
}

// ---- Requests -----------------------------------------------------------------------------------

void GtkApp::on_app_request(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  // The scheme callback gets every host under the scheme, but only the app origin has assets.
  if (bridge::origin_of(uri) != kAppOrigin) {
    finish_request(request, bridge::failure_reply("asset not found: " + uri, 404));
    return;
  }
  // A missing or empty path asks for the root.
  Result<AssetResponse> asset = serve_asset(options_.assets, path && *path ? path : "/");
  if (!asset) {
    finish_request(request, bridge::failure_reply(asset.take_error(), 404));
    return;
  }
  bridge::HttpReply reply{200, std::move(asset->content_type), std::move(asset->body), {}};
  if (!asset->csp.empty()) reply.headers.emplace_back("Content-Security-Policy", std::move(asset->csp));
  finish_request(request, std::move(reply));
}

// Checks run from cheap to costly: name, window, origin, size, then arguments. A refusal up to
// there is answered directly and needs no reference of our own; after that Pending holds one and
// sees to the single answer.
void GtkApp::on_ipc_request(WebKitURISchemeRequest* request) {
  Result<std::string> command = bridge::command_from_uri(webkit_uri_scheme_request_get_uri(request));
  if (!command) {
    finish_request(request, bridge::failure_reply(command.take_error(), 404));
    return;
  }
  // The caller is the web view the request came from, never what the page says.
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  std::shared_ptr<GtkWindow> window = window_for_view(view);
  if (!window) {
    finish_request(request, bridge::failure_reply(vx::fmt("Command {} not allowed: unknown caller", *command), 403));
    return;
  }
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin_header = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  // A missing header leaves the origin empty, and the check below refuses the call.
  const std::string origin = origin_header ? origin_header : "";
  const char* page_uri = webkit_web_view_get_uri(view);
  const std::string page_origin = bridge::origin_of(page_uri ? page_uri : "");
  if (!bridge::origin_allowed(origin) || origin != page_origin) {
    log::warn(kTarget, "⚠️ Command {} refused from origin {} in {}", *command, origin, window->label());
    finish_request(request,
                   bridge::failure_reply(vx::fmt("Command {} not allowed from origin {}", *command, origin), 403));
    return;
  }
  std::optional<std::string> body = read_body(request, options_.max_command_body);
  if (!body) {
    log::warn(kTarget, "⚠️ Command {} refused: its arguments are larger than {}", *command,
              bridge::size_text(options_.max_command_body));
    finish_request(request, bridge::body_too_large_reply(*command, options_.max_command_body));
    return;
  }
  Result<json::Value> args = bridge::parse_args(*command, *body);
  if (!args) {
    finish_request(request, bridge::failure_reply(args.take_error()));
    return;
  }
  // From here on the request must be answered through the responder only; a direct finish_request
  // would answer it twice.
  auto pending = std::make_shared<Pending>(request, *command, window->raw_pool());
  Call call{*command, std::move(*args), window->label(), Pending::responder(std::move(pending))};
  route(std::move(call), origin);
}

// Decides who handles a call. Platform commands need a permit and, where the service has a scope,
// an argument inside it; other names go to the program's handler. The responder and the name are
// copied first because the call is moved away before they are last used.
void GtkApp::route(Call call, const std::string& origin) {
  Responder respond = call.respond;
  const std::string command = call.command;
  try {
    if (command.starts_with(kPlatformCommandPrefix)) {
      Result<Permit> permit = app_grant().authorize(command, Caller{call.window_label, origin});
      if (!permit) return respond(FailureReply{permit.take_error()});
      // Scoped services check their argument against the scope before anything runs.
      if (permit->scope) {
        const char* key = permit->service == "opener" ? "url" : "path";
        const json::Value* value = call.args.find(key);
        // A missing or non-text argument is checked as empty text, so leaving it out does not skip
        // the scope check.
        const std::string text = value && value->as_string() ? *value->as_string() : "";
        Status in_scope = permit->service == "opener" ? check_opener_url(*permit->scope, text)
                                                      : check_fs_path(*permit->scope, text);
        if (!in_scope) return respond(FailureReply{in_scope.take_error()});
      }
      run_platform(command, std::move(call));
      return;
    }
    CommandHandler* handler = handler_.load();
    // A handler that returns false did not know the command.
    if (!handler || !handler->handle(std::move(call))) respond(FailureReply{vx::fmt("Command {} not found", command)});
  } catch (const std::exception& e) {
    log::error(kTarget, "❌ Command {} failed: {}", command, e.what());
    // If the handler had answered before it threw, the responder ignores this second reply.
    respond(FailureReply{vx::fmt("Command {} failed: {}", command, e.what())});
  }
}

// The handler is copied out and run without the lock, since handlers call emit and get_window,
// which take it. A key that is granted but has no handler gets the unsupported answer.
void GtkApp::run_platform(const std::string& key, Call call) {
  PlatformHandler handler;
  {
    std::lock_guard lock(mutex_);
    if (auto it = platform_handlers_.find(key); it != platform_handlers_.end()) handler = it->second;
  }
  if (!handler) return call.respond(FailureReply{unsupported_text(key)});
  handler(std::move(call));
}

// ---- The platform operations the pages use -------------------------------------------------------

namespace {

// The event name of an event call; the failure names the operation as the page called it.
Result<std::string> event_arg(const Call& call, std::string_view operation) {
  // A missing or wrongly typed event fails here already, before its characters are looked at.
  Result<std::string> event = json::arg<std::string>(call.args, "event", operation);
  if (!event) return event;
  if (!bridge::valid_event_name(*event)) {
    return Err{"Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."};
  }
  return event;
}

// The payload is optional: without it listeners get a default Value and the emit still succeeds.
json::Value payload_arg(const Call& call) {
  const json::Value* payload = call.args.find("payload");
  return payload ? *payload : json::Value();
}

}  // namespace

// Runs at the end of the constructor, before another thread can know the app, so the table is
// filled without the lock. The handlers capture this and are called on the main thread, where
// page_listeners_ may be used freely.
void GtkApp::install_default_platform_handlers() {
  auto constant = [](std::string value) {
    // Responds with a copy, as the same handler serves repeated calls.
    return [value](Call call) { call.respond(JsonReply{json::Value(value)}); };
  };
  const AppConfig& config = app_config();
  platform_handlers_["plugin:app|version"] = constant(config.version);
  platform_handlers_["plugin:app|name"] = constant(config.product_name);
  platform_handlers_["plugin:app|identifier"] = constant(config.identifier);

  // Listening is recorded per window so an emission only reaches pages that listen; the page
  // keeps its own handlers.
  platform_handlers_["plugin:event|listen"] = [this](Call call) {
    Result<std::string> event = event_arg(call, "listen");
    if (!event) return call.respond(FailureReply{event.take_error()});
    // A count, not a flag: after two listens to the same event one unlisten leaves 1 and the page
    // still gets it. The first listen creates the entry at 0 and raises it to 1.
    ++page_listeners_[call.window_label][*event];
    call.respond(JsonReply{json::Value()});
  };
  platform_handlers_["plugin:event|unlisten"] = [this](Call call) {
    Result<std::string> event = event_arg(call, "unlisten");
    if (!event) return call.respond(FailureReply{event.take_error()});
    auto& events = page_listeners_[call.window_label];
    // The entry goes when its count reaches 0. An unlisten without a matching listen changes no
    // count and still succeeds.
    if (auto it = events.find(*event); it != events.end() && --it->second <= 0) events.erase(it);
    call.respond(JsonReply{json::Value()});
  };
  platform_handlers_["plugin:event|emit"] = [this](Call call) {
    Result<std::string> event = event_arg(call, "emit");
    if (!event) return call.respond(FailureReply{event.take_error()});
    // Also reaches the sending page if it listens. This runs on the main thread, so the scripts
    // are handed to the pages before the reply is queued.
    emit(*event, payload_arg(call));
    call.respond(JsonReply{json::Value()});
  };
  platform_handlers_["plugin:event|emit_to"] = [this](Call call) {
    Result<std::string> event = event_arg(call, "emit_to");
    if (!event) return call.respond(FailureReply{event.take_error()});
    // The target is a label, or an object carrying one.
    const json::Value* target = call.args.find("target");
    // Both "main" and {"label":"main"} name the window main; an object without a label ends in the
    // failure below.
    const json::Value* label = target && target->is_object() ? target->find("label") : target;
    if (!label || !label->as_string()) {
      return call.respond(FailureReply{std::string("invalid args `target` for command `emit_to`: expected a window label")});
    }
    emit_to(*label->as_string(), *event, payload_arg(call));
    call.respond(JsonReply{json::Value()});
  };
  platform_handlers_["plugin:window|start_dragging"] = [this](Call call) {
    // The window comes from the call's native label, so a page can drag only its own window.
    WindowPtr window = get_window(call.window_label);
    Status dragging = window ? window->start_dragging() : Status(Err{std::string("window not found")});
    if (!dragging) return call.respond(FailureReply{dragging.take_error()});
    call.respond(JsonReply{json::Value()});
  };
  platform_handlers_["plugin:opener|open_url"] = [this](Call call) {
    // route has already checked this same argument against the opener's scope.
    Result<std::string> url = json::arg<std::string>(call.args, "url", "open_url");
    if (!url) return call.respond(FailureReply{url.take_error()});
    Status opened = open_url(*url);
    if (!opened) return call.respond(FailureReply{opened.take_error()});
    call.respond(JsonReply{json::Value()});
  };
  platform_handlers_["plugin:process|exit"] = [this](Call call) {
    Result<std::optional<int32_t>> code = json::arg<std::optional<int32_t>>(call.args, "code", "exit");
    if (!code) return call.respond(FailureReply{code.take_error()});
    call.respond(JsonReply{json::Value()});
    // No code counts as 0; a given one becomes the return value of run.
    exit(code->value_or(0));
  };
}

}  // namespace vx::shell
