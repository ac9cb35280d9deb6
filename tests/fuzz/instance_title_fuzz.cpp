// Feeds arbitrary bytes, as a web server's whole answer, to the reading of the page title.
// Besides crashes and sanitizer reports, it checks what must hold for every recognised
// page, and that the case of ASCII letters decides nothing but the case of the name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "instance/instance.h"
#include "util/text.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto got = instance_from_page(bytes);
  const auto upper = instance_from_page(util::ascii_upper(bytes));
  check(got.has_value() == upper.has_value());
  if (!got) return 0;

  check(got->port == 58090);
  check(!got->name.empty() && !got->page_title.empty());
  check(util::is_valid_utf8(got->page_title));
  check(util::trim(got->page_title) == got->page_title);
  check(util::trim(got->name) == got->name);
  check(got->page_title.ends_with(got->name));
  const auto folded = util::ascii_lower(got->page_title);
  check(folded.contains("vaultcheck") || folded.contains("merrow"));
  check(util::lossy_utf8(bytes).contains(got->page_title));
  // The name is what follows the title's last middle dot, or the whole title.
  std::string_view name = got->page_title;
  if (const auto dot = name.rfind("\xC2\xB7"); dot != std::string_view::npos)
    if (const auto after = util::trim(name.substr(dot + 2)); !after.empty()) name = after;
  check(got->name == name);
  check(upper->name == util::ascii_upper(got->name));
  check(upper->page_title == util::ascii_upper(got->page_title));
  return 0;
}
