#pragma once
// The form of the process log's lines. Text by default; a log collector reads JSON more
// reliably: one object per line with "time", "level", "logger", "message" and each field as a
// string member of its own (a field named like one of those four is written "field.<key>").

#include <string>

namespace morv_core::event {

// The time now as RFC 3339 in UTC with microseconds ("2026-01-02T03:04:05.678901Z"): the time
// of a log line, and Kubernetes' MicroTime.
std::string utc_micro_now();

// From now on every line is one JSON object, without colour. Process entry calls it once,
// after configure() and before it starts any thread.
void write_json_lines();

}  // namespace morv_core::event
