#pragma once
// Recognises the NAS-side web application on TCP 58090 by the title of its "/" page.
// Holds no shared state; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/expected.h"

inline constexpr uint16_t INSTANCE_PORT = 58090;
// At most this many bytes are awaited; the last read may carry the total past it.
inline constexpr size_t INSTANCE_READ_LIMIT = 8192;
// The page must have arrived within this many receive time-outs from the request's end.
inline constexpr int INSTANCE_READ_DEADLINE_FACTOR = 2;

struct InstanceInfo {
  std::string name;
  std::string page_title;
  uint16_t port = INSTANCE_PORT;
  friend bool operator==(const InstanceInfo&, const InstanceInfo&) = default;
};

// The web application on `host`:58090, nothing when the host answered without a
// recognisable title, or the failure ("resolve: {}", "no address", "connect: {}",
// "write: {}"). Blocks for up to `timeout_s` seconds per connect and send, and for up to
// twice `timeout_s` reading the answer: a host still sending then has no instance.
Result<std::optional<InstanceInfo>> identify_instance(const std::string& host, int timeout_s);

// The same against another port, for tests; the request still names 58090.
Result<std::optional<InstanceInfo>> identify_instance_at(const std::string& host, uint16_t port,
                                                         int timeout_s);

// The request bytes for `host`.
std::string instance_request(std::string_view host);

// The instance a received page names, from its bytes as they arrived; a control character
// in the title is shown escaped (`util::escape_controls`) in both texts.
std::optional<InstanceInfo> instance_from_page(std::string_view bytes);
