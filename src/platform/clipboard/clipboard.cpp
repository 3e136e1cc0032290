#include "platform/clipboard/clipboard.hpp"

namespace vx::platform::clipboard {

// Writers that only carry images and text (benchmarks' counters) refuse the richer writes.
Status Clipboard::set_html(std::string, std::string) { return Err{std::string("This clipboard cannot hold HTML")}; }

Status Clipboard::restore(Snapshot) { return Err{std::string("This clipboard cannot restore contents")}; }

}  // namespace vx::platform::clipboard
