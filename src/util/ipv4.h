#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace util {

struct Ipv4 {
  std::array<uint8_t, 4> octets{};

  // Host-order value: 10.0.0.1 is 0x0A000001.
  uint32_t value() const;
  static Ipv4 from_value(uint32_t v);
  std::string text() const;
  friend bool operator==(const Ipv4&, const Ipv4&) = default;
};

// Four decimal numbers from 0 to 255 joined by dots: no sign, no spaces, no leading
// zeros, at most 15 characters. Anything else is not an address.
std::optional<Ipv4> parse_ipv4(std::string_view text);

// The lenient reading of a dotted quad: the pieces between dots that read as a number
// from 0 to 255 (an optional "+", digits, leading zeros allowed) are kept, the others
// dropped; an address only when exactly four remain ("10..0.0.5" is 10.0.0.5).
std::optional<Ipv4> read_dotted_quad_lenient(std::string_view text);

// Whether the system's resolver would read `text` as an IPv4 number rather than a name: after
// blanks around it, only digits and dots, or a dot-separated part that starts with "0x". The
// resolver reads such forms its own way (a leading 0 as octal, "0x" as hex, fewer than four
// parts), so a text typed as one address can reach another host.
bool is_ipv4_number_form(std::string_view text);

// The refusal of a typed target that holds a control character (C0, DEL or C1), or that is a
// number form but not a plain dotted quad; nothing for a plain quad, a host name or an empty
// text.
std::optional<std::string> target_form_refusal(std::string_view text);

}  // namespace util
