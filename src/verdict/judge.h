#pragma once
// Judging runs and adapter facts that a caller supplies as JSON: the decoding of runs,
// streams and adapter facts, and the compact answer of findings.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "measure/run.h"
#include "verdict/findings.h"
#include "winnet/nic_info.h"

// Each decoder answers nothing when the value does not have the record's form; keys the
// record does not know are ignored.
// A run only from an object, with `method` one of the four method texts.
std::optional<Run> decode_run(const nlohmann::json& value);
// From an object, or from an array of exactly four elements in declared order.
std::optional<Stream> decode_stream(const nlohmann::json& value);
// From an object, or from an array of exactly eleven elements in declared order.
std::optional<NicInfo> decode_nic_info(const nlohmann::json& value);

// The slots that `runs` (the elements of a JSON array) and `nic` (null for none) fill.
// An element that cannot be used is skipped without a word and never displaces an earlier
// run of its method; the last usable run of each method wins. A `nic` that does not
// decode leaves its slot empty.
MethodSlots judge_slots(const nlohmann::json& runs, const nlohmann::json& nic);

// The findings as compact JSON text, each finding's keys in declared order; "[]" for none.
std::string findings_json(const std::vector<Finding>& findings);
