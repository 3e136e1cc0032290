/*
 * Parses URLs, optionally against a base, into their parts and writes them back as text. The
 * parser is a state machine that reads the input byte by byte, collects pieces in a buffer and
 * steps its position back when the next state must see the same byte. Host text goes through a
 * separate chain that picks IPv6, opaque, domain or IPv4 handling and returns a normalized form.
 * Percent-encoding is applied while parts are stored, so serialization only joins them. A refusal
 * at any stage is passed up as an empty optional, and no partial URL is returned.
 */
#include "support/web_url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>

#include "support/unicode.hpp"

namespace vx::web_url {

namespace {

constexpr char kEof = '\0';  // stands for "past the end"; a real NUL is never looked up as EOF

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Changes ASCII letters only, whatever the locale, so bytes of multi-byte UTF-8 characters pass
// through intact.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// The caller must have checked is_hex first; any other character gives a meaningless number.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return lower(c) - 'a' + 10;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lower_ascii(a) == lower_ascii(b);
}

// Schemes without an entry, "file" among them, give nothing, so no port is ever dropped as their
// default.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// ---- percent-encoding ----

enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// Control bytes and all non-ASCII bytes belong to every set. '%' belongs to none, so escapes
// already in the input are not encoded a second time.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  auto any = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
  switch (set) {
    case EncodeSet::C0:
      return false;
    case EncodeSet::Fragment:
      return any(" \"<>`");
    case EncodeSet::Query:
      return any(" \"#<>");
    case EncodeSet::SpecialQuery:
      return any(" \"#<>'");
    case EncodeSet::Path:
      return any(" \"#<>?^`{}");
    case EncodeSet::Userinfo:
      return any(" \"#<>?^`{}/:;=@[\\]|");
  }
  return true;
}

// Works on single bytes, so a multi-byte character becomes several escapes: "é" (C3 A9) is written
// %C3%A9.
void append_encoded(std::string& out, char ch, EncodeSet set) {
  const auto c = static_cast<unsigned char>(ch);
  if (!in_set(c, set)) {
    out += ch;
    return;
  }
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out += '%';
  out += kDigits[c >> 4];
  out += kDigits[c & 0xF];
}

std::string encode(std::string_view s, EncodeSet set) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) append_encoded(out, c, set);
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An incomplete or non-hex escape is copied as it stands: "%4" and "%zz" stay unchanged, while
    // "%41" becomes "A".
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// ---- hosts ----

bool forbidden_host(char c) {
  // The explicit length is needed because the list begins with a NUL; without it the view would be
  // empty and nothing would be forbidden.
  return std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17).find(c) != std::string_view::npos;
}
// Stricter than the opaque host rule: '%' is refused too, because a domain has already been
// percent-decoded by the time it is tested.
bool forbidden_domain(char c) {
  const auto u = static_cast<unsigned char>(c);
  return forbidden_host(c) || u < 0x20 || c == '%' || u == 0x7F;
}

