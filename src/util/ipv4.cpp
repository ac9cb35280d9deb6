/*
 * Converts IPv4 addresses between four octets, a host-order number and dotted text, and judges
 * typed text three ways: a strict parse, a lenient reading that drops bad pieces, and a test for
 * the number forms a resolver reads its own way. target_form_refusal joins the control-character
 * test with the strict parse and the number-form test to decide whether a typed target is refused.
 */
#include "util/ipv4.h"

#include <fmt/format.h>

#include "util/text.h"

namespace util {

uint32_t Ipv4::value() const {
  // Each octet is widened to 32 bits before its shift, so 192 << 24 does not overflow a promoted
  // int.
  return (uint32_t{octets[0]} << 24) | (uint32_t{octets[1]} << 16) | (uint32_t{octets[2]} << 8) |
         uint32_t{octets[3]};
}

Ipv4 Ipv4::from_value(uint32_t v) {
  // Each cast keeps the low eight bits of its shift, undoing value().
  return Ipv4{{static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
               static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}};
}

std::string Ipv4::text() const {
  return fmt::format("{}.{}.{}.{}", octets[0], octets[1], octets[2], octets[3]);
}

std::optional<Ipv4> parse_ipv4(std::string_view text) {
  if (text.size() > 15) return std::nullopt;
  Ipv4 out;
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
    const size_t start = i;
    unsigned v = 0;
    // At most three digits are read per part, so v stays at most 999; "1234.0.0.0" stops after
    // "123" and then finds "4" where a dot must be.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      v = v * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    const size_t digits = i - start;
    // A leading zero fails only when more digits follow: "0" passes, "01" does not.
    if (digits == 0 || v > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    out.octets[static_cast<size_t>(part)] = static_cast<uint8_t>(v);
  }
  // Text after the fourth part, as in "1.2.3.4.5", fails here.
  if (i != text.size()) return std::nullopt;
  return out;
}

std::optional<Ipv4> read_dotted_quad_lenient(std::string_view text) {
  Ipv4 out;
  size_t kept = 0;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    std::string_view piece =
        text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    // Only one "+" is dropped, so "++5" still holds a "+" and the whole piece is dropped.
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    bool ok = !piece.empty();
    unsigned v = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      v = v * 10 + static_cast<unsigned>(c - '0');
      // Checked after each digit, so v never passes 2559 before the piece is dropped.
      if (v > 255) {
        ok = false;
        break;
      }
    }
    if (ok) {
      // A fifth good piece fails the whole text rather than being ignored.
      if (kept == 4) return std::nullopt;
      out.octets[kept++] = static_cast<uint8_t>(v);
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // "10..0.0.5" splits into "10", "", "0", "0", "5"; the empty piece is dropped and four remain.
  if (kept != 4) return std::nullopt;
  return out;
}

namespace {

bool ascii_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

bool is_ipv4_number_form(std::string_view text) {
  while (!text.empty() && ascii_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && ascii_blank(text.back())) text.remove_suffix(1);
  if (text.empty()) return false;
  // Digits and dots alone count even when they are no valid quad, such as "010.1" or "1.2.3".
  if (text.find_first_not_of("0123456789.") == std::string_view::npos) return true;
  size_t start = 0;
  while (true) {
    const std::string_view part = text.substr(start);
    // The prefix is tested at the start and after every dot: "1.0x2" matches on its second part.
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) return true;
    const size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) return false;
    start = dot + 1;
  }
}

std::optional<std::string> target_form_refusal(std::string_view text) {
  // The resolver and iperf3 read a C string, and a control character (a NUL above all) cuts or
  // bends what each of them reads: such a text is refused before any of them sees it, shown
  // with each control character escaped so that the refusal itself carries none.
  if (holds_control(text))
    return fmt::format(
        "{} holds a control character: write an IPv4 address or a host name in plain "
        "characters, such as 192.168.1.20",
        escape_controls(text));
  if (!is_ipv4_number_form(text) || parse_ipv4(text)) return std::nullopt;
  return fmt::format(
      "{} is not a plain IPv4 address: write four decimal numbers from 0 to 255 "
      "without leading zeros, such as 192.168.1.20",
      text);
}

}  // namespace util
