// Encoding of log entries: the JSON file line and the tab-separated console line.
//
// Pure functions over their arguments; safe to call from any thread.
//
// File line: {"L":"INFO","time":"2024-05-01T10:20:30.123+0800","C":"core/x.cpp:12","M":"msg",...}\n
// Console line: <time>\t<LEVEL>\t<caller>\t<message>[\t{"k": "v", "n": 1}]\n
// Texts carry only the JSON escapes that are needed (quote, backslash, control characters);
// characters beyond ASCII are written as they are, invalid UTF-8 bytes become U+FFFD.
#pragma once

#include <chrono>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace tw::log {

// Time text of an entry: local time "2024-05-01T10:20:30.123+0800"; "Z" when the offset is zero.
std::string FormatTime(std::chrono::system_clock::time_point t);
// The same with an explicit offset from UTC in seconds (the local zone plays no part).
std::string FormatTime(std::chrono::system_clock::time_point t, int utc_offset_seconds);

// "folder/file.cpp:42": the last folder of the source path, the file name and the line.
std::string CallerText(std::string_view file_name, unsigned line);
inline std::string CallerText(const std::source_location& where) {
  return CallerText(where.file_name(), where.line());
}

// A duration as Go's time.Duration prints it: "0s", "500ns", "1.234µs", "1.5ms", "2.3s",
// "1m30s", "1h2m3.5s".
std::string FormatDuration(std::chrono::nanoseconds d);
// A duration as seconds in the shortest decimal form that reads back exactly: "0.0015", "2".
std::string DurationSeconds(std::chrono::nanoseconds d);

// Appends s as a JSON string literal (with quotes).
void AppendJsonString(std::string* out, std::string_view s);

// One entry to encode; everything is borrowed from the caller.
struct EntryView {
  Level level = Level::kInfo;
  std::string_view time;    // FormatTime text
  std::string_view caller;  // CallerText text
  std::string_view message;
  const std::vector<Field>* fields = nullptr;  // may be null: no fields
};

std::string EncodeFileLine(const EntryView& e);
std::string EncodeConsoleLine(const EntryView& e);

}  // namespace tw::log