// Takes the text between the brackets and returns the shortest form with brackets. Pieces are
// stored from the left; `compress` remembers the index just after the "::" so that the pieces read
// later can be moved to the right end.
std::optional<std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  std::optional<int> compress;
  std::size_t p = 0;
  auto c = [&](std::size_t at) { return at < in.size() ? in[at] : kEof; };
  auto at_end = [&](std::size_t at) { return at >= in.size(); };
  if (c(p) == ':') {
    // A leading colon is valid only as part of "::".
    if (c(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (!at_end(p)) {
    // All eight pieces are filled but text remains. This check also keeps the writes to `address`
    // in range.
    if (piece == 8) return std::nullopt;
    if (c(p) == ':') {
      // A second "::" would leave the number of zeros on each side ambiguous.
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // Stops after four digits, so a fifth is met by the separator check below and refused.
    while (length < 4 && !at_end(p) && is_hex(c(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(c(p)));
      ++p;
      ++length;
    }
    if (c(p) == '.' && !at_end(p)) {
      if (length == 0) return std::nullopt;
      // The digits were read as hex; go back and read them again as decimal.
      p -= static_cast<std::size_t>(length);
      // A dotted tail fills two pieces, so it can start no later than piece 6.
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (!at_end(p)) {
        std::optional<unsigned> v4;
        if (seen > 0) {
          if (c(p) == '.' && seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (at_end(p) || !is_digit(c(p))) return std::nullopt;
        while (!at_end(p) && is_digit(c(p))) {
          const unsigned n = static_cast<unsigned>(c(p) - '0');
          if (!v4)
            v4 = n;
          else if (*v4 == 0)
            return std::nullopt;
          else
            v4 = *v4 * 10 + n;
          if (*v4 > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (!at_end(p) && c(p) == ':') {
      ++p;
      // A single colon must be followed by another piece, so "1:" fails.
      if (at_end(p)) return std::nullopt;
    } else if (!at_end(p)) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Moves the pieces read after "::" to the end. For "1::2", compress is 2 and piece is 3, so one
  // swap exchanges address[2] with address[7] and leaves zeros between.
  if (compress) {
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }

  // The first longest run of two or more zero pieces is written "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  // The piece before the run has already written its colon, so the run adds only one unless it
  // comes first. For pieces 1, six zeros, 2 the output grows "1:", "1::", "1::2".
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", address[i]);
    out += buf;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// An IPv4 part: decimal, octal after a leading 0, hex after 0x. Saturates far above 2^32.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t n = 0;
  // A bare "0x" has no digits left here and counts as 0.
  for (char c : s) {
    unsigned d;
    if (radix == 16 && is_hex(c))
      d = static_cast<unsigned>(hex_value(c));
    else if (radix == 10 && is_digit(c))
      d = static_cast<unsigned>(c - '0');
    else if (radix == 8 && c >= '0' && c <= '7')
      d = static_cast<unsigned>(c - '0');
    else
      return std::nullopt;
    // The cap of 2^40 prevents overflow on long digit strings and is still above every limit in
    // parse_ipv4, so a capped number is refused there.
    n = std::min<std::uint64_t>(n * radix + d, std::uint64_t{1} << 40);
  }
  return n;
}

// Always returns at least one part, which lets callers use back() unchecked. Empty labels are
// kept, and the views point into `s`.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  for (;;) {
    const std::size_t dot = s.find('.', from);
    parts.push_back(s.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  return parts;
}

// Decides whether a host must be an IPv4 address. One trailing dot is ignored. The digit test does
// not look at the radix, so "a.09" counts as numeric and is then refused by parse_ipv4 instead of
// passing as a name.
bool ends_in_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' &&
         (last[1] == 'x' || last[1] == 'X');
}

std::optional<std::string> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The limit is 256 to the power of the bytes left: 2^32 for one part, 2^8 for four. Together
  // with the 255 check above, this keeps the sum within 32 bits.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  // Earlier parts take the top bytes in turn, with shifts of 24, 16 and 8.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  char buf[20];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", unsigned(ipv4 >> 24), unsigned((ipv4 >> 16) & 255),
                unsigned((ipv4 >> 8) & 255), unsigned(ipv4 & 255));
  return std::string(buf);
}

// Hosts of non-special schemes are not decoded, lower-cased or read as IPv4. An empty host is
// accepted and stays empty.
std::optional<std::string> parse_opaque_host(std::string_view s) {
  for (char c : s) {
    if (c != '%' && forbidden_host(c)) return std::nullopt;
  }
  return encode(s, EncodeSet::C0);
}

// Brackets are tested first, so IPv6 is recognised for special and other schemes alike.
std::optional<std::string> host_parse(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (opaque) return parse_opaque_host(input);
  // Decoding comes before the domain mapping, so "%41.com" and "a.com" give the same host. Decoded
  // bytes may be malformed, hence the UTF-8 check.
  const std::string domain = percent_decode(input);
  if (!unicode::is_valid_utf8(domain)) return std::nullopt;
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  // Checked on the mapped form, since decoding or mapping can produce delimiters that were not in
  // the input, such as "%2F" turning into '/'.
  if (std::any_of(ascii->begin(), ascii->end(), forbidden_domain)) return std::nullopt;
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// ---- paths ----

bool is_drive_letter(std::string_view s, bool normalized = false) {
  // With `normalized` only "C:" matches; otherwise "C|" is accepted as well.
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized && s[1] == '|'));
}
// The letter must be a whole segment: "C:/x" and "C|" match, "C:x" does not.
bool starts_with_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_drive_letter(s.substr(0, 2))) return false;
  return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}
// Dots are compared in escaped form too, since '%' passes through path encoding and "%2e" reaches
// this test unchanged.
bool single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

void shorten(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && is_drive_letter(url.path[0], true)) return;
  if (!url.path.empty()) url.path.pop_back();
}

// The position in the URL grammar. Each state handles one byte or the end of input, then names the
// state for the next step.
enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

}  // namespace

bool Url::special() const { return is_special_scheme(scheme); }

std::string Url::serialize() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      // A password without a user name is kept, written as ":pw@".
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  }
  if (opaque_path) {
    out += path.empty() ? std::string() : path[0];
  } else {
    // Without a host, a first empty segment would produce "//", which reads back as the start of a
    // host. Segments "" and "p" of scheme "a" are therefore written "a:/.//p".
    if (!host && path.size() > 1 && path[0].empty()) out += "/.";
    for (const auto& segment : path) out += "/" + segment;
  }
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// Returns the lower-case ASCII form of a domain, or nothing if it is empty or not valid. Labels
// starting with "xn--" take the ICU route even in pure ASCII text, because their encoded content
// has to be checked.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  // Plain ASCII without punycode labels needs no tables: only lower-casing.
  const bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    bool punycode = false;
    for (std::string_view label : split_dots(domain)) punycode |= label.size() >= 4 && iequals(label.substr(0, 4), "xn--");
    if (!punycode) return domain.empty() ? std::nullopt : std::optional<std::string>(lower_ascii(domain));
  }
  UErrorCode status = U_ZERO_ERROR;
  const uint32_t options = UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                           UIDNA_NONTRANSITIONAL_TO_UNICODE;
  std::unique_ptr<UIDNA, decltype(&uidna_close)> idna(uidna_openUTS46(options, &status), &uidna_close);
  if (U_FAILURE(status) || !idna) return std::nullopt;
  std::string out(std::max<std::size_t>(domain.size() * 4 + 64, 256), '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t length = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                          static_cast<int32_t>(out.size()), &info, &status);
  // `length` now holds the size needed. Status and info are reset before the second call, because
  // ICU does nothing while the status is a failure.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    out.assign(static_cast<std::size_t>(length), '\0');
    length = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                    static_cast<int32_t>(out.size()), &info, &status);
  }
  if (U_FAILURE(status)) return std::nullopt;
  // CheckHyphens and VerifyDnsLength are off for addresses.
  const uint32_t tolerated = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                             UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // Problems with the name itself are reported in info.errors and not in the status, so both have
  // to be checked.
  if ((info.errors & ~tolerated) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(length));
  // Mapping can remove everything, for example a domain made up only of soft hyphens.
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> parse_host(std::string_view input) { return host_parse(input, false); }

