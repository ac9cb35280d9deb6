#include "verdict/judge.h"

#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

#include "util/json.h"
#include "util/member.h"

namespace {

using Json = nlohmann::json;

// The field values of a record with `count` fields, in declared order: matched by key
// from an object, or by position from an array of exactly `count` elements (when the
// record has that form). Absent and null both come back as nullptr.
template <class Match>
std::optional<std::vector<const Json*>> fields(const Json& v, size_t count, Match match,
                                               bool array_form) {
  if (v.is_object()) {
    std::vector<const Json*> out(count, nullptr);
    for (const auto& [key, value] : v.items())
      if (auto i = match(key)) out[static_cast<size_t>(*i)] = value.is_null() ? nullptr : &value;
    return out;
  }
  if (array_form && v.is_array() && v.size() == count) {
    std::vector<const Json*> out;
    out.reserve(count);
    for (const auto& e : v) out.push_back(e.is_null() ? nullptr : &e);
    return out;
  }
  return std::nullopt;
}

std::optional<std::string> text(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

std::optional<bool> flag(const Json& v) {
  if (!v.is_boolean()) return std::nullopt;
  return v.get<bool>();
}

std::optional<double> number(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

// A JSON integer without fraction, exponent or sign: the parser gives those, and only
// those, the unsigned type (it reads 5.0 and 5e0 as floats, -1 and -0 as signed).
template <class T>
std::optional<T> whole(const Json& v) {
  if (!v.is_number_unsigned()) return std::nullopt;
  const auto n = v.get<uint64_t>();
  if (n > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(n);
}

std::optional<std::vector<std::string>> texts(const Json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : v) {
    auto t = text(e);
    if (!t) return std::nullopt;
    out.push_back(std::move(*t));
  }
  return out;
}

std::optional<std::vector<std::pair<std::string, std::string>>> pairs(const Json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : v) {
    if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_string())
      return std::nullopt;
    out.emplace_back(e[0].get<std::string>(), e[1].get<std::string>());
  }
  return out;
}

std::optional<std::vector<Stream>> streams(const Json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<Stream> out;
  for (const auto& e : v) {
    auto s = decode_stream(e);
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
  }
  return out;
}

std::optional<Method> method(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  return method_from_text(v.get_ref<const std::string&>());
}

// A required field: present, not null, and of its form.
template <class T, class Reader>
bool required(const Json* v, Reader read, T& out) {
  if (!v) return false;
  auto r = read(*v);
  if (!r) return false;
  out = std::move(*r);
  return true;
}

// An optional field: absent or null is none; anything else must be of its form.
template <class T, class Reader>
bool optional(const Json* v, Reader read, std::optional<T>& out) {
  if (!v) {
    out.reset();
    return true;
  }
  auto r = read(*v);
  if (!r) return false;
  out = std::move(*r);
  return true;
}

// One field of a record: its key, and the reading of its value into the record (false:
// the value is not of the field's form).
template <class R>
struct Row {
  std::string_view key;
  bool (*read)(const Json* value, R& record);
};

template <class T>
constexpr bool kIsOptional = false;
template <class T>
constexpr bool kIsOptional<std::optional<T>> = true;

// The reading of the record's `Member` by `Read`: an optional member is an optional field.
template <auto Member, auto Read>
bool into(const Json* value, typename util::MemberOf<decltype(Member)>::Record& record) {
  auto& out = record.*Member;
  if constexpr (kIsOptional<typename util::MemberOf<decltype(Member)>::Value>)
    return optional(value, Read, out);
  else return required(value, Read, out);
}

// The record whose fields `rows` lists in declared order, read field after field.
template <class R, size_t N>
std::optional<R> decode(const Json& value, const Row<R> (&rows)[N], bool array_form) {
  const auto match = [&](std::string_view key) -> std::optional<int> {
    for (size_t i = 0; i < N; ++i)
      if (rows[i].key == key) return static_cast<int>(i);
    return std::nullopt;
  };
  auto f = fields(value, N, match, array_form);
  if (!f) return std::nullopt;
  R record;
  for (size_t i = 0; i < N; ++i)
    if (!rows[i].read((*f)[i], record)) return std::nullopt;
  return record;
}

constexpr Row<Stream> kStreamRows[] = {
    {"desktop_receives", into<&Stream::desktop_receives, flag>},
    {"mbits", into<&Stream::mbits, number>},
    {"retransmits", into<&Stream::retransmits, whole<uint64_t>>},
    {"lost_percent", into<&Stream::lost_percent, number>},
};

constexpr Row<Run> kRunRows[] = {
    {"method", into<&Run::method, method>},
    {"method_label", into<&Run::method_label, text>},
    {"target", into<&Run::target, text>},
    {"via_local_ip", into<&Run::via_local_ip, text>},
    {"seconds", into<&Run::seconds, whole<uint32_t>>},
    {"streams", into<&Run::streams, streams>},
    {"cpu_local_percent", into<&Run::cpu_local_percent, number>},
    {"cpu_remote_percent", into<&Run::cpu_remote_percent, number>},
    {"mss", into<&Run::mss, whole<uint32_t>>},
    {"remote_version", into<&Run::remote_version, text>},
};

}  // namespace

std::optional<Stream> decode_stream(const Json& value) { return decode(value, kStreamRows, true); }

std::optional<Run> decode_run(const Json& value) { return decode(value, kRunRows, false); }

std::optional<NicInfo> decode_nic_info(const Json& value) {
  auto f = fields(value, 11, nic_info_field_index, true);
  if (!f) return std::nullopt;
  const auto& v = *f;
  NicInfo n;
  if (required(v[0], text, n.name) && required(v[1], text, n.alias) &&
      optional(v[2], text, n.ipv4) && optional(v[3], whole<uint8_t>, n.prefix) &&
      optional(v[4], text, n.link_speed) && optional(v[5], text, n.driver_version) &&
      required(v[6], flag, n.is_usb) && optional(v[7], text, n.parent_name) &&
      required(v[8], texts, n.hub_siblings) &&
      optional(v[9], whole<uint64_t>, n.received_discarded) && required(v[10], pairs, n.settings))
    return n;
  return std::nullopt;
}

MethodSlots judge_slots(const Json& runs, const Json& nic) {
  MethodSlots slots;
  if (runs.is_array()) {
    for (const auto& element : runs) {
      auto run = decode_run(element);
      if (!run) continue;
      switch (run->method) {
        case Method::Forward: slots.forward = std::move(run); break;
        case Method::Reverse: slots.reverse = std::move(run); break;
        case Method::Bidir: slots.bidir = std::move(run); break;
        case Method::Udp: slots.udp = std::move(run); break;
      }
    }
  }
  if (!nic.is_null()) slots.nic = decode_nic_info(nic);
  return slots;
}

std::string findings_json(const std::vector<Finding>& findings) {
  util::Record out = util::Record::array();
  for (const auto& f : findings) out.push_back(finding_to_record(f));
  return util::dump(out);
}
