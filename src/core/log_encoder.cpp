// JSON and console encoders of log entries.
#include "core/log_encoder.h"

#include <charconv>
#include <cstdint>
#include <ctime>

#include "core/utf8.h"

namespace tw::log {
namespace {

// Turns one EntryView into a finished line of text, as JSON for the file or tab-separated for the
// console. Both encoders append to a growing string and pass the fields to AppendFields, which
// hands nested values to AppendJson; field keys and string values end up in AppendJsonString. A
// JsonStyle travels down with the calls, so one walk serves both separator styles. Time and caller
// arrive as ready text, which FormatTime and CallerText make beforehand. The duration helpers
// instead fill a fixed buffer from its end, and nothing mutable is shared between calls.
constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Writes JSON values with the separators the output wants: "," and ":" in the file, ", " and
// ": " on the console.
struct JsonStyle {
  std::string_view comma;
  std::string_view colon;
};
constexpr JsonStyle kFileStyle{",", ":"};
constexpr JsonStyle kConsoleStyle{", ", ": "};

// Walks arrays and objects itself because a compact dump() has fixed separators and could not give
// the console its spaces. Recursion goes as deep as the value is nested, and object keys come out
// in the library's sorted order, not in insertion order.
void AppendJson(std::string* out, const nlohmann::json& v, const JsonStyle& style) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      AppendJsonString(out, v.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::array: {
      out->push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out->append(style.comma);
        first = false;
        AppendJson(out, item, style);
      }
      out->push_back(']');
      return;
    }
    case nlohmann::json::value_t::object: {
      out->push_back('{');
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out->append(style.comma);
        first = false;
        AppendJsonString(out, key);
        out->append(style.colon);
        AppendJson(out, item, style);
      }
      out->push_back('}');
      return;
    }
    default:  // null, booleans, numbers (non-finite floats print as null), binary
      out->append(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      return;
  }
}

// Puts the separator before every field, the first included. The file line needs that, since its
// fields follow "M"; the console encoder cuts it off again. Repeated keys are written as often as
// they occur.
void AppendFields(std::string* out, const std::vector<Field>& fields, const JsonStyle& style,
                  bool console) {
  for (const Field& f : fields) {
    out->append(style.comma);
    AppendJsonString(out, f.key);
    out->append(style.colon);
    switch (f.kind) {
      case Field::Kind::kString:
      case Field::Kind::kError:
        AppendJsonString(out, f.str);
        break;
      case Field::Kind::kInt:
        out->append(std::to_string(f.num));
        break;
      case Field::Kind::kDuration:
        // 1,500,000 ns becomes the quoted text "1.5ms" on the console but the bare number 0.0015
        // in the file.
        if (console) {
          AppendJsonString(out, FormatDuration(f.dur));
        } else {
          out->append(DurationSeconds(f.dur));
        }
        break;
      case Field::Kind::kJson:
        AppendJson(out, f.json, style);
        break;
    }
  }
}

// Writes the digits of v (< 10^width) zero-padded to width.
void AppendPadded(std::string* out, int64_t v, int width) {
  // Digits are produced lowest first and then pushed in reverse: 7 at width 3 is stored as 7, 0, 0
  // and comes out as 007. v must not be negative, because % would then give negative digits.
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 || n < width);
  while (n > 0) out->push_back(buf[--n]);
}

// Go's fmtFrac: writes the fraction of v / 10^prec into the tail of buf, leaving out trailing
// zeros, and the decimal point too when the fraction is zero. Returns the new start and v /
// 10^prec.
int FmtFrac(char* buf, int w, uint64_t* v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = *v % 10;
    // Once a non-zero digit has been seen, later zeros are kept: 1050 with prec 3 skips the last
    // 0, writes "05" and the point, and leaves 1 in v.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    *v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

int FmtInt(char* buf, int w, uint64_t v) {
  // The loop below writes nothing for zero, yet a zero part must show: 60 s prints as "1m0s".
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

void AppendJsonString(std::string* out, std::string_view s) {
  out->push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Plain char may be signed; without the cast, bytes from 0x80 up would be negative and pass
    // the ASCII test.
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == '"' || b == '\\') {
        out->push_back('\\');
        out->push_back(static_cast<char>(b));
      } else if (b == '\n') {
        out->append("\\n");
      } else if (b == '\r') {
        out->append("\\r");
      } else if (b == '\t') {
        out->append("\\t");
      } else if (b < 0x20) {
        out->append("\\u00");
        out->push_back(kHex[b >> 4]);
        out->push_back(kHex[b & 0xF]);
      } else {
        out->push_back(static_cast<char>(b));
      }
      ++i;
      continue;
    }
    char32_t cp;
    const size_t len = utf8::SequenceAt(s, i, &cp);
    if (len == 0) {
      // One replacement per bad byte, then decoding resumes at the very next byte, so a valid
      // character after it is not lost.
      out->append(kReplacement);
      ++i;
    } else {
      out->append(s.substr(i, len));
      i += len;
    }
  }
  out->push_back('"');
}

