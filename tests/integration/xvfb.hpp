#pragma once
// What is on a test X server's screen, read back pixel for pixel from its xwd files (-fbdir): the oracle
// for captures and for what windows painted.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/screen/screen.hpp"
#include "support/xvfb_server.hpp"

namespace vxtest {

// Fills the whole root window with random pixels, so a capture from the wrong place or with the wrong
// channel order cannot match by chance, and waits until the server has drawn them. Windows on the
// root keep their contents: the root is drawn around them.
inline void paint_noise(const std::string& display, uint32_t seed) {
  xcb_connection_t* conn = xcb_connect(display.c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(conn), 0);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
  const xcb_gcontext_t gc = xcb_generate_id(conn);
  xcb_create_gc(conn, gc, screen->root, 0, nullptr);
  std::mt19937 random(seed);
  const uint32_t width = screen->width_in_pixels;
  constexpr uint32_t kRows = 32;
  std::vector<uint32_t> band(std::size_t{width} * kRows);
  for (uint32_t y = 0; y < screen->height_in_pixels; y += kRows) {
    const uint32_t rows = std::min<uint32_t>(kRows, screen->height_in_pixels - y);
    for (auto& p : band) p = random() & 0xffffff;
    xcb_put_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, gc, width, rows, 0, int16_t(y), 0,
                  screen->root_depth, width * rows * 4, reinterpret_cast<const uint8_t*>(band.data()));
  }
  free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
  EXPECT_EQ(xcb_connection_has_error(conn), 0) << "painting failed";
  xcb_disconnect(conn);
}

inline uint32_t xwd_field(const std::vector<uint8_t>& b, std::size_t field) {
  const uint8_t* p = b.data() + field * 4;
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The RGBA bytes of a rectangle of one screen's framebuffer (an xwd file: a big-endian header, a
// colour table of 12-byte entries, then the pixels).
inline std::vector<uint8_t> framebuffer_rgba(const std::filesystem::path& file, vx::platform::screen::Rect area) {
  std::ifstream in(file, std::ios::binary);
  std::error_code size_error;
  std::vector<uint8_t> bytes(std::filesystem::file_size(file, size_error));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  EXPECT_GT(bytes.size(), 100u) << file;
  if (bytes.size() <= 100) return {};
  const uint32_t header_size = xwd_field(bytes, 0);
  const uint32_t width = xwd_field(bytes, 4);
  const uint32_t height = xwd_field(bytes, 5);
  const uint32_t byte_order = xwd_field(bytes, 7);
  const uint32_t bits_per_pixel = xwd_field(bytes, 11);
  const uint32_t bytes_per_line = xwd_field(bytes, 12);
  const uint32_t ncolors = xwd_field(bytes, 19);
  EXPECT_EQ(bits_per_pixel, 32u);
  EXPECT_EQ(byte_order, 0u);  // least significant byte first: B, G, R, X
  EXPECT_LE(area.x + area.width, width);
  EXPECT_LE(area.y + area.height, height);
  const std::size_t data = header_size + std::size_t{ncolors} * 12;
  EXPECT_GE(bytes.size(), data + std::size_t{bytes_per_line} * height);
  if (area.x + area.width > width || area.y + area.height > height ||
      bytes.size() < data + std::size_t{bytes_per_line} * height) {
    return {};
  }
  std::vector<uint8_t> out;
  out.reserve(std::size_t{area.width} * area.height * 4);
  for (uint32_t row = 0; row < area.height; ++row) {
    const uint8_t* p = bytes.data() + data + std::size_t{bytes_per_line} * (area.y + row) + static_cast<std::size_t>(area.x) * 4;
    for (uint32_t col = 0; col < area.width; ++col, p += 4) {
      out.insert(out.end(), {p[2], p[1], p[0], 0xff});
    }
  }
  return out;
}

}  // namespace vxtest
