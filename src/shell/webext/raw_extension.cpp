// The web-process half of the raw-byte path. For a raw reply the shell sends the calling page
// "vexamora.raw" (slot, region, capacity, size) with a read-only descriptor of a shared-memory
// region; this copies the bytes once into an ArrayBuffer of the page's own heap, keeps it under
// the slot and acknowledges. The page object then takes it with __vexamoraTakeRaw(slot); both
// functions exist only in pages of the app origin. Wrapping the shared memory itself as an
// ArrayBuffer would crash the web process, so the copy is required.
//
// Regions stay mapped (one the shell makes ahead of its first reply, "vexamora.raw.map", is mapped
// and read through when it comes), and buffers the page hands back with __vexamoraRecycleRaw(buffer) (it
// promises not to use them again) are refilled, because first-touching fresh memory costs far
// more than the copy itself.
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <deque>
#include <map>
#include <string>

namespace {

constexpr const char* kRawMessage = "vexamora.raw";
constexpr const char* kRawReady = "vexamora.raw.ready";
constexpr const char* kRawRefused = "vexamora.raw.refused";
constexpr const char* kRawMapMessage = "vexamora.raw.map";
constexpr const char* kTakeFunction = "__vexamoraTakeRaw";
constexpr const char* kRecycleFunction = "__vexamoraRecycleRaw";
constexpr std::size_t kKeptMappings = 3;
constexpr std::size_t kKeptBuffers = 2;

std::string g_app_origin = "vexamora://localhost";

struct Mapping {
  const void* data = nullptr;
  std::size_t capacity = 0;
};

// Everything here is touched on the web process's main thread only.
struct PageState {
  std::map<guint64, Mapping> regions;
  std::deque<guint64> region_order;     // least recently used first
  std::map<guint64, JSCValue*> slots;   // slot -> ArrayBuffer waiting for the page
  std::deque<JSCValue*> recycled;       // ArrayBuffers handed back, refilled before new ones are made
};

std::map<guint64, PageState> g_pages;

bool of_app_origin(const char* uri) {
  if (!uri) return false;
  const std::string u(uri);
  return u.compare(0, g_app_origin.size(), g_app_origin) == 0 &&
         (u.size() == g_app_origin.size() || u[g_app_origin.size()] == '/');
}

void drop_buffers(PageState& state) {
  for (auto& [slot, buffer] : state.slots) g_object_unref(buffer);
  state.slots.clear();
  for (JSCValue* buffer : state.recycled) g_object_unref(buffer);
  state.recycled.clear();
}

void drop_page(gpointer page_id, GObject*) {
  auto it = g_pages.find(GPOINTER_TO_SIZE(page_id));
  if (it == g_pages.end()) return;
  drop_buffers(it->second);
  for (auto& [region, mapping] : it->second.regions) munmap(const_cast<void*>(mapping.data), mapping.capacity);
  g_pages.erase(it);
}

JSCValue* take_raw(double slot, gpointer page) {
  JSCContext* context = jsc_context_get_current();
  auto& slots = g_pages[GPOINTER_TO_SIZE(page)].slots;
  auto it = slots.find(static_cast<guint64>(slot));
  if (it == slots.end()) return jsc_value_new_null(context);
  JSCValue* buffer = it->second;  // the slot's reference goes to the caller
  slots.erase(it);
  return buffer;
}

void recycle_raw(JSCValue* buffer, gpointer page) {
  if (!buffer || !jsc_value_is_array_buffer(buffer) || jsc_value_array_buffer_get_size(buffer) == 0) return;
  auto& recycled = g_pages[GPOINTER_TO_SIZE(page)].recycled;
  recycled.push_back(JSC_VALUE(g_object_ref(buffer)));
  while (recycled.size() > kKeptBuffers) {
    g_object_unref(recycled.front());
    recycled.pop_front();
  }
}

void define_function(JSCContext* context, JSCValue* global, const char* name, GCallback callback, guint64 page_id,
                     GType return_type, GType parameter) {
  JSCValue* function = jsc_value_new_function(context, name, callback, GSIZE_TO_POINTER(page_id), nullptr,
                                              return_type, 1, parameter);
  // Neither writable nor configurable: page code cannot put its own function there.
  jsc_value_object_define_property_data(global, name, static_cast<JSCValuePropertyFlags>(0), function);
  g_object_unref(function);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  const guint64 page_id = webkit_web_page_get_id(page);
  // A new document: buffers of the old one are freed.
  if (auto it = g_pages.find(page_id); it != g_pages.end()) drop_buffers(it->second);
  if (!of_app_origin(webkit_frame_get_uri(frame))) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* global = jsc_context_get_global_object(context);
  define_function(context, global, kTakeFunction, G_CALLBACK(take_raw), page_id, JSC_TYPE_VALUE, G_TYPE_DOUBLE);
  define_function(context, global, kRecycleFunction, G_CALLBACK(recycle_raw), page_id, G_TYPE_NONE, JSC_TYPE_VALUE);
  g_object_unref(global);
  g_object_unref(context);
}

// The region's bytes, mapped once and kept while the shell keeps reusing it.
const void* map_region(PageState& state, guint64 region, std::size_t capacity, GUnixFDList* fds) {
  auto it = state.regions.find(region);
  if (it != state.regions.end() && it->second.capacity == capacity) {
    std::erase(state.region_order, region);
    state.region_order.push_back(region);
    return it->second.data;
  }
  if (!fds || g_unix_fd_list_get_length(fds) != 1) return nullptr;
  const int fd = g_unix_fd_list_get(fds, 0, nullptr);
  if (fd < 0) return nullptr;
  void* data = mmap(nullptr, capacity, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
  close(fd);
  if (data == MAP_FAILED) return nullptr;
  if (it != state.regions.end()) {
    munmap(const_cast<void*>(it->second.data), it->second.capacity);
    std::erase(state.region_order, region);
  }
  state.regions[region] = Mapping{data, capacity};
  state.region_order.push_back(region);
  while (state.region_order.size() > kKeptMappings) {
    const guint64 oldest = state.region_order.front();
    state.region_order.pop_front();
    munmap(const_cast<void*>(state.regions[oldest].data), state.regions[oldest].capacity);
    state.regions.erase(oldest);
  }
  return data;
}

// A buffer of exactly `size` bytes: a recycled one when one fits, else a new one.
JSCValue* buffer_of_size(PageState& state, JSCContext* context, std::size_t size) {
  for (auto it = state.recycled.begin(); it != state.recycled.end(); ++it) {
    if (jsc_value_array_buffer_get_size(*it) == size) {
      JSCValue* buffer = *it;
      state.recycled.erase(it);
      return buffer;
    }
  }
  JSCValue* array = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, size);
  JSCValue* buffer = jsc_value_typed_array_get_buffer(array);
  g_object_unref(array);
  return buffer;
}

void reply(WebKitUserMessage* message, const char* name) {
  webkit_user_message_send_reply(message, webkit_user_message_new(name, nullptr));
}

// A region the shell made ahead of the first reply: mapped now and read through, so that its first
// reply is copied from memory already mapped.
void map_ahead(WebKitWebPage* page, WebKitUserMessage* message) {
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(tt)"))) return;
  guint64 region = 0, capacity = 0;
  g_variant_get(parameters, "(tt)", &region, &capacity);
  if (capacity == 0) return;
  PageState& state = g_pages[webkit_web_page_get_id(page)];
  const auto* data = static_cast<const volatile unsigned char*>(
      map_region(state, region, capacity, webkit_user_message_get_fd_list(message)));
  if (!data) return;
  unsigned char sum = 0;
  for (std::size_t at = 0; at < capacity; at += 4096) sum += data[at];
  (void)sum;
}

gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (std::strcmp(webkit_user_message_get_name(message), kRawMapMessage) == 0) {
    map_ahead(page, message);
    return TRUE;
  }
  if (std::strcmp(webkit_user_message_get_name(message), kRawMessage) != 0) return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  // Still the way to reach a page's document from its extension in this API version.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(tttt)")) ||
      !of_app_origin(webkit_frame_get_uri(frame))) {
    reply(message, kRawRefused);
    return TRUE;
  }
  guint64 slot = 0, region = 0, capacity = 0, size = 0;
  g_variant_get(parameters, "(tttt)", &slot, &region, &capacity, &size);
  PageState& state = g_pages[webkit_web_page_get_id(page)];
  const void* source = nullptr;
  if (size > 0) {
    source = size <= capacity ? map_region(state, region, capacity, webkit_user_message_get_fd_list(message)) : nullptr;
    if (!source) {
      reply(message, kRawRefused);
      return TRUE;
    }
  }
  JSCContext* context = webkit_frame_get_js_context(frame);
  JSCValue* buffer = buffer_of_size(state, context, size);
  g_object_unref(context);
  gsize length = 0;
  void* target = jsc_value_array_buffer_get_data(buffer, &length);
  if (length != size || (size > 0 && !target)) {
    g_object_unref(buffer);
    reply(message, kRawRefused);
    return TRUE;
  }
  if (size > 0) std::memcpy(target, source, size);
  if (auto old = state.slots.find(slot); old != state.slots.end()) g_object_unref(old->second);
  state.slots[slot] = buffer;
  reply(message, kRawReady);
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), nullptr);
  g_object_weak_ref(G_OBJECT(page), drop_page, GSIZE_TO_POINTER(webkit_web_page_get_id(page)));
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                                const GVariant* data) {
  if (data && g_variant_is_of_type(const_cast<GVariant*>(data), G_VARIANT_TYPE_STRING)) {
    g_app_origin = g_variant_get_string(const_cast<GVariant*>(data), nullptr);
  }
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
}
