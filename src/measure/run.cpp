/*
 * Maps each Method to a short text and a longer label through one table, and turns Stream and Run
 * records into JSON objects. The rows must follow the enum's order, checked at compile time,
 * because method_text and method_label index the table by the enum's value. One template per
 * record builds the object for either JSON type, so the Record and Tree forms are filled with the
 * same keys and values.
 */
#include "measure/run.h"

#include <array>

#include "util/enum_table.h"

namespace {

struct MethodRow {
  Method method;
  std::string_view text;
  std::string_view label;
};

constexpr std::array kMethods = {
    MethodRow{Method::Forward, "forward", "desktop sends (client here)"},
    MethodRow{Method::Reverse, "reverse", "NAS sends (-R, client here)"},
    MethodRow{Method::Bidir, "bidir", "both directions at once (--bidir)"},
    MethodRow{Method::Udp, "udp", "UDP at fixed rate (-u)"},
};
static_assert(util::in_enum_order(kMethods, &MethodRow::method));

template <class J>
J stream_json(const Stream& s) {
  J j = J::object();
  j["desktop_receives"] = s.desktop_receives;
  j["mbits"] = util::number<J>(s.mbits);
  j["retransmits"] = util::optional<J>(s.retransmits);
  j["lost_percent"] = util::optional<J>(s.lost_percent);
  return j;
}

template <class J>
J run_json(const Run& r) {
  J j = J::object();
  // Stored as the short text, which method_from_text maps back to the method.
  j["method"] = std::string(method_text(r.method));
  j["method_label"] = r.method_label;
  j["target"] = r.target;
  j["via_local_ip"] = util::optional<J>(r.via_local_ip);
  j["seconds"] = r.seconds;
  J streams = J::array();
  // Streams keep the Run's order.
  for (const auto& s : r.streams) streams.push_back(stream_json<J>(s));
  j["streams"] = std::move(streams);
  j["cpu_local_percent"] = util::optional<J>(r.cpu_local_percent);
  j["cpu_remote_percent"] = util::optional<J>(r.cpu_remote_percent);
  j["mss"] = util::optional<J>(r.mss);
  j["remote_version"] = util::optional<J>(r.remote_version);
  return j;
}

}  // namespace

std::string_view method_text(Method m) { return kMethods[static_cast<size_t>(m)].text; }
std::string_view method_label(Method m) { return kMethods[static_cast<size_t>(m)].label; }

// A linear search with exact, case-sensitive matching; any text not in the table gives nullopt.
std::optional<Method> method_from_text(std::string_view text) {
  for (const auto& row : kMethods)
    if (row.text == text) return row.method;
  return std::nullopt;
}

util::Record stream_to_record(const Stream& s) { return stream_json<util::Record>(s); }
util::Record run_to_record(const Run& r) { return run_json<util::Record>(r); }
util::Tree stream_to_tree(const Stream& s) { return stream_json<util::Tree>(s); }
util::Tree run_to_tree(const Run& r) { return run_json<util::Tree>(r); }