std::string FormatTime(std::chrono::system_clock::time_point t, int utc_offset_seconds) {
  using namespace std::chrono;
  // Shifting by the offset first lets the UTC calendar types yield local wall time. floor, unlike
  // a truncating cast, also rounds down before 1970, so the time of day stays non-negative: 1 ms
  // before the epoch at offset 0 gives 23:59:59.999 of the previous day.
  const sys_time<milliseconds> ms = floor<milliseconds>(t) + seconds(utc_offset_seconds);
  const sys_days day = floor<days>(ms);
  const year_month_day ymd(day);
  const hh_mm_ss<milliseconds> tod(ms - day);
  std::string out;
  out.reserve(32);
  AppendPadded(&out, static_cast<int>(ymd.year()), 4);
  out.push_back('-');
  AppendPadded(&out, static_cast<unsigned>(ymd.month()), 2);
  out.push_back('-');
  AppendPadded(&out, static_cast<unsigned>(ymd.day()), 2);
  out.push_back('T');
  AppendPadded(&out, tod.hours().count(), 2);
  out.push_back(':');
  AppendPadded(&out, tod.minutes().count(), 2);
  out.push_back(':');
  AppendPadded(&out, tod.seconds().count(), 2);
  out.push_back('.');
  AppendPadded(&out, tod.subseconds().count(), 3);
  // Offsets print as hours and minutes; a seconds part (old local mean times) is dropped.
  const int minutes = utc_offset_seconds / 60;
  if (minutes == 0) {
    out.push_back('Z');
  } else {
    out.push_back(minutes < 0 ? '-' : '+');
    // The sign is already written, and / and % on a negative value would give negative parts:
    // -12600 s is -210 minutes and prints as -0330.
    const int abs_minutes = minutes < 0 ? -minutes : minutes;
    AppendPadded(&out, abs_minutes / 60, 2);
    AppendPadded(&out, abs_minutes % 60, 2);
  }
  return out;
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm local{};
  long offset = 0;
  // The offset is looked up for t itself, so daylight saving follows the entry's moment. If the
  // lookup fails, the offset stays 0 and the time prints as UTC with "Z".
  if (localtime_r(&secs, &local) != nullptr) offset = local.tm_gmtoff;
  return FormatTime(t, static_cast<int>(offset));
}

std::string CallerText(std::string_view file_name, unsigned line) {
  size_t cut = 0;
  const size_t last = file_name.find_last_of('/');
  // "src/core/log.cpp" has its last slashes at 3 and 8, so the cut is at 4 and "core/log.cpp"
  // remains. With a slash only at index 0, last - 1 would wrap around, hence the test; such a name
  // is kept whole.
  if (last != std::string_view::npos && last > 0) {
    const size_t prev = file_name.find_last_of('/', last - 1);
    cut = prev == std::string_view::npos ? 0 : prev + 1;
  }
  std::string out(file_name.substr(cut));
  out.push_back(':');
  out.append(std::to_string(line));
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  // Go's time.Duration.String, written right to left into a fixed buffer.
  constexpr uint64_t kMicro = 1000, kMilli = 1000 * kMicro, kSecond = 1000 * kMilli;
  // The longest result, for the most negative count, takes 25 bytes: "-2562047h47m16.854775808s".
  char buf[32];
  int w = sizeof buf;
  const int64_t count = d.count();
  uint64_t u = static_cast<uint64_t>(count);
  const bool neg = count < 0;
  // Negating the unsigned value also works for the smallest int64_t, whose magnitude has no signed
  // counterpart.
  if (neg) u = -u;
  if (u < kSecond) {
    // Under one second: the largest unit below a second that fits, e.g. 1.2ms.
    int prec;
    buf[--w] = 's';
    // Reserves the byte before 's' for the unit's prefix; for a zero duration that byte takes the
    // '0' itself.
    --w;
    if (u == 0) {
      buf[w] = '0';
      return std::string(buf + w, sizeof buf - w);
    } else if (u < kMicro) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < kMilli) {
      prec = 3;
      --w;  // "µ" is two bytes in UTF-8
      buf[w] = '\xC2';
      buf[w + 1] = '\xB5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = FmtFrac(buf, w, &u, prec);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // For 3723.5 s this writes ".5" and leaves 3723: 3 seconds, then 62 minutes, of which 2 are
    // printed and 1 hour remains, giving "1h2m3.5s".
    w = FmtFrac(buf, w, &u, 9);
    // u is whole seconds now.
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {  // whole minutes
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {  // whole hours
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

std::string DurationSeconds(std::chrono::nanoseconds d) {
  const double seconds = static_cast<double>(d.count()) / 1e9;
  char buf[64];
  // The fixed format rules out exponents, so 1 ns gives 0.000000001. Beyond 2^53 ns, about 104
  // days, the double can no longer hold every nanosecond.
  const auto res = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

std::string EncodeFileLine(const EntryView& e) {
  std::string out;
  out.reserve(128 + e.message.size());
  out.append("{\"L\":\"");
  out.append(LevelName(e.level));
  out.append("\",\"time\":");
  AppendJsonString(&out, e.time);
  out.append(",\"C\":");
  AppendJsonString(&out, e.caller);
  out.append(",\"M\":");
  AppendJsonString(&out, e.message);
  if (e.fields != nullptr) AppendFields(&out, *e.fields, kFileStyle, false);
  out.append("}\n");
  return out;
}

std::string EncodeConsoleLine(const EntryView& e) {
  std::string out;
  out.reserve(128 + e.message.size());
  out.append(e.time);
  out.push_back('\t');
  out.append(LevelName(e.level));
  out.push_back('\t');
  out.append(e.caller);
  out.push_back('\t');
  out.append(e.message);
  // The emptiness test also protects the substr below, which would throw when no leading separator
  // had been written.
  if (e.fields != nullptr && !e.fields->empty()) {
    out.append("\t{");
    std::string fields;
    AppendFields(&fields, *e.fields, kConsoleStyle, true);
    out.append(fields.substr(kConsoleStyle.comma.size()));  // drop the leading separator
    out.push_back('}');
  }
  out.push_back('\n');
  return out;
}

}  // namespace tw::log
