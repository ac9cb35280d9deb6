#include "util/text.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace util {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at `i`, or 0 when it is invalid; `consumed` is the
// maximal subpart that was valid so far (at least 1).
size_t utf8_sequence(std::string_view s, size_t i, size_t& consumed) {
  const auto b = static_cast<unsigned char>(s[i]);
  consumed = 1;
  if (b < 0x80) return 1;
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return 0;
    const auto c = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (c < l || c > h) return 0;
    consumed = k + 1;
  }
  return len;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

char32_t decode_at(std::string_view s, size_t i, size_t len) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (len == 1) return b;
  char32_t c = b & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return c;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t consumed;
    const size_t len = utf8_sequence(bytes, i, consumed);
    if (len) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append(kReplacement);
      i += consumed;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    size_t consumed;
    const size_t len = utf8_sequence(bytes, i, consumed);
    if (!len) return false;
    i += len;
  }
  return true;
}

size_t utf8_sequence_length(unsigned char lead) {
  return lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

std::string_view whole_characters(std::string_view bytes) {
  for (size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const auto c = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((c & 0xC0) == 0x80) continue;
    return utf8_sequence_length(c) > back ? bytes.substr(0, bytes.size() - back) : bytes;
  }
  return bytes;
}

namespace {

// The control character that begins at `at`, as its code point; C1 is two bytes in UTF-8.
std::optional<unsigned> control_at(std::string_view text, size_t at) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (c < 0x20 || c == 0x7F) return c;
  if (c == 0xC2 && at + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[at + 1]);
    if (next >= 0x80 && next <= 0x9F) return next;
  }
  return std::nullopt;
}

}  // namespace

namespace {

// The length of the line break (LF, CR, VT, FF, NEL, LS or PS) at `at`, 0 for none.
size_t line_break_at(std::string_view text, size_t at) {
  const char c = text[at];
  if (c == '\n' || c == '\r' || c == '\v' || c == '\f') return 1;
  const std::string_view rest = text.substr(at);
  if (rest.starts_with("\xC2\x85")) return 2;
  if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) return 3;
  return 0;
}

}  // namespace

std::string one_line(std::string_view text, size_t max_bytes) {
  std::string out;
  std::string blanks;   // blanks not yet known to stand before a line break
  bool broken = false;  // a line break since the last character kept
  size_t i = 0;
  size_t fit = 0;  // where a cut line ends: never inside an escape
  // One byte past the bound is enough to know the line is cut.
  while (i < text.size() && out.size() <= max_bytes) {
    if (out.size() + 3 <= max_bytes) fit = out.size();
    if (const size_t n = line_break_at(text, i)) {
      blanks.clear();
      broken = true;
      i += n;
      while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
      continue;
    }
    if (text[i] == ' ' || text[i] == '\t') {
      blanks += text[i++];
      continue;
    }
    if (broken && !out.empty()) out += ' ';
    broken = false;
    out += escape_controls(blanks);
    blanks.clear();
    if (const auto code = control_at(text, i)) {
      out += escape_controls(text.substr(i, *code >= 0x80 ? 2 : 1));
      i += *code >= 0x80 ? 2 : 1;
      continue;
    }
    out += text[i++];
  }
  if (i == text.size()) out += escape_controls(blanks);
  if (out.size() <= max_bytes) return out;
  return std::string(whole_characters(std::string_view(out).substr(0, fit))) + "...";
}

std::string_view trim(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t consumed;
    const size_t len = utf8_sequence(text, begin, consumed);
    if (!len || !is_white_space(decode_at(text, begin, len))) break;
    begin += len;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last sequence.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
           end - start < 4)
      --start;
    size_t consumed;
    const size_t len = utf8_sequence(text, start, consumed);
    if (len != end - start || !is_white_space(decode_at(text, start, len))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string fixed(double v, int decimals) {
  // The texts' format writes every NaN as "NaN".
  if (std::isnan(v)) return "NaN";
  // fmt prints the exact binary value with halves to even, and unlike printf it ignores the
  // process's number locale, which the window's toolkit sets from the environment.
  return fmt::format("{:.{}f}", v, decimals);
}

bool holds_control(std::string_view text) {
  for (size_t at = 0; at < text.size(); ++at)
    if (control_at(text, at)) return true;
  return false;
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size(); ++at) {
    if (const auto code = control_at(text, at)) {
      out += fmt::format("\\u{:04x}", *code);
      if (*code >= 0x80) ++at;
    } else {
      out += text[at];
    }
  }
  return out;
}

std::string os_error(int code) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* msg = strerror_r(code, buf, sizeof buf);
  std::string_view text = msg ? msg : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return fmt::format("{} (os error {})", text, code);
}

}  // namespace util
