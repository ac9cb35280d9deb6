#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace util {

// Decodes bytes as UTF-8, one U+FFFD for each maximal invalid subpart.
std::string lossy_utf8(std::string_view bytes);

// The length of the UTF-8 sequence that `lead` begins (1 for ASCII and for a stray byte).
size_t utf8_sequence_length(unsigned char lead);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// `bytes` without a last character that runs past its end: what a cut at a byte limit
// split. Looks at most three bytes back; any other fault is left for a decoder to judge.
std::string_view whole_characters(std::string_view bytes);

// `text` (UTF-8) as one line of at most `max_bytes` bytes (at least 3): each run of line
// breaks, with the blanks and tabs on either side of it, becomes one blank between the
// words around it and nothing at either end; every other control character, a tab too, is
// shown escaped (`escape_controls`); a longer line is cut before a character and ends in
// "...".
std::string one_line(std::string_view text, size_t max_bytes);

// Whether `text` (UTF-8) holds a control character: C0, DEL, or C1 (U+0080 to U+009F).
bool holds_control(std::string_view text);

// `text` (UTF-8) with each control character (C0, DEL, C1) written as a visible escape of
// six characters, "\u001b" for ESC; every other character, of any script, as it is. Text
// from the LAN passes through it where it enters, since the report it reaches is read in
// terminals, where such characters act instead of showing.
std::string escape_controls(std::string_view text);

// Strips leading and trailing Unicode White_Space from UTF-8 text.
std::string_view trim(std::string_view text);

std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

// `v` with exactly `decimals` decimals, rounding the exact binary value to the nearest
// and an exact half to the even digit: fixed(2.5, 0) == "2", fixed(0.25, 1) == "0.2".
std::string fixed(double v, int decimals);

// "{message} (os error {code})" for an errno value.
std::string os_error(int code);

}  // namespace util
