#include "support/image.hpp"

// clang-format off
#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <jpeglib.h>
// clang-format on
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <png.h>
#include <zlib.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <numbers>
#include <string>
#include <system_error>
#include <thread>

#include "support/text.hpp"

namespace vx::image {
namespace {

using Bytes = std::vector<uint8_t>;

bool sizes_match(std::span<const uint8_t> rgba, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0 || rgba.size() % 4 != 0) return false;
  const std::size_t count = rgba.size() / 4;
  return count % width == 0 && count / width == height;
}

Status check_input(std::span<const uint8_t> rgba, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0) return Err(std::string("the image has no pixels"));
  if (!sizes_match(rgba, width, height)) return Err(std::string("the pixel buffer does not match the image size"));
  return {};
}

// The decoded size, checked before any pixel is read; a refusal leaves its text in `message`.
// It answers through its arguments so that the decoders' setjmp frames hold no objects.
bool fits_limit(uint64_t width, uint64_t height, uint64_t bytes_per_pixel, std::size_t limit, std::size_t& size,
                std::string& message) {
  const unsigned __int128 need = static_cast<unsigned __int128>(width) * height * bytes_per_pixel;
  if (need > limit) {
    const uint64_t shown = need > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(need);
    message = vx::fmt("memory limit exceeded: the decoded image needs {} bytes, the limit is {}", shown, limit);
    return false;
  }
  size = static_cast<std::size_t>(need);
  return true;
}

// ---- PNG ---------------------------------------------------------------------------------
// libpng reports through longjmp, so every libpng call sits in a function whose locals after
// setjmp are plain values; the C++ objects it fills live in the caller.

struct PngIo {
  std::string message;
  std::span<const uint8_t> input;
  std::size_t offset = 0;
  Bytes* output = nullptr;
};

void png_error_handler(png_structp png, png_const_charp message) {
  static_cast<PngIo*>(png_get_error_ptr(png))->message = message;
  png_longjmp(png, 1);
}

void png_warning_handler(png_structp, png_const_charp) {}

void png_append(png_structp png, png_bytep data, png_size_t length) {
  auto* io = static_cast<PngIo*>(png_get_io_ptr(png));
  bool stored = true;
  try {
    io->output->insert(io->output->end(), data, data + length);
  } catch (const std::bad_alloc&) {
    stored = false;
  }
  if (!stored) png_error(png, "out of memory");
}

void png_flush_nothing(png_structp) {}

void png_take(png_structp png, png_bytep data, png_size_t length) {
  auto* io = static_cast<PngIo*>(png_get_io_ptr(png));
  if (io->input.size() - io->offset < length) png_error(png, "unexpected end of PNG data");
  std::memcpy(data, io->input.data() + io->offset, length);
  io->offset += length;
}

struct PngWriteGuard {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngWriteGuard() { png_destroy_write_struct(&png, &info); }
};

bool png_write_all(PngIo& io, std::span<const uint8_t> rgba, uint32_t width, uint32_t height, int level) {
  PngWriteGuard g;
  g.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &io, png_error_handler, png_warning_handler);
  if (!g.png) return io.message = "out of memory", false;
  g.info = png_create_info_struct(g.png);
  if (!g.info) return io.message = "out of memory", false;
  if (setjmp(png_jmpbuf(g.png))) return false;
  png_set_write_fn(g.png, &io, png_append, png_flush_nothing);
  png_set_compression_level(g.png, std::clamp(level, 0, 9));
  png_set_IHDR(g.png, g.info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(g.png, g.info);
  const std::size_t stride = std::size_t{width} * 4;
  for (uint32_t row = 0; row < height; ++row) {
    png_write_row(g.png, const_cast<png_bytep>(rgba.data() + row * stride));
  }
  png_write_end(g.png, nullptr);
  return true;
}

