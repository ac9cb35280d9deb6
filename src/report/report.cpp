/*
 * Builds the two forms of one `Report`. `report_to_tree` assembles a nested object tree from the
 * target, the adapter facts, the runs and the findings. `link_report_text` renders the same record
 * as plain text, section by section, through small block writers that all append to one string.
 * `probe_result` calls both on the same `Report`, so the tree and the text describe identical
 * data. `probe_result_to_tree` wraps that pair into a two-key object.
 */
#include "report/report.h"

#include <iterator>

#include <fmt/format.h>

#include "util/text.h"

namespace {

using util::fixed;
using util::Tree;

std::string_view severity_word(Severity s) {
  switch (s) {
    case Severity::Info: return "INFO";
    case Severity::Warning: return "WARNING";
    case Severity::Critical: return "CRITICAL";
  }
  // Reached only for a value that matches no case, such as one cast from an out-of-range integer,
  // and it then reads as the mildest word.
  return "INFO";
}

std::string_view side_words(Owner o) {
  switch (o) {
    case Owner::Desktop: return "this computer";
    case Owner::Nas: return "the NAS";
    case Owner::Path: return "the network path";
  }
  // As above, an unmatched value falls back to the first wording rather than leaving the line
  // empty.
  return "this computer";
}

// Left-aligned in 16 characters (code points, not bytes); a longer name stays whole.
std::string pad16(std::string_view name) {
  // Counts code points by skipping UTF-8 continuation bytes (10xxxxxx). For example, "Größe" is 7
  // bytes but 5 code points, so 11 spaces are appended, not 9.
  size_t chars = 0;
  for (unsigned char c : name)
    if ((c & 0xC0) != 0x80) ++chars;
  std::string out(name);
  // A name of 16 or more code points gets no padding, so its colon sits further right than the
  // others.
  if (chars < 16) out.append(16 - chars, ' ');
  return out;
}

// Appends in place through a back inserter, and the format string is checked against the argument
// types at compile time.
template <class... Args>
void line(std::string& out, fmt::format_string<Args...> f, Args&&... args) {
  fmt::format_to(std::back_inserter(out), f, std::forward<Args>(args)...);
}

// Each optional fact prints its line only when present, while the name and the attachment line
// always appear.
void adapter_block(std::string& out, const NicInfo& nic) {
  out += "\nAdapter\n-------\n";
  line(out, "  {}\n", nic.name);
  if (nic.link_speed) line(out, "  link speed      : {}\n", *nic.link_speed);
  if (nic.driver_version) line(out, "  driver version  : {}\n", *nic.driver_version);
  line(out, "  attached over   : {}\n", nic.is_usb ? "USB" : "internal bus");
  if (nic.parent_name) line(out, "  through         : {}\n", *nic.parent_name);
  for (const auto& sibling : nic.hub_siblings) line(out, "  sharing it      : {}\n", sibling);
  if (nic.received_discarded) line(out, "  receive discards: {}\n", *nic.received_discarded);
  // Setting names go through `pad16` so that the colons of a block of settings line up.
  for (const auto& [name, value] : nic.settings) line(out, "  {}: {}\n", pad16(name), value);
}

void run_block(std::string& out, const Run& run) {
  line(out, "\n  method: {}\n", run.method_label);
  line(out, "  duration: {}s\n", run.seconds);
  if (run.via_local_ip) line(out, "  from local address: {}\n", *run.via_local_ip);
  for (const auto& s : run.streams) {
    // The direction label comes from `desktop_receives`, and the rate goes through `fixed` with 0
    // as its second argument.
    line(out, "  {}: {} Mbit/s",
         s.desktop_receives ? "NAS -> this computer" : "this computer -> NAS", fixed(s.mbits, 0));
    // The retransmit and loss suffixes are each added only when present, and the stream's line is
    // closed by the newline after them.
    if (s.retransmits) line(out, ", {} retransmits", *s.retransmits);
    if (s.lost_percent) line(out, ", {}% datagram loss", fixed(*s.lost_percent, 1));
    out += '\n';
  }
  // Both percentages must be present; a single one prints no CPU line at all.
  if (run.cpu_local_percent && run.cpu_remote_percent)
    line(out, "  CPU: {}% here, {}% on the NAS\n", fixed(*run.cpu_local_percent, 1),
         fixed(*run.cpu_remote_percent, 1));
  if (run.mss) line(out, "  MSS: {}\n", *run.mss);
  // `remote_version` is the version of the iperf3 that ran here: the far end never tells it.
  if (run.remote_version) line(out, "  local iperf3: {}\n", *run.remote_version);
}

// Evidence items are indented one level deeper than the finding, one dash line each.
void finding_block(std::string& out, const Finding& f) {
  line(out, "\n  [{}] {}\n", severity_word(f.severity), f.title);
  line(out, "  side: {}\n", side_words(f.owner));
  line(out, "  {}\n", f.plain);
  for (const auto& e : f.evidence) line(out, "    - {}\n", e);
}

}  // namespace

Tree report_to_tree(const Report& r) {
  Tree target = Tree::object();
  target["ip"] = r.target.ip;
  target["hostname"] = r.target.hostname;
  target["model"] = r.target.model;
  target["instance"] = util::optional<Tree>(r.target.instance);

  Tree runs = Tree::array();
  // Runs and findings keep the order of the `Report`'s vectors.
  for (const auto& run : r.runs) runs.push_back(run_to_tree(run));
  Tree findings = Tree::array();
  for (const auto& f : r.findings) findings.push_back(finding_to_tree(f));

  Tree out = Tree::object();
  out["generated_local"] = r.generated_local;
  out["tool_version"] = r.tool_version;
  out["target"] = std::move(target);
  out["via_alias"] = util::optional<Tree>(r.via_alias);
  out["nic"] = nic_info_to_value(r.nic);
  out["runs"] = std::move(runs);
  out["findings"] = std::move(findings);
  return out;
}

std::string link_report_text(const Report& r) {
  std::string out;
  out += "Kelm Tracewren link report\n==========================\n\n";
  line(out, "Generated : {}\n", r.generated_local);
  line(out, "Tool      : Tracewren {}\n", r.tool_version);
  line(
      out, "Target    : {} ({}{})\n", r.target.ip,
      r.target.hostname.empty() ? std::string_view("unnamed") : std::string_view(r.target.hostname),
      r.target.model.empty() ? std::string() : fmt::format(", {}", r.target.model));
  // An absent instance still gets a line, unlike `via_alias` and `nic`, whose lines are left out
  // entirely.
  if (r.target.instance) line(out, "Instance  : {}\n", *r.target.instance);
  else out += "Instance  : none detected on the web port\n";
  if (r.via_alias) line(out, "Interface : {}\n", *r.via_alias);
  if (r.nic) adapter_block(out, *r.nic);

  out += "\nMeasurements\n------------\n";
  // The heading is written even when there are no runs, leaving the section empty.
  for (const auto& run : r.runs) run_block(out, run);

  out += "\nFindings\n--------\n";
  if (r.findings.empty()) out += "  Nothing stood out in what was measured.\n";
  for (const auto& f : r.findings) finding_block(out, f);
  return out;
}

// Both forms come from the same `Report`, so the tree and the text cannot disagree.
ProbeResult probe_result(const Report& report) {
  return ProbeResult{report_to_tree(report), link_report_text(report)};
}

Tree probe_result_to_tree(const ProbeResult& result) {
  Tree out = Tree::object();
  out["report"] = result.report;
  out["text"] = result.text;
  return out;
}
