/*
 * Serves two screenshot commands, one for a whole monitor and one for a selected area, from
 * captures already held in a shared cache. Each command takes its monitor's entry out under the
 * cache lock, builds an image from it (watermarked or cropped), hides its own overlay windows and
 * hands the image to deliver(). There the action string picks a background copy, a save dialog,
 * the editor or a direct clipboard copy. Every successful delivery, a cancelled save included,
 * also empties the cache, so captures of the other monitors do not outlive it.
 */
#include "screenshot/capture_commands.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <limits>

#include "platform/clipboard/clipboard.hpp"
#include "screenshot/clipboard_copy.hpp"
#include "screenshot/desktop_notifications.hpp"
#include "screenshot/editor_window.hpp"
#include "screenshot/overlay_windows.hpp"
#include "screenshot/save_dialogs.hpp"
#include "support/base64.hpp"
#include "support/image.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "watermark/compositing.hpp"

namespace vx::screenshot {

namespace {

using lib::CommandResult;
using lib::Runs;

// What both commands answer when image_of finds too few bytes for the entry's size.
constexpr const char* kNoBuffer = "Failed to create RGBA image from the image buffer";
constexpr std::string_view kCopied = "Screenshot copied to clipboard.";
constexpr std::string_view kEdited = "Screenshot copied to clipboard and editor opened.";
// For PNG files the user saves, where a smaller file is worth more time than in the edit action.
constexpr int kPngLevel = 6;
// The edit action waits on its PNG, which the clipboard also serves: the clipboard's fast level.
constexpr int kEditPngLevel = 1;
constexpr int kJpegQuality = 75;

// Truncates toward zero: 1.9 ms is logged as 1.
int64_t whole_ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Starts on construction and can be read repeatedly. It keeps a reference, so the clock must
// outlive it; `clock` has to stay declared before `t0`, whose initializer reads it.
struct Stopwatch {
  const Clock& clock;
  Clock::time_point t0 = clock.now();
  int64_t ms() const { return whole_ms(clock.now() - t0); }
};

// The entry's pixels as an image of its size; none when it holds fewer bytes than that needs.
std::optional<image::Rgba> image_of(const CachedScreenshot& entry) {
  const uint64_t w = entry.width, h = entry.height;
  // Dividing the maximum by 4 and then by w rules out overflow before w * h * 4 is computed; w of
  // 0 is tested first to avoid dividing by zero. A 2x2 entry needs 16 bytes: 15 give none, while
  // 20 pass and the last 4 are ignored.
  if (!entry.rgba || (w != 0 && h > std::numeric_limits<uint64_t>::max() / 4 / w) || w * h * 4 > entry.rgba->size()) {
    return std::nullopt;
  }
  // A copy of the pixels, so cropping or watermarking never touches the buffer the entry points
  // to.
  return image::Rgba{entry.width, entry.height, std::vector<uint8_t>(entry.rgba->begin(), entry.rgba->begin() + w * h * 4)};
}

// May be null, which deliver tests before each use.
std::shared_ptr<platform::clipboard::Clipboard> clipboard_of(shell::App& app) {
  return app.state<platform::clipboard::Clipboard>();
}

// The file bytes for the path's extension, compared without regard to letter case.
Result<std::vector<uint8_t>> encode_for_path(const std::filesystem::path& path, const image::Rgba& image) {
  // extension() keeps the dot, so "shot.PNG" gives ".PNG", then "PNG", then "png". A name ending
  // in a bare dot becomes empty here and is treated like a name with no extension.
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  // The unsigned char parameter matters: tolower is undefined for negative char values, which
  // non-ASCII bytes can be.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (ext == "png") return image::encode_png(image.pixels, image.width, image.height, kPngLevel);
  if (ext == "jpg" || ext == "jpeg" || ext == "jfif") {
    return image::encode_jpeg(image.pixels, image.width, image.height, kJpegQuality);
  }
  if (ext == "webp") return image::encode_webp_lossless(image.pixels, image.width, image.height);
  if (ext.empty()) return Err{std::string("The image format could not be determined from the file name")};
  return Err{vx::fmt("The image format \"{}\" cannot be written", ext)};
}

// What differs between the two commands' deliveries.
struct Delivery {
  // Only the copy action reads this and log_conversion, and only save reads notify_saved; edit and
  // the direct copy ignore all three.
  CopyMember member;
  bool notify_saved;
  // The copy action logs the time it took to make its bytes.
  bool log_conversion;
};

// Copy, save, edit or a direct copy of `working`; `unmarked` is what the editor and its clipboard
// copy receive.
Result<std::string> deliver(shell::App& app, Screenshots& s, std::string_view action, image::Rgba working,
                            const image::Rgba& unmarked, const Stopwatch& watch, const Delivery& how) {
  const Clock& clock = *s.services.clock;
  // Any action other than "copy", "save" and "edit" falls through to the direct copy at the end
  // instead of being refused.
  if (action == "copy") {
    const Stopwatch copy{clock};
    image::Rgba bytes = std::move(working);
    if (how.log_conversion) log::info(kLogTarget, "⏱️ [{}ms] Converted to bytes in {}ms", watch.ms(), copy.ms());
    // The image is moved into the call, so the copy owns its pixels and does not depend on this
    // function's locals. No result is read back; the answer below says the same whatever becomes
    // of the copy.
    copy_image_in_background(app, how.member, std::move(bytes));
    log::info(kLogTarget, "⏱️ [{}ms] Clipboard copy started in background (total: {}ms)", watch.ms(), copy.ms());
    clear_remaining_screenshots(s);
    return std::string(kCopied);
  }
  if (action == "save") {
    const Stopwatch save{clock};
    log::info(kLogTarget, "⏱️ [{}ms] 💾 Opening native file dialog immediately...", watch.ms());
    const Stopwatch dialog{clock};
    auto chosen = show_save_dialog(app, *s.services.clock);
    if (!chosen) {
      clear_remaining_screenshots(s);
      // A cancel is told from a real failure only by this text in the dialog's error. If the
      // dialog's wording changes, a cancel is reported as an error.
      if (chosen.error().find("No file selected") != std::string::npos) {
        log::info(kLogTarget, "⏱️ [{}ms] User cancelled dialog", watch.ms());
        return std::string("Save cancelled by user");
      }
      return Err{chosen.take_error()};
    }
    log::info(kLogTarget, "⏱️ [{}ms] Dialog returned in {}ms", watch.ms(), dialog.ms());
    log::info(kLogTarget, "⏱️ [{}ms] 📁 User selected save path: {}", watch.ms(), *chosen);
    const Stopwatch write{clock};
    // Encoding happens in full before the file is touched, so an unsupported extension fails
    // without writing anything.
    auto bytes = encode_for_path(std::filesystem::path(*chosen), working);
    if (!bytes) return Err{vx::fmt("Failed to save screenshot: {}", bytes.error())};
    if (Status written = write_file_replacing(std::filesystem::path(*chosen), *bytes); !written) {
      return Err{vx::fmt("Failed to save screenshot: {}", written.error())};
    }
    log::info(kLogTarget, "⏱️ [{}ms] ✅ Saved directly to {} in {}ms (total save: {}ms)", watch.ms(), *chosen,
              write.ms(), save.ms());
    if (how.notify_saved) start_notify_screenshot_saved(app);
    clear_remaining_screenshots(s);
    return vx::fmt("Screenshot saved to: {}", *chosen);
  }
  // Fetched only after copy and save have returned, so a missing clipboard does not stop a save.
  auto clipboard = clipboard_of(app);
  if (action == "edit") {
    const Stopwatch edit{clock};
    auto png = image::encode_png(unmarked.pixels, unmarked.width, unmarked.height, kEditPngLevel);
    if (!png) return Err{vx::fmt("Failed to encode image to PNG: {}", png.error())};
    log::info(kLogTarget, "⏱️ [{}ms] Converted image buffer to PNG bytes in memory", edit.ms());
    const Stopwatch encode{clock};
    // Must come before set_png, which is given the PNG by move; the editor's payload could not be
    // made from it afterwards.
    std::string payload = base64::encode(std::span<const uint8_t>(*png));
    log::info(kLogTarget, "⏱️ [{}ms] Converted PNG to base64 (total: {}ms)", encode.ms(), edit.ms());
    if (!clipboard) return Err{std::string("Failed to initialize clipboard: no clipboard on this desktop")};
    // One PNG serves the clipboard and the editor.
    if (Status set = clipboard->set_png(std::move(*png)); !set) {
      return Err{vx::fmt("Failed to set clipboard image: {}", set.error())};
    }
    // By now the clipboard already holds the image, so a failure here loses only the editor.
    if (Status opened = open_editor_window_with_base64(app, s, payload); !opened) {
      clear_remaining_screenshots(s);
      return Err{vx::fmt("Failed to open editor: {}", opened.error())};
    }
    log::info(kLogTarget, "✅ Success: {}", kEdited);
    clear_remaining_screenshots(s);
    return std::string(kEdited);
  }
  if (!clipboard) return Err{std::string("Failed to set clipboard image: no clipboard on this desktop")};
  if (Status set = clipboard->set_image(working.width, working.height, working.pixels); !set) {
    return Err{vx::fmt("Failed to set clipboard image: {}", set.error())};
  }
  log::info(kLogTarget, "✅ Screenshot copied to clipboard");
  clear_remaining_screenshots(s);
  return std::string(kCopied);
}

// Takes the entry of `index` out of the cache, timing the hold; none: the expired text.
Result<CachedScreenshot> take_entry(Screenshots& s, uint64_t index, const Stopwatch& watch) {
  // Started before the lock is requested, so the logged time includes any wait for it.
  const Stopwatch held{*s.services.clock};
  std::optional<CachedScreenshot> entry;
  {
    // The guard lasts only for this block, while `entry` is declared outside to survive it. The
    // lock is therefore free again when deliver later calls clear_remaining_screenshots.
    auto cache = s.state.cache.lock();
    entry = take_cached_screenshot(*cache, index);
    if (entry) log::info(kLogTarget, "⏱️ [{}ms] Retrieved from cache in {}ms", watch.ms(), held.ms());
  }
  if (!entry) {
    return Err{vx::fmt("No pre-captured screenshot found for monitor index: {}. Screenshot may have expired.", index)};
  }
  log::info(kLogTarget, "⏱️ [{}ms] ✅ Retrieved pre-captured screenshot for monitor {} ({}x{})", watch.ms(), index,
            entry->width, entry->height);
  return *entry;
}

// Resets and hides every window the rule picks; no window is closed.
template <class Rule>
void reset_and_hide(shell::App& app, Rule rule, std::string_view reset) {
  // Labels are gathered first and each window is looked up again by label, so one that has gone in
  // the meantime is skipped. Results are discarded so that one failing window does not keep the
  // others on screen.
  std::vector<std::string> labels;
  for (const auto& window : app.windows()) {
    if (rule(window->label())) labels.push_back(window->label());
  }
  for (const auto& label : labels) {
    if (shell::WindowPtr window = app.get_window(label)) {
      (void)eval_in_window(*window, reset);
      (void)window->hide();
    }
  }
}

}  // namespace

// An entry can be taken once: a second call for the same index finds nothing until a new capture
// is cached. The caller must hold the cache lock, as take_entry does.
std::optional<CachedScreenshot> take_cached_screenshot(ScreenshotCache& cache, uint64_t index) {
  auto it = cache.find(index);
  if (it == cache.end()) return std::nullopt;
  // Moved out before the erase, which destroys the element and invalidates `it`.
  CachedScreenshot entry = std::move(it->second);
  cache.erase(it);
  return entry;
}

// Takes the cache lock itself, so call it without holding that lock. An empty cache returns early
// and logs nothing.
void clear_remaining_screenshots(Screenshots& s) {
  auto cache = s.state.cache.lock();
  // Read before clearing, since the log line needs the old count.
  const size_t count = cache->size();
  if (count == 0) return;
  clear_screenshot_cache(*cache);
  log::info(kLogTarget, "🧹 Cleaned up {} remaining pre-captured screenshot(s) from memory", count);
}

Result<std::string> capture_full_screen(shell::App& app, Screenshots& s, uint64_t monitor_index,
                                        std::string_view action) {
  const Stopwatch watch{*s.services.clock};
  log::info(kLogTarget, "⏱️ [{}ms] capture_full_screen called for monitor index: {} with action: {}", watch.ms(),
            monitor_index, action);
  auto entry = take_entry(s, monitor_index, watch);
  if (!entry) return Err{entry.take_error()};

  // Covers building the image as well as applying the watermarks.
  const Stopwatch marking{*s.services.clock};
  auto working = image_of(*entry);
  if (!working) return Err{std::string(kNoBuffer)};
  // The editor gets the capture as taken; the delivered image carries the watermarks.
  const image::Rgba unmarked = action == "edit" ? *working : image::Rgba{};
  // Changes `working` in place, so the editor's copy has to be made before this call.
  watermark::apply_watermarks(app, *working);
  log::info(kLogTarget, "⏱️ [{}ms] Watermark application completed in {}ms", watch.ms(), marking.ms());

  const Stopwatch hiding{*s.services.clock};
  // Done before delivery so that the overlays are out of the way when a save dialog or the editor
  // opens. The script tests for the function first, so a page that has not defined it is left
  // alone.
  reset_and_hide(app, is_full_overlay_label, "if(window.__resetFullOverlay) window.__resetFullOverlay()");
  log::info(kLogTarget, "⏱️ [{}ms] Windows hidden in {}ms", watch.ms(), hiding.ms());
  return deliver(app, s, action, std::move(*working), unmarked, watch, {CopyMember::FullMonitor, true, true});
}

Result<std::string> capture_area_screenshot(shell::App& app, Screenshots& s, uint64_t monitor_index, int32_t x,
                                            int32_t y, uint32_t width, uint32_t height, std::string_view action) {
  const Stopwatch watch{*s.services.clock};
  log::info(kLogTarget, "⏱️ [{}ms] capture_area_screenshot called for monitor {}: ({}, {}) {}x{} with action: {}",
            watch.ms(), monitor_index, x, y, width, height, action);
  auto entry = take_entry(s, monitor_index, watch);
  if (!entry) return Err{entry.take_error()};

  // A negative edge moves the selection to the image's edge; the size is kept where there is room.
  const uint32_t crop_x = x > 0 ? uint32_t(x) : 0;
  const uint32_t crop_y = y > 0 ? uint32_t(y) : 0;
  // The comparison keeps the unsigned subtraction from wrapping when the selection starts past the
  // edge. With an entry 1920 wide and a width of 100, x = -10 gives 0 and 100, x = 1900 gives 1900
  // and 20, and x = 2000 gives a width of 0, refused below.
  const uint32_t crop_width = std::min(entry->width >= crop_x ? entry->width - crop_x : 0, width);
  const uint32_t crop_height = std::min(entry->height >= crop_y ? entry->height - crop_y : 0, height);
  if (crop_width == 0 || crop_height == 0) return Err{std::string("Invalid selection area")};

  const Stopwatch cropping{*s.services.clock};
  auto whole = image_of(*entry);
  if (!whole) return Err{std::string(kNoBuffer)};
  // Widening to size_t first keeps the product from being computed in 32 bits.
  image::Rgba selection{crop_width, crop_height, std::vector<uint8_t>(size_t{crop_width} * crop_height * 4)};
  for (uint32_t row = 0; row < crop_height; ++row) {
    // Offset of the row's first selected pixel, 4 bytes each: for a 1920-wide image with crop_x 10
    // and crop_y 5, row 0 starts at (5 * 1920 + 10) * 4 = 38440. The clamping above keeps every
    // row inside the image.
    const uint8_t* from = whole->pixels.data() + (size_t{crop_y + row} * whole->width + crop_x) * 4;
    std::copy_n(from, size_t{crop_width} * 4, selection.pixels.data() + size_t{row} * crop_width * 4);
  }
  log::info(kLogTarget, "⏱️ [{}ms] Cropped image in {}ms", watch.ms(), cropping.ms());

  const Stopwatch hiding{*s.services.clock};
  reset_and_hide(app, is_area_overlay_label, "if(window.__resetOverlay) window.__resetOverlay()");
  remove_overlay_temp_files(s.services.temp_dir);
  log::info(kLogTarget, "⏱️ [{}ms] Windows hidden in {}ms", watch.ms(), hiding.ms());
  // Copied before `selection` is moved into deliver. No watermark is applied on this path, so the
  // editor's image equals the selection.
  const image::Rgba unmarked = action == "edit" ? selection : image::Rgba{};
  return deliver(app, s, action, std::move(selection), unmarked, watch, {CopyMember::Area, false, false});
}

void register_capture_commands(lib::Dispatcher& d) {
  using shell::App;
  using OptText = std::optional<std::string>;
  // Turns a handler's text into a JSON string and passes an error through. The handlers capture it
  // by value because they outlive this function.
  auto answer = [](Result<std::string> r) -> CommandResult {
    if (!r) return Err{r.take_error()};
    return json::Value(std::move(r).value());
  };
  // The argument names follow the order of the template types and of the lambda's parameters; keep
  // all three in step. A missing action means "copy".
  d.add<uint64_t, OptText>("capture_full_screen", Runs::Task, {"monitorIndex", "action"},
                           [answer](App& app, uint64_t index, OptText action) -> CommandResult {
                             auto s = screenshots(app);
                             if (!s) return Err{std::string("Screenshots are not available")};
                             return answer(capture_full_screen(app, *s, index, action.value_or("copy")));
                           });
  // Unlike the full-screen command, `action` is a plain string here, with no default.
  d.add<uint64_t, int32_t, int32_t, uint32_t, uint32_t, std::string>(
      "capture_area_screenshot", Runs::Task, {"monitorIndex", "x", "y", "width", "height", "action"},
      [answer](App& app, uint64_t index, int32_t x, int32_t y, uint32_t w, uint32_t h, std::string action)
          -> CommandResult {
        auto s = screenshots(app);
        if (!s) return Err{std::string("Screenshots are not available")};
        return answer(capture_area_screenshot(app, *s, index, x, y, w, h, action));
      });
}

}  // namespace vx::screenshot