// The fast levels (clipboard copies, the editor hand-over) skip libpng: every row takes the Up
// filter, which compresses screen content as well as libpng's per-row choice at a third of the
// cost, and ISA-L's level-1 deflate (zlib's level-1 ratio at several times its speed) packs bands
// of rows on their own threads. Each band is a raw deflate stream that ends on a byte boundary,
// so their concatenation is one valid stream (as pigz writes it); each band is its own IDAT chunk,
// with the two zlib header bytes and the Adler-32 trailer in chunks of their own, so no thread
// waits for another and the bytes are copied once into the file. A private chunk lists the bands
// (rows and deflate bytes each) and every band opens on an unfiltered row, so a reader that knows
// the chunk (the editor page) inflates them in parallel too.
constexpr int kFastPngLevelMin = 1;
constexpr int kFastPngLevelMax = 3;
// Enough work per thread to be worth one; a 1080p capture takes four, a 4K one all there are.
constexpr std::size_t kBytesPerBand = std::size_t{2} << 20;
// Keeps a band's chunk below the 31-bit chunk length even when it does not compress.
constexpr std::size_t kMaxBandBytes = std::size_t{1} << 30;
// Rows are filtered into a slice of about this size before the compressor reads them.
constexpr std::size_t kSliceBytes = std::size_t{256} << 10;

void put_u32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

