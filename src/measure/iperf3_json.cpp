#include "measure/iperf3_json.h"

#include <array>
#include <iterator>
#include <limits>
#include <span>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/member.h"
#include "util/text.h"

namespace {

enum class Rec : uint8_t { Report, JStart, JConn, JEnd, JSum, JCpu };
// Items: only whether an array holds an element; any other value is skipped.
enum class Kind : uint8_t { Record, ConnList, F64, U64, U32, Text, Items };

// Where one field's value goes.
using Slot = std::variant<std::optional<bool>*, std::optional<double>*, std::optional<uint64_t>*,
                          std::optional<uint32_t>*, std::optional<std::string>*,
                          std::optional<std::vector<JConn>>*, std::optional<JStart>*,
                          std::optional<JEnd>*, std::optional<JSum>*, std::optional<JCpu>*>;

// The slot of `Member` in a record of its type.
template <auto Member>
Slot at(void* record) {
  return &(static_cast<typename util::MemberOf<decltype(Member)>::Record*>(record)->*Member);
}

struct Field {
  std::string_view key;
  Kind kind;
  Slot (*slot)(void* record);  // the field's member in a record of its schema
  Rec rec = Rec::Report;       // the record read, for Kind::Record
  bool repeats = false;        // may be given again in one object: the later value counts
};

struct Schema {
  std::string_view name;          // in the failure texts, where the report is "J"
  std::span<const Field> fields;  // every key of the object form
  size_t array_len;               // the array form reads the first array_len fields
};

constexpr Field kReport[] = {
    {"start", Kind::Record, at<&Iperf3Report::start>, Rec::JStart},
    {"end", Kind::Record, at<&Iperf3Report::end>, Rec::JEnd},
    {"error", Kind::Text, at<&Iperf3Report::error>, Rec::Report, true},
    {"intervals", Kind::Items, at<&Iperf3Report::intervals>, Rec::Report, true},
};
constexpr Field kJStart[] = {
    {"connected", Kind::ConnList, at<&JStart::connected>},
    {"tcp_mss_default", Kind::U32, at<&JStart::tcp_mss_default>},
    {"version", Kind::Text, at<&JStart::version>},
};
constexpr Field kJConn[] = {{"local_host", Kind::Text, at<&JConn::local_host>}};
constexpr Field kJEnd[] = {
    {"sum_sent", Kind::Record, at<&JEnd::sum_sent>, Rec::JSum},
    {"sum_received", Kind::Record, at<&JEnd::sum_received>, Rec::JSum},
    {"sum", Kind::Record, at<&JEnd::sum>, Rec::JSum},
    {"cpu_utilization_percent", Kind::Record, at<&JEnd::cpu_utilization_percent>, Rec::JCpu},
    {"sum_sent_bidir_reverse", Kind::Record, at<&JEnd::sum_sent_bidir_reverse>, Rec::JSum},
};
constexpr Field kJSum[] = {
    {"bits_per_second", Kind::F64, at<&JSum::bits_per_second>},
    {"retransmits", Kind::U64, at<&JSum::retransmits>},
    {"lost_percent", Kind::F64, at<&JSum::lost_percent>},
};
constexpr Field kJCpu[] = {
    {"host_total", Kind::F64, at<&JCpu::host_total>},
    {"host_user", Kind::F64, at<&JCpu::host_user>},
    {"host_system", Kind::F64, at<&JCpu::host_system>},
    {"remote_total", Kind::F64, at<&JCpu::remote_total>},
};

const Schema& schema(Rec r) {
  static const std::array<Schema, 6> schemas = {{
      {"J", kReport, 3},
      {"JStart", kJStart, 3},
      {"JConn", kJConn, 1},
      {"JEnd", kJEnd, 4},
      {"JSum", kJSum, 3},
      {"JCpu", kJCpu, 4},
  }};
  return schemas[static_cast<size_t>(r)];
}

// Starts a record in its slot and answers where it lives.
void* emplace_record(Slot s) {
  return std::visit(
      [](auto* opt) -> void* {
        using T = typename std::remove_pointer_t<decltype(opt)>::value_type;
        if constexpr (std::is_same_v<T, JStart> || std::is_same_v<T, JEnd> ||
                      std::is_same_v<T, JSum> || std::is_same_v<T, JCpu>)
          return &opt->emplace();
        else return nullptr;
      },
      s);
}

std::string expected_text(Kind kind, Rec rec) {
  switch (kind) {
    case Kind::Record: return fmt::format("struct {}", schema(rec).name);
    case Kind::ConnList: return "a sequence";
    case Kind::F64: return "f64";
    case Kind::U64: return "u64";
    case Kind::U32: return "u32";
    case Kind::Text: return "a string";
    case Kind::Items: return "a sequence";
  }
  return {};
}

// A quoted excerpt of a text for a fault description: a hostile output must not turn into
// a failure text of megabytes.
std::string excerpt(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  return std::string(util::whole_characters(text.substr(0, limit))) + "...";
}

std::string quote_text(std::string_view text) {
  return nlohmann::json(excerpt(text, 40))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Counts the bytes the parser has taken, so that a fault found in a SAX event can be placed.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* at, size_t* taken) : at_(at), taken_(taken) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    if (taken_) ++*taken_;
    return *this;
  }
  CountingIterator operator++(int) {
    auto old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) {
    return a.at_ == b.at_;
  }

 private:
  const char* at_ = nullptr;
  size_t* taken_ = nullptr;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  Result<Iperf3Report> read() {
    if (text_.starts_with("\xEF\xBB\xBF")) {
      // The library skips a byte order mark; iperf3 never writes one and nothing but white
      // space may precede the report.
      return std::unexpected(std::string("unexpected byte order mark at line 1, column 1"));
    }
    if (text_.starts_with('\xEF')) {
      // The library takes any leading 0xEF for the start of a byte order mark, the
      // replacement character of an invalid byte included; it is a character that no value
      // begins with, and the library reads only its first byte before saying so.
      return std::unexpected("syntax error while parsing value - invalid literal; last read: '" +
                             util::lossy_utf8(text_.substr(0, 1)) + "'" + at(1));
    }
    CountingIterator first(text_.data(), &taken_);
    CountingIterator last(text_.data() + text_.size(), nullptr);
    const bool ok = nlohmann::json::sax_parse(first, last, this);
    if (!error_.empty()) return std::unexpected(std::move(error_));
    if (!ok) return std::unexpected(std::string("cannot read the report"));
    // The library takes a NUL byte outside a string for the end of the input, so a report
    // followed by a NUL and anything at all would read.
    if (ends_at_nul())
      return std::unexpected(
          "syntax error while parsing value - unexpected NUL byte; expected end "
          "of input" +
          at(taken_));
    return std::move(root_);
  }

  // SAX interface.
  bool null() {
    if (skipped_value()) return true;
    const Target t = target();
    if (t.mode == Mode::Root || t.mode == Mode::Element) return fail_type("null", t);
    return value_done();  // a null field is absent
  }
  bool boolean(bool v) {
    if (skipped_value()) return true;
    const Target t = target();
    if (skips(t)) return value_done();
    return fail_type(fmt::format("boolean `{}`", v), t);
  }
  bool number_integer(int64_t v) {
    if (skipped_value()) return true;
    const Target t = target();
    if (skips(t)) return value_done();
    number_ = true;
    if (t.kind == Kind::F64 && t.mode == Mode::Field) return store(t, static_cast<double>(v));
    // The library hands over only numbers written with a minus sign here; -0 arrives as 0.
    const std::string shown = v == 0 ? "integer `-0`" : fmt::format("integer `{}`", v);
    if (t.mode == Mode::Field && (t.kind == Kind::U64 || t.kind == Kind::U32))
      return fail(
          fmt::format("invalid value: {}, expected {}", shown, expected_text(t.kind, t.rec)));
    return fail_type(shown, t);
  }
  bool number_unsigned(uint64_t v) {
    if (skipped_value()) return true;
    const Target t = target();
    if (skips(t)) return value_done();
    number_ = true;
    if (t.mode == Mode::Field) {
      if (t.kind == Kind::F64) return store(t, static_cast<double>(v));
      if (t.kind == Kind::U64) return store(t, v);
      if (t.kind == Kind::U32) {
        if (v > std::numeric_limits<uint32_t>::max())
          return fail(fmt::format("invalid value: integer `{}`, expected u32", v));
        return store(t, static_cast<uint32_t>(v));
      }
    }
    return fail_type(fmt::format("integer `{}`", v), t);
  }
  bool number_float(double v, const std::string& raw) {
    if (skipped_value()) return true;
    const Target t = target();
    if (skips(t)) return value_done();
    number_ = true;
    if (t.mode == Mode::Field && t.kind == Kind::F64) return store(t, v);
    return fail_type(fmt::format("floating point `{}`", excerpt(raw, 40)), t);
  }
  bool string(std::string& v) {
    if (skipped_value()) return true;
    const Target t = target();
    if (skips(t)) return value_done();
    if (t.mode == Mode::Field && t.kind == Kind::Text) {
      if (*std::get_if<std::optional<std::string>*>(&t.slot) == &root_.error &&
          v.starts_with("SERVER ERROR"))
        root_.server_error = true;
      return store(t, std::move(v));
    }
    return fail_type("string " + quote_text(v), t);
  }
  bool binary(nlohmann::json::binary_t&) { return fail("binary data"); }

  bool start_object(size_t) {
    if (skipped_value()) return ++skip_depth_, true;
    const Target t = target();
    if (skips(t)) return start_skip(nullptr);
    if (t.kind != Kind::Record) return fail_type("map", t);
    frames_.push_back(Frame{Frame::Object, t.rec, open_record(t)});
    return true;
  }
  bool key(std::string& k) {
    if (skipping()) return true;
    Frame& f = frames_.back();
    const auto fields = schema(f.rec).fields;
    f.pending = kUnknown;
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != k) continue;
      if ((f.seen & (1u << i)) && !fields[i].repeats)
        return fail(fmt::format("duplicate field `{}`", fields[i].key));
      f.seen |= 1u << i;
      f.pending = i;
      break;
    }
    return true;
  }
  bool end_object() {
    if (skipping()) return end_skip();
    frames_.pop_back();
    return value_done();
  }
  bool start_array(size_t) {
    if (skipped_value()) return ++skip_depth_, true;
    const Target t = target();
    if (t.mode == Mode::Skip) return start_skip(nullptr);
    if (t.kind == Kind::Items) {
      auto* any = *std::get_if<std::optional<bool>*>(&t.slot);
      if (!*any) *any = false;
      return start_skip(any);
    }
    if (t.kind == Kind::Record) {
      frames_.push_back(Frame{Frame::Array, t.rec, open_record(t)});
      return true;
    }
    if (t.kind == Kind::ConnList) {
      auto* list = *std::get_if<std::optional<std::vector<JConn>>*>(&t.slot);
      frames_.push_back(Frame{Frame::List, Rec::JConn, &list->emplace()});
      return true;
    }
    return fail_type("sequence", t);
  }
  bool end_array() {
    if (skipping()) return end_skip();
    const Frame f = frames_.back();
    if (f.kind == Frame::Array) {
      const Schema& s = schema(f.rec);
      if (f.index != s.array_len)
        return fail(fmt::format("invalid length {}, expected struct {} with {} element{}", f.index,
                                s.name, s.array_len, s.array_len == 1 ? "" : "s"));
    }
    frames_.pop_back();
    return value_done();
  }
  bool parse_error(size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    // The library's text carries its own id and position prefix; keep the description and
    // place it the same way as the faults found here.
    std::string_view what = ex.what();
    if (what.starts_with("[json.exception.")) {
      if (auto p = what.find("] "); p != std::string_view::npos) what.remove_prefix(p + 2);
    }
    if (what.starts_with("parse error")) {
      if (auto p = what.find(": "); p != std::string_view::npos) what.remove_prefix(p + 2);
    }
    std::string text = util::lossy_utf8(excerpt(what, 200));
    if (ends_at_nul()) {
      constexpr std::string_view kEnd = "unexpected end of input";
      if (auto p = text.find(kEnd); p != std::string::npos)
        text.replace(p, kEnd.size(), "unexpected NUL byte");
    }
    error_ = std::move(text) + at(position);
    return false;
  }

 private:
  static constexpr size_t kUnknown = static_cast<size_t>(-1);

  struct Frame {
    enum Kind { Object, Array, List } kind;
    Rec rec;
    void* record;  // the record being filled, or the JConn list
    uint32_t seen = 0;
    size_t pending = kUnknown;  // Object: the field of the next value
    size_t index = 0;           // Array: elements so far
  };

  enum class Mode { Root, Field, Element, Skip };
  struct Target {
    Mode mode;
    Kind kind = Kind::Record;
    Rec rec = Rec::Report;
    Slot slot{};
  };

  bool skipping() const { return skip_depth_ > 0; }

  // Whether a value is inside one being skipped; one directly inside a skipped Items array
  // marks it as holding an element.
  bool skipped_value() {
    if (!skipping()) return false;
    if (items_ && skip_depth_ == 1) *items_ = true;
    return true;
  }
  static bool skips(const Target& t) {
    return t.mode == Mode::Skip || (t.mode == Mode::Field && t.kind == Kind::Items);
  }
  bool start_skip(std::optional<bool>* items) {
    skip_depth_ = 1;
    items_ = items;
    return true;
  }
  bool end_skip() {
    if (--skip_depth_ > 0) return true;
    items_ = nullptr;
    return value_done();
  }

  // Whether the last byte the parser took is a NUL, which it reads as the end of the input.
  bool ends_at_nul() const {
    return taken_ > 0 && taken_ <= text_.size() && text_[taken_ - 1] == '\0';
  }

  // What the next value is read as.
  Target target() {
    if (frames_.empty()) return {Mode::Root, Kind::Record, Rec::Report};
    Frame& f = frames_.back();
    size_t field = kUnknown;
    if (f.kind == Frame::List) return {Mode::Element, Kind::Record, Rec::JConn};
    if (f.kind == Frame::Object) field = f.pending;
    if (f.kind == Frame::Array && f.index < schema(f.rec).array_len) field = f.index;
    if (field == kUnknown) return {Mode::Skip};
    const Field& spec = schema(f.rec).fields[field];
    return {Mode::Field, spec.kind, spec.rec, spec.slot(f.record)};
  }

  void* open_record(const Target& t) {
    if (t.mode == Mode::Root) return &root_;
    if (t.mode == Mode::Element) {
      auto* list = static_cast<std::vector<JConn>*>(frames_.back().record);
      return &list->emplace_back();
    }
    return emplace_record(t.slot);
  }

  template <class T>
  bool store(const Target& t, T value) {
    *std::get<std::optional<T>*>(t.slot) = std::move(value);
    return value_done();
  }

  bool value_done() {
    number_ = false;
    if (frames_.empty()) return true;
    Frame& f = frames_.back();
    if (f.kind == Frame::Array) ++f.index;
    if (f.kind == Frame::Object) f.pending = kUnknown;
    return true;
  }

  bool fail_type(const std::string& got, const Target& t) {
    return fail(fmt::format("invalid type: {}, expected {}", got, expected_text(t.kind, t.rec)));
  }

  bool fail(const std::string& what) {
    size_t taken = taken_;
    // After a number the lexer has read one byte past it, unless the input ended there;
    // numbers end in a digit, so a non-digit last byte is that look-ahead.
    if (number_ && taken > 0 && taken <= text_.size()) {
      const char c = text_[taken - 1];
      if (c < '0' || c > '9') --taken;
    }
    error_ = what + at(taken);
    return false;
  }

  // " at line L, column C" for the byte offset just past the last byte taken.
  std::string at(size_t taken) const {
    taken = std::min(taken, text_.size());
    size_t line = 1;
    size_t line_start = 0;
    for (size_t i = 0; i < taken; ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return fmt::format(" at line {}, column {}", line, taken - line_start);
  }

  std::string_view text_;
  size_t taken_ = 0;
  Iperf3Report root_;
  std::vector<Frame> frames_;
  size_t skip_depth_ = 0;
  std::optional<bool>* items_ = nullptr;  // the Items flag of the array being skipped
  bool number_ = false;
  std::string error_;
};

}  // namespace

Result<Iperf3Report> read_iperf3_json(std::string_view text) { return Reader(text).read(); }