// `base` may be null; input without a scheme is then refused. A relative input takes from the base
// the parts that come before the first part it supplies itself.
std::optional<Url> parse(std::string_view raw, const Url* base) {
  // Leading and trailing C0 controls and spaces go, and so do tabs and newlines anywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  input.reserve(raw.size());
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }

  Url url;
  State state = State::SchemeStart;
  // Holds the piece being read. A state that finishes with it clears it, except where a drive
  // letter is passed on from FileHost to Path.
  std::string buffer;
  // These flags matter in Authority and Host only: whether an '@' was met, whether ':' lies within
  // an IPv6 literal, and whether credentials have moved on to the password.
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const std::size_t n = input.size();
  // `p` may step one before the start ("pointer decreased"), so it is signed.
  for (std::ptrdiff_t p = 0;; ++p) {
    // The end is signalled by `eof` and not by `c`, because a NUL byte inside the input gives `c`
    // the same value.
    const bool eof = p >= static_cast<std::ptrdiff_t>(n);
    const char c = eof ? kEof : input[static_cast<std::size_t>(p)];
    auto remaining = [&]() -> std::string_view {
      return eof ? std::string_view() : std::string_view(input).substr(static_cast<std::size_t>(p) + 1);
    };
    // A backslash counts as a slash for special schemes only. The scheme is looked up at each
    // call, so url.scheme must be set before this is used.
    auto special_backslash = [&] { return url.special() && c == '\\'; };

    switch (state) {
      case State::SchemeStart:
        if (!eof && is_alpha(c)) {
          buffer += lower(c);
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          // Stepping back cancels the loop's increment, so the next state sees the same byte. At
          // the end of input it also keeps the loop running for one more state.
          --p;
        }
        break;

      case State::Scheme:
        if (!eof && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
          buffer += lower(c);
        } else if (!eof && c == ':') {
          url.scheme = buffer;
          buffer.clear();
          if (url.scheme == "file") {
            state = State::File;
          } else if (url.special() && base && base->scheme == url.scheme) {
            state = State::SpecialRelativeOrAuthority;
          } else if (url.special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (!remaining().empty() && remaining().front() == '/') {
            state = State::PathOrAuthority;
            // Skips the slash that was just looked at.
            ++p;
          } else {
            url.opaque_path = true;
            // OpaquePath appends to path[0], so that element must exist first.
            url.path = {""};
            state = State::OpaquePath;
          }
        } else {
          // What was read is not a scheme after all, as in "foo/bar". Reading restarts at the
          // first byte because the buffer has been lower-cased.
          buffer.clear();
          state = State::NoScheme;
          p = -1;
        }
        break;

      case State::NoScheme:
        // A base with an opaque path has no segments to resolve against, so it accepts only a
        // fragment; even empty input is refused.
        if (!base || (base->opaque_path && c != '#')) return std::nullopt;
        if (base->opaque_path && c == '#') {
          url.scheme = base->scheme;
          url.path = base->path;
          url.opaque_path = true;
          url.query = base->query;
          url.fragment = "";
          state = State::Fragment;
        } else if (base->scheme != "file") {
          state = State::Relative;
          --p;
        } else {
          state = State::File;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && !remaining().empty() && remaining().front() == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (!eof && c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Relative:
        // Set before the slash test, which depends on the scheme. `base` is not null here, as both
        // ways into this state require one.
        url.scheme = base->scheme;
        if (!eof && (c == '/' || special_backslash())) {
          state = State::RelativeSlash;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          url.path = base->path;
          // The base query survives only if the input is empty or just a fragment; '?' and a path
          // replace it below.
          url.query = base->query;
          if (!eof && c == '?') {
            url.query = "";
            state = State::Query;
          } else if (!eof && c == '#') {
            url.fragment = "";
            state = State::Fragment;
          } else if (!eof) {
            url.query.reset();
            // Removes the last segment of the base: "c" against "/a/b" gives "/a/c".
            shorten(url);
            state = State::Path;
            --p;
          }
        }
        break;

      case State::RelativeSlash:
        if (url.special() && !eof && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (!eof && c == '/') {
          state = State::Authority;
        } else {
          // The input starts with a single slash, so the server part comes from the base while the
          // path starts empty.
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        // Both slashes are consumed if present. Otherwise the same byte is read again, so "http:h"
        // and "http:/h" also lead to a host.
        if (c == '/' && !remaining().empty() && remaining().front() == '/') {
          ++p;
        } else {
          --p;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (eof || (c != '/' && c != '\\')) {
          state = State::Authority;
          --p;
        }
        break;

      case State::Authority:
        if (!eof && c == '@') {
          // Another '@' shows that the previous one belonged to the credentials, so it is put back
          // in escaped form: "a@b@h" gives the user name "a%40b" and the host "h".
          if (at_sign_seen) buffer = "%40" + buffer;
          at_sign_seen = true;
          for (char b : buffer) {
            // Only the first colon separates name and password; later ones are encoded, so
            // "u:p:q@" has the password "p%3Aq".
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, b, EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (eof || c == '/' || c == '?' || c == '#' || special_backslash()) {
          // Credentials must be followed by a host.
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += c;
        }
        break;

      case State::Host:
        // Colons inside brackets belong to the address, so in "[::1]:80" only the last one starts
        // the port.
        if (!eof && c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          auto host = host_parse(buffer, !url.special());
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = State::Port;
        } else if (eof || c == '/' || c == '?' || c == '#' || special_backslash()) {
          --p;
          // Special schemes need a host; for others an empty one is stored.
          if (url.special() && buffer.empty()) return std::nullopt;
          auto host = host_parse(buffer, !url.special());
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += c;
        }
        break;

      case State::Port:
        if (!eof && is_digit(c)) {
          buffer += c;
        } else if (eof || c == '/' || c == '?' || c == '#' || special_backslash()) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // Tested after each digit, so the number cannot overflow however many digits follow.
              // Leading zeros are harmless.
              if (port > 65535) return std::nullopt;
            }
            if (default_port(url.scheme) == port)
              url.port.reset();
            else
              url.port = static_cast<std::uint16_t>(port);
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return std::nullopt;
        }
        break;

      case State::File:
        url.scheme = "file";
        // A file URL always has a host, empty unless the base or the input supplies one.
        url.host = "";
        if (!eof && (c == '/' || c == '\\')) {
          state = State::FileSlash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (!eof && c == '?') {
            url.query = "";
            state = State::Query;
          } else if (!eof && c == '#') {
            url.fragment = "";
            state = State::Fragment;
          } else if (!eof) {
            url.query.reset();
            if (!starts_with_drive_letter(std::string_view(input).substr(static_cast<std::size_t>(p))))
              shorten(url);
            else
              url.path.clear();
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (!eof && (c == '/' || c == '\\')) {
          state = State::FileHost;
        } else {
          if (base && base->scheme == "file") {
            url.host = base->host;
            if (!starts_with_drive_letter(eof ? std::string_view() : std::string_view(input).substr(static_cast<std::size_t>(p))) &&
                !base->path.empty() && is_drive_letter(base->path[0], true))
              url.path.push_back(base->path[0]);
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (eof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_drive_letter(buffer)) {
            state = State::Path;
          } else if (buffer.empty()) {
            url.host = "";
            state = State::PathStart;
          } else {
            auto host = host_parse(buffer, false);
            if (!host) return std::nullopt;
            // "localhost" is stored as the empty host, so both spellings serialize alike.
            url.host = *host == "localhost" ? std::string() : std::move(*host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += c;
        }
        break;

      case State::PathStart:
        if (url.special()) {
          state = State::Path;
          if (eof || (c != '/' && c != '\\')) --p;
        } else if (!eof && c == '?') {
          url.query = "";
          state = State::Query;
        } else if (!eof && c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (!eof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path: {
        const bool slash = !eof && (c == '/' || special_backslash());
        if (eof || slash || c == '?' || c == '#') {
          // ".." removes a segment. If it ends the path, an empty segment keeps the trailing
          // slash: "/a/b/.." becomes "/a/", while "/a/b/../c" becomes "/a/c".
          if (double_dot(buffer)) {
            shorten(url);
            if (!slash) url.path.emplace_back();
          } else if (single_dot(buffer) && !slash) {
            url.path.emplace_back();
          } else if (!single_dot(buffer)) {
            // Only the first segment of a file path can be a drive letter; "C|" is rewritten as
            // "C:", the form that shorten and the base checks look for.
            if (url.scheme == "file" && url.path.empty() && is_drive_letter(buffer)) buffer[1] = ':';
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (!eof && c == '?') {
            url.query = "";
            state = State::Query;
          } else if (!eof && c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          // Bytes are encoded on entry, so the finished segment is stored without another pass.
          append_encoded(buffer, c, EncodeSet::Path);
        }
        break;
      }

      case State::OpaquePath:
        if (!eof && c == '?') {
          url.query = "";
          state = State::Query;
        } else if (!eof && c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (!eof && c == ' ') {
          const std::string_view rest = remaining();
          // Only a space directly before '?' or '#' is escaped: "a:b c ?q" gets the path "b c%20".
          url.path[0] += (!rest.empty() && (rest.front() == '?' || rest.front() == '#')) ? "%20" : " ";
        } else if (!eof) {
          append_encoded(url.path[0], c, EncodeSet::C0);
        }
        break;

      case State::Query:
        // The query is encoded in one go at its end. Every state that leads here has set url.query
        // first, so the optional holds a value.
        if (eof || c == '#') {
          *url.query += encode(buffer, url.special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
          buffer.clear();
          if (c == '#' && !eof) {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          buffer += c;
        }
        break;

      case State::Fragment:
        // Nothing ends a fragment but the end of input, so a further '#' is stored as it is. Each
        // way into this state sets url.fragment first.
        if (!eof) append_encoded(*url.fragment, c, EncodeSet::Fragment);
        break;
    }
    // Tested after the state has run: one that stepped back from the end leaves `p` below `n`, so
    // the state it chose still gets to see the end of input.
    if (p >= static_cast<std::ptrdiff_t>(n)) break;
  }
  return url;
}

}  // namespace vx::web_url