void put_chunk(Bytes& out, const char* type, std::span<const uint8_t> data) {
  put_u32(out, static_cast<uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  uLong crc = crc32(0, out.data() + start, 4);
  if (!data.empty()) crc = crc32_z(crc, data.data(), data.size());  // a null buffer restarts the sum
  put_u32(out, static_cast<uint32_t>(crc));
}

// One band of rows as the data of an IDAT chunk, in blocks of a fixed size: the compressed size is
// not known before, and small blocks reuse the heap's freed (already touched) memory where one
// buffer of the worst-case size would reach past it into pages that fault in on this thread.
constexpr std::size_t kBlockBytes = std::size_t{1} << 20;

struct Band {
  std::vector<std::unique_ptr<uint8_t[]>> blocks;
  std::size_t size = 0;  // compressed bytes, the last block holding what the others do not
  uint32_t crc = 0;      // of the chunk's type and data
  uint32_t adler = 1;
  std::size_t length = 0;  // filtered bytes, for joining the checksums
  bool ok = false;
};

// Compresses what `stream` holds as input into new blocks of `band` until the input is taken and,
// when asked, flushed: isa-l, like zlib, has finished when it leaves output room unused.
bool drain(isal_zstream& stream, Band& band) {
  do {
    if (stream.avail_out == 0) {
      band.blocks.push_back(std::make_unique_for_overwrite<uint8_t[]>(kBlockBytes));
      stream.next_out = band.blocks.back().get();
      stream.avail_out = kBlockBytes;
    }
    const uint32_t room = stream.avail_out;
    if (isal_deflate(&stream) != COMP_OK) return false;
    band.size += room - stream.avail_out;
  } while (stream.avail_out == 0);
  return stream.avail_in == 0;
}

// `channels` 3 drops the alpha of an opaque picture.
void deflate_band(std::span<const uint8_t> rgba, uint32_t width, int channels, uint32_t first, uint32_t last,
                  bool final_band, Band& band) {
  const std::size_t stride = std::size_t{width} * 4;
  const std::size_t row_bytes = std::size_t{width} * channels + 1;
  band.length = row_bytes * (last - first);
  auto stream = std::make_unique<isal_zstream>();
  isal_deflate_init(stream.get());
  auto level_buf = std::make_unique_for_overwrite<uint8_t[]>(ISAL_DEF_LVL1_DEFAULT);
  stream->level = 1;
  stream->level_buf = level_buf.get();
  stream->level_buf_size = ISAL_DEF_LVL1_DEFAULT;
  stream->gzip_flag = IGZIP_DEFLATE;
  stream->avail_out = 0;

  const uint32_t slice_rows = static_cast<uint32_t>(std::max<std::size_t>(1, kSliceBytes / row_bytes));
  auto slice = std::make_unique_for_overwrite<uint8_t[]>(row_bytes * std::min(slice_rows, last - first));
  for (uint32_t y = first; y < last;) {
    const uint32_t rows = std::min(slice_rows, last - y);
    for (uint32_t r = 0; r < rows; ++r, ++y) {
      uint8_t* out = slice.get() + std::size_t{r} * row_bytes;
      const uint8_t* cur = rgba.data() + y * stride;
      // A band starts on an unfiltered row (None), which needs no other band's; the rest take Up.
      out[0] = y == first ? 0 : 2;
      const uint8_t* prev = y == first ? nullptr : cur - stride;
      if (channels == 4 && !prev) {
        std::memcpy(out + 1, cur, stride);
      } else if (channels == 4) {
        for (std::size_t i = 0; i < stride; ++i) out[i + 1] = uint8_t(cur[i] - prev[i]);
      } else if (!prev) {
        for (std::size_t x = 0; x < width; ++x) std::memcpy(out + 1 + 3 * x, cur + 4 * x, 3);
      } else {
        for (std::size_t x = 0, o = 1; x < stride; x += 4, o += 3) {
          out[o] = uint8_t(cur[x] - prev[x]);
          out[o + 1] = uint8_t(cur[x + 1] - prev[x + 1]);
          out[o + 2] = uint8_t(cur[x + 2] - prev[x + 2]);
        }
      }
    }
    const std::size_t size = std::size_t{rows} * row_bytes;
    band.adler = isal_adler32(band.adler, slice.get(), size);
    stream->next_in = slice.get();
    stream->avail_in = static_cast<uint32_t>(size);
    const bool end = y == last;
    stream->end_of_stream = end && final_band;
    stream->flush = end && !final_band ? SYNC_FLUSH : NO_FLUSH;
    if (!drain(*stream, band)) return;
  }
  if (final_band && stream->internal_state.state != ZSTATE_END) return;
  if (band.size > std::size_t{std::numeric_limits<int32_t>::max()}) return;  // past a chunk's 31-bit length
  band.crc = crc32_gzip_refl(0, reinterpret_cast<const unsigned char*>("IDAT"), 4);
  for (std::size_t i = 0, left = band.size; i < band.blocks.size(); ++i, left -= kBlockBytes) {
    band.crc = crc32_gzip_refl(band.crc, band.blocks[i].get(), std::min(left, kBlockBytes));
  }
  band.ok = true;
}

Result<Bytes> encode_png_fast(std::span<const uint8_t> rgba, uint32_t width, uint32_t height) {
  const std::size_t row_bytes = std::size_t{width} * 4 + 1;
  if (row_bytes > kMaxBandBytes) return Err(std::string("the image is too wide"));
  const std::size_t filtered = row_bytes * height;
  const std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
  std::size_t count = std::clamp<std::size_t>((filtered + kBytesPerBand - 1) / kBytesPerBand, 1, threads);
  count = std::max(count, (filtered + kMaxBandBytes - 1) / kMaxBandBytes);
  count = std::min<std::size_t>(count, height);
  // Captures are opaque: without the alpha there is a quarter less to compress, send and decode.
  bool opaque = true;
  for (std::size_t i = 3; i < rgba.size() && opaque; i += 4) opaque = rgba[i] == 0xff;
  const int channels = opaque ? 3 : 4;
  std::vector<Band> bands(count);
  const auto band_start = [&](std::size_t i) { return static_cast<uint32_t>(uint64_t{height} * i / count); };
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < count;) {
      try {
        deflate_band(rgba, width, channels, band_start(i), band_start(i + 1), i + 1 == count, bands[i]);
      } catch (const std::bad_alloc&) {
        // The band stays not ok.
      }
    }
  };
  std::vector<std::thread> helpers;
  for (std::size_t i = 1; i < std::min(count, threads); ++i) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no thread to spare: the others take its bands
    }
  }
  work();
  for (auto& t : helpers) t.join();

  std::size_t total = 8 + (12 + 13) + (12 + 2) + (12 + 4) + (12 + 8 * count) + 12;
  uLong adler = 1;
  for (const Band& b : bands) {
    if (!b.ok) return Err(std::string("PNG compression failed"));
    total += 12 + b.size;
    adler = adler32_combine(adler, b.adler, static_cast<z_off_t>(b.length));
  }
  Bytes out;
  out.reserve(total);
  out.assign({0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'});
  Bytes header;
  put_u32(header, width);
  put_u32(header, height);
  // 8-bit RGB or RGBA, deflate, adaptive filtering, no interlace
  header.insert(header.end(), {8, uint8_t(opaque ? 2 : 6), 0, 0, 0});
  put_chunk(out, "IHDR", header);
  const uint8_t zlib_header[] = {0x78, 0x01};  // 32K window, fastest
  put_chunk(out, "IDAT", zlib_header);
  for (Band& b : bands) {
    put_u32(out, static_cast<uint32_t>(b.size));
    out.insert(out.end(), {'I', 'D', 'A', 'T'});
    for (std::size_t i = 0, left = b.size; i < b.blocks.size(); ++i, left -= kBlockBytes) {
      out.insert(out.end(), b.blocks[i].get(), b.blocks[i].get() + std::min(left, kBlockBytes));
      b.blocks[i].reset();
    }
    put_u32(out, b.crc);
  }
  Bytes trailer;
  put_u32(trailer, static_cast<uint32_t>(adler));
  put_chunk(out, "IDAT", trailer);
  Bytes list;
  for (std::size_t i = 0; i < count; ++i) {
    put_u32(list, band_start(i + 1) - band_start(i));
    put_u32(list, static_cast<uint32_t>(bands[i].size));
  }
  put_chunk(out, "vxBD", list);  // ancillary, private, not to be copied into an edited file
  put_chunk(out, "IEND", {});
  return out;
}

struct PngReadGuard {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngReadGuard() { png_destroy_read_struct(&png, &info, nullptr); }
};

struct PngDecoded {
  Rgba image;
  Bytes wide;  // 16-bit samples, big-endian, before they are narrowed
  bool sixteen = false;
  std::size_t limit = 0;
};

// Vector growth that reports instead of throwing, for the code between setjmp and longjmp.
template <class V>
bool try_resize(V& v, std::size_t n) {
  try {
    v.resize(n);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool png_read_all(PngIo& io, PngDecoded& out) {
  PngReadGuard g;
  g.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &io, png_error_handler, png_warning_handler);
  if (!g.png) return io.message = "out of memory", false;
  g.info = png_create_info_struct(g.png);
  if (!g.info) return io.message = "out of memory", false;
  if (setjmp(png_jmpbuf(g.png))) return false;
  png_set_read_fn(g.png, &io, png_take);
  // Only the memory limit bounds the size.
  png_set_user_limits(g.png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_read_info(g.png, g.info);

  const uint32_t width = png_get_image_width(g.png, g.info);
  const uint32_t height = png_get_image_height(g.png, g.info);
  const int color = png_get_color_type(g.png, g.info);
  out.sixteen = png_get_bit_depth(g.png, g.info) == 16;

  std::size_t size = 0;
  if (!fits_limit(width, height, out.sixteen ? 8 : 4, out.limit, size, io.message)) return false;

  png_set_expand(g.png);  // palette, low-depth grey and tRNS to full channels
  if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(g.png);
  if (!(color & PNG_COLOR_MASK_ALPHA) && !png_get_valid(g.png, g.info, PNG_INFO_tRNS)) {
    png_set_add_alpha(g.png, 0xFFFF, PNG_FILLER_AFTER);
  }
  const int passes = png_set_interlace_handling(g.png);
  png_read_update_info(g.png, g.info);

  const std::size_t stride = std::size_t{width} * (out.sixteen ? 8 : 4);
  if (png_get_rowbytes(g.png, g.info) != stride) return io.message = "unexpected PNG row layout", false;
  Bytes& target = out.sixteen ? out.wide : out.image.pixels;
  if (!try_resize(target, size)) return io.message = "out of memory", false;
  // Row by row into the image itself (each interlace pass fills in over the last), so nothing
  // beyond the counted pixels is held.
  for (int pass = 0; pass < passes; ++pass) {
    for (uint32_t r = 0; r < height; ++r) png_read_row(g.png, target.data() + r * stride, nullptr);
  }
  png_read_end(g.png, nullptr);
  out.image.width = width;
  out.image.height = height;
  return true;
}

// ---- JPEG --------------------------------------------------------------------------------

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void jpeg_error_exit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

void jpeg_no_output(j_common_ptr) {}

struct JpegDecoded {
  Rgba image;
  std::size_t limit = 0;
  std::string message;
};

struct JpegDecompressGuard {
  jpeg_decompress_struct cinfo{};
  bool created = false;
  ~JpegDecompressGuard() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

bool jpeg_read_all(std::span<const uint8_t> bytes, JpegDecoded& out) {
  JpegError err{};
  JpegDecompressGuard g;
  g.cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_error_exit;
  err.mgr.output_message = jpeg_no_output;
  if (setjmp(err.jump)) {
    out.message = err.message;
    return false;
  }
  jpeg_create_decompress(&g.cinfo);
  g.created = true;
  jpeg_mem_src(&g.cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&g.cinfo, TRUE);
  std::size_t size = 0;
  if (!fits_limit(g.cinfo.image_width, g.cinfo.image_height, 4, out.limit, size, out.message)) return false;
  // Adobe CMYK is stored inverted; libjpeg gives it back as it is stored.
  const bool cmyk = g.cinfo.jpeg_color_space == JCS_CMYK || g.cinfo.jpeg_color_space == JCS_YCCK;
  g.cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&g.cinfo);
  const uint32_t width = g.cinfo.output_width;
  const uint32_t height = g.cinfo.output_height;
  if (g.cinfo.output_components != 4) {
    out.message = "unexpected JPEG output layout";
    return false;
  }
  if (std::size_t{width} * height * 4 != size || !try_resize(out.image.pixels, size)) {
    out.message = "out of memory";
    return false;
  }
  while (g.cinfo.output_scanline < height) {
    JSAMPROW row = out.image.pixels.data() + std::size_t{g.cinfo.output_scanline} * width * 4;
    jpeg_read_scanlines(&g.cinfo, &row, 1);
  }
  jpeg_finish_decompress(&g.cinfo);
  if (cmyk) {
    uint8_t* p = out.image.pixels.data();
    for (std::size_t i = 0, n = std::size_t{width} * height; i < n; ++i, p += 4) {
      const unsigned k = p[3];
      p[0] = static_cast<uint8_t>(p[0] * k / 255);
      p[1] = static_cast<uint8_t>(p[1] * k / 255);
      p[2] = static_cast<uint8_t>(p[2] * k / 255);
      p[3] = 255;
    }
  }
  out.image.width = width;
  out.image.height = height;
  return true;
}

struct JpegCompressGuard {
  jpeg_compress_struct cinfo{};
  bool created = false;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  ~JpegCompressGuard() {
    if (created) jpeg_destroy_compress(&cinfo);
    std::free(buffer);
  }
};

bool jpeg_write_all(std::span<const uint8_t> rgba, uint32_t width, uint32_t height, int quality, Bytes& out,
                    std::string& message) {
  JpegError err{};
  JpegCompressGuard g;
  g.cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_error_exit;
  err.mgr.output_message = jpeg_no_output;
  if (setjmp(err.jump)) {
    message = err.message;
    return false;
  }
  jpeg_create_compress(&g.cinfo);
  g.created = true;
  jpeg_mem_dest(&g.cinfo, &g.buffer, &g.size);
  g.cinfo.image_width = width;
  g.cinfo.image_height = height;
  g.cinfo.input_components = 4;
  g.cinfo.in_color_space = JCS_EXT_RGBX;  // the fourth byte is skipped
  jpeg_set_defaults(&g.cinfo);
  jpeg_set_quality(&g.cinfo, std::clamp(quality, 1, 100), TRUE);
  jpeg_start_compress(&g.cinfo, TRUE);
  const std::size_t stride = std::size_t{width} * 4;
  while (g.cinfo.next_scanline < height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgba.data() + std::size_t{g.cinfo.next_scanline} * stride);
    jpeg_write_scanlines(&g.cinfo, &row, 1);
  }
  jpeg_finish_compress(&g.cinfo);
  if (!try_resize(out, g.size)) {
    message = "out of memory";
    return false;
  }
  std::copy_n(g.buffer, g.size, out.begin());
  return true;
}

// ---- WebP --------------------------------------------------------------------------------

Result<Rgba> decode_webp(std::span<const uint8_t> bytes, std::size_t limit) {
  int width = 0;
  int height = 0;
  if (!WebPGetInfo(bytes.data(), bytes.size(), &width, &height)) return Err(std::string("invalid WebP data"));
  std::size_t size = 0;
  std::string message;
  if (!fits_limit(static_cast<uint32_t>(width), static_cast<uint32_t>(height), 4, limit, size, message)) {
    return Err(std::move(message));
  }
  Rgba out;
  out.width = static_cast<uint32_t>(width);
  out.height = static_cast<uint32_t>(height);
  out.pixels.resize(size);
  if (!WebPDecodeRGBAInto(bytes.data(), bytes.size(), out.pixels.data(), out.pixels.size(), width * 4)) {
    return Err(std::string("invalid WebP data"));
  }
  return out;
}

// ---- Lanczos3 ----------------------------------------------------------------------------

float sinc(float x) {
  if (x == 0.0f) return 1.0f;
  const float a = x * std::numbers::pi_v<float>;
  return std::sin(a) / a;
}

float lanczos3(float x) { return std::fabs(x) < 3.0f ? sinc(x) * sinc(x / 3.0f) : 0.0f; }

// The source samples and normalised weights of one output coordinate along one axis.
struct Taps {
  uint32_t first = 0;
  std::vector<float> weights;
};

class Axis {
 public:
  Axis(uint32_t source_length, uint32_t target_length)
      : source_(source_length),
        ratio_(static_cast<float>(source_length) / static_cast<float>(target_length)),
        scale_(std::max(ratio_, 1.0f)),
        support_(3.0f * scale_) {}

  Taps taps(uint64_t i) const {
    const float centre = (static_cast<float>(i) + 0.5f) * ratio_;
    const int64_t last = static_cast<int64_t>(source_) - 1;
    const int64_t from = std::clamp<int64_t>(static_cast<int64_t>(std::floor(centre - support_)), 0, last);
    const int64_t to =
        std::clamp<int64_t>(static_cast<int64_t>(std::ceil(centre + support_)), from + 1, static_cast<int64_t>(source_));
    Taps t;
    t.first = static_cast<uint32_t>(from);
    t.weights.reserve(static_cast<std::size_t>(to - from));
    float sum = 0.0f;
    for (int64_t j = from; j < to; ++j) {
      const float w = lanczos3((static_cast<float>(j) + 0.5f - centre) / scale_);
      t.weights.push_back(w);
      sum += w;
    }
    if (sum != 0.0f) {
      for (float& w : t.weights) w /= sum;
    }
    return t;
  }

 private:
  uint32_t source_;
  float ratio_;
  float scale_;
  float support_;
};

uint8_t to_channel(float v) { return static_cast<uint8_t>(std::round(std::clamp(v, 0.0f, 255.0f))); }

Window clip(Window window, uint32_t width, uint32_t height) {
  window.x = std::min(window.x, width);
  window.y = std::min(window.y, height);
  window.width = std::min(window.width, width - window.x);
  window.height = std::min(window.height, height - window.y);
  return window;
}

}  // namespace

std::optional<Format> sniff(std::span<const uint8_t> bytes) {
  static constexpr uint8_t kPng[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  static constexpr uint8_t kJpeg[] = {0xFF, 0xD8, 0xFF};
  auto starts = [&](std::span<const uint8_t> prefix, std::size_t at = 0) {
    return bytes.size() >= at + prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin() + at);
  };
  if (starts(kPng)) return Format::Png;
  if (starts(kJpeg)) return Format::Jpeg;
  static constexpr uint8_t kRiff[] = {'R', 'I', 'F', 'F'};
  static constexpr uint8_t kWebp[] = {'W', 'E', 'B', 'P'};
  if (starts(kRiff) && starts(kWebp, 8)) return Format::WebP;
  return std::nullopt;
}

Result<Rgba> decode_png(std::span<const uint8_t> bytes, std::size_t memory_limit) {
  PngIo io;
  io.input = bytes;
  PngDecoded out;
  out.limit = memory_limit;
  if (!png_read_all(io, out)) return Err(io.message.empty() ? std::string("invalid PNG data") : io.message);
  if (out.sixteen) {
    // Narrowed in place (sample i reads bytes 2i and 2i + 1, never behind what is written), so
    // the peak stays the counted 16-bit size.
    const std::size_t count = std::size_t{out.image.width} * out.image.height * 4;
    uint8_t* p = out.wide.data();
    for (std::size_t i = 0; i < count; ++i) {
      const unsigned v = (unsigned{p[2 * i]} << 8) | p[2 * i + 1];
      p[i] = static_cast<uint8_t>((v + 128) / 257);
    }
    out.wide.resize(count);
    out.image.pixels = std::move(out.wide);
  }
  return std::move(out.image);
}

Result<Rgba> decode(std::span<const uint8_t> bytes, std::size_t memory_limit) {
  const auto format = sniff(bytes);
  if (!format) return Err(std::string("the image format could not be determined"));
  switch (*format) {
    case Format::Png:
      return decode_png(bytes, memory_limit);
    case Format::Jpeg: {
      JpegDecoded out;
      out.limit = memory_limit;
      if (!jpeg_read_all(bytes, out)) return Err(std::move(out.message));
      return std::move(out.image);
    }
    case Format::WebP:
      return decode_webp(bytes, memory_limit);
  }
  return Err(std::string("the image format could not be determined"));
}

Result<std::vector<uint8_t>> encode_png(std::span<const uint8_t> rgba, uint32_t width, uint32_t height, int level) {
  if (Status s = check_input(rgba, width, height); !s) return Err(s.take_error());
  if (level >= kFastPngLevelMin && level <= kFastPngLevelMax) return encode_png_fast(rgba, width, height);
  Bytes out;
  PngIo io;
  io.output = &out;
  if (!png_write_all(io, rgba, width, height, level)) {
    return Err(io.message.empty() ? std::string("PNG encoding failed") : io.message);
  }
  return out;
}

Result<std::vector<uint8_t>> encode_jpeg(std::span<const uint8_t> rgba, uint32_t width, uint32_t height,
                                         int quality) {
  if (Status s = check_input(rgba, width, height); !s) return Err(s.take_error());
  Bytes out;
  std::string message;
  if (!jpeg_write_all(rgba, width, height, quality, out, message)) return Err(std::move(message));
  return out;
}

Result<std::vector<uint8_t>> encode_webp_lossless(std::span<const uint8_t> rgba, uint32_t width, uint32_t height) {
  if (Status s = check_input(rgba, width, height); !s) return Err(s.take_error());
  if (width > WEBP_MAX_DIMENSION || height > WEBP_MAX_DIMENSION) {
    return Err(vx::fmt("the image is larger than WebP allows ({} pixels a side)", WEBP_MAX_DIMENSION));
  }
  uint8_t* data = nullptr;
  const std::size_t size = WebPEncodeLosslessRGBA(rgba.data(), static_cast<int>(width), static_cast<int>(height),
                                                  static_cast<int>(width * 4), &data);
  if (size == 0 || !data) {
    WebPFree(data);
    return Err(std::string("WebP encoding failed"));
  }
  Bytes out(data, data + size);
  WebPFree(data);
  return out;
}

namespace {

std::string_view webp_error_text(WebPEncodingError code) {
  switch (code) {
    case VP8_ENC_ERROR_OUT_OF_MEMORY:
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY: return "WebP encoding ran out of memory";
    case VP8_ENC_ERROR_BAD_DIMENSION: return "the image size is not allowed in WebP";
    case VP8_ENC_ERROR_FILE_TOO_BIG: return "the WebP file would pass 4 GiB";
    default: return "WebP encoding failed";
  }
}

int append_to_bytes(const uint8_t* data, size_t size, const WebPPicture* picture) {
  auto* out = static_cast<Bytes*>(picture->custom_ptr);
  try {
    out->insert(out->end(), data, data + size);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return 1;
}

}  // namespace

Result<std::vector<uint8_t>> encode_webp_lossless_rgbx(std::span<const uint8_t> pixels, uint32_t width,
                                                      uint32_t height) {
  if (width == 0 || height == 0) return Err(std::string("the image has no pixels"));
  if (width > WEBP_MAX_DIMENSION || height > WEBP_MAX_DIMENSION) {
    return Err(vx::fmt("the image is larger than WebP allows ({} pixels a side)", WEBP_MAX_DIMENSION));
  }
  if (pixels.size() != std::size_t{width} * height * 4) {
    return Err(std::string("the pixel buffer does not match the image size"));
  }
  WebPConfig config;
  if (!WebPConfigInit(&config)) return Err(std::string("the WebP library does not match its headers"));
  config.lossless = 1;
  config.method = 0;
  // The least effort: half the encoding time of the default for files about 7% larger, which
  // matters for a picture of every monitor every 30 seconds.
  config.quality = 0;
  WebPPicture picture;
  if (!WebPPictureInit(&picture)) return Err(std::string("the WebP library does not match its headers"));
  picture.use_argb = 1;
  picture.width = static_cast<int>(width);
  picture.height = static_cast<int>(height);
  if (!WebPPictureImportRGBX(&picture, pixels.data(), static_cast<int>(width) * 4)) {
    WebPPictureFree(&picture);
    return Err(std::string(webp_error_text(VP8_ENC_ERROR_OUT_OF_MEMORY)));
  }
  Bytes out;
  picture.writer = append_to_bytes;
  picture.custom_ptr = &out;
  const bool ok = WebPEncode(&config, &picture) != 0;
  const WebPEncodingError code = picture.error_code;
  WebPPictureFree(&picture);
  if (!ok) return Err(std::string(webp_error_text(code)));
  return out;
}

Rgba resize_lanczos3(const Rgba& source, uint32_t target_width, uint32_t target_height, Window window) {
  window = clip(window, target_width, target_height);
  Rgba out;
  out.width = window.width;
  out.height = window.height;
  if (window.width == 0 || window.height == 0 || source.width == 0 || source.height == 0) {
    out.width = out.height = 0;
    return out;
  }
  const std::size_t src_stride = std::size_t{source.width} * 4;
  if (target_width == source.width && target_height == source.height) {
    out.pixels.resize(std::size_t{window.width} * window.height * 4);
    for (uint32_t r = 0; r < window.height; ++r) {
      const uint8_t* from = source.pixels.data() + (std::size_t{window.y} + r) * src_stride + std::size_t{window.x} * 4;
      std::copy_n(from, std::size_t{window.width} * 4, out.pixels.data() + std::size_t{r} * window.width * 4);
    }
    return out;
  }

  const Axis horizontal(source.width, target_width);
  const Axis vertical(source.height, target_height);
  std::vector<Taps> columns;
  columns.reserve(window.width);
  for (uint32_t c = 0; c < window.width; ++c) columns.push_back(horizontal.taps(uint64_t{window.x} + c));
  // The source columns that the window's output columns read.
  const uint32_t col_from = columns.front().first;
  uint32_t col_to = col_from;
  for (const Taps& t : columns) col_to = std::max<uint32_t>(col_to, t.first + static_cast<uint32_t>(t.weights.size()));
  const std::size_t span_width = col_to - col_from;

  out.pixels.resize(std::size_t{window.width} * window.height * 4);
  std::vector<float> row(span_width * 4);
  for (uint32_t r = 0; r < window.height; ++r) {
    // Vertical pass for this output row, over the source columns the window needs.
    const Taps rt = vertical.taps(uint64_t{window.y} + r);
    std::fill(row.begin(), row.end(), 0.0f);
    for (std::size_t k = 0; k < rt.weights.size(); ++k) {
      const float w = rt.weights[k];
      const uint8_t* src = source.pixels.data() + (std::size_t{rt.first} + k) * src_stride + std::size_t{col_from} * 4;
      for (std::size_t i = 0; i < span_width * 4; ++i) row[i] += static_cast<float>(src[i]) * w;
    }
    // Horizontal pass.
    uint8_t* dst = out.pixels.data() + std::size_t{r} * window.width * 4;
    for (uint32_t c = 0; c < window.width; ++c) {
      const Taps& ct = columns[c];
      float acc[4] = {0, 0, 0, 0};
      const float* from = row.data() + (std::size_t{ct.first} - col_from) * 4;
      for (std::size_t k = 0; k < ct.weights.size(); ++k) {
        const float w = ct.weights[k];
        for (int ch = 0; ch < 4; ++ch) acc[ch] += from[k * 4 + ch] * w;
      }
      for (int ch = 0; ch < 4; ++ch) dst[std::size_t{c} * 4 + ch] = to_channel(acc[ch]);
    }
  }
  return out;
}

void draw_over(Rgba& target, const Rgba& source, int64_t x, int64_t y) {
  const int64_t left = std::max<int64_t>(x, 0);
  const int64_t top = std::max<int64_t>(y, 0);
  const int64_t right = std::min<int64_t>(x + int64_t{source.width}, target.width);
  const int64_t bottom = std::min<int64_t>(y + int64_t{source.height}, target.height);
  if (left >= right || top >= bottom) return;
  for (int64_t ty = top; ty < bottom; ++ty) {
    const uint8_t* src = source.pixels.data() + (static_cast<std::size_t>(ty - y) * source.width +
                                                 static_cast<std::size_t>(left - x)) * 4;
    uint8_t* dst = target.pixels.data() + (static_cast<std::size_t>(ty) * target.width + static_cast<std::size_t>(left)) * 4;
    for (int64_t tx = left; tx < right; ++tx, src += 4, dst += 4) {
      const uint32_t a = src[3];
      if (a == 0) continue;
      if (a == 255) {
        std::copy_n(src, 4, dst);
        continue;
      }
      // With every value over 255, the blend is exact in integers:
      // colour = (255·cf·af + cb·ab·(255 − af)) / d and alpha = d / 255, d = 255·(af + ab) − af·ab.
      const uint32_t b = dst[3];
      const uint32_t d = 255 * (a + b) - a * b;
      for (int ch = 0; ch < 3; ++ch) {
        dst[ch] = static_cast<uint8_t>((255 * src[ch] * a + uint32_t{dst[ch]} * b * (255 - a)) / d);
      }
      dst[3] = static_cast<uint8_t>(d / 255);
    }
  }
}

}  // namespace vx::image
