/*
 * Answers a request path with a redirect, a 404 or the bytes of an entry found through a FileView.
 * ServeFile settles the URL first and redirects when its ending does not fit the kind of entry.
 * What remains goes to ServeContent, which picks the Content-Type, by extension and then by
 * content, and turns a Range header into a whole, single-range or multipart answer. Later steps
 * read or replace headers set by earlier ones, so their order matters.
 */
#include "http/file_server.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <random>
#include <vector>

#include "http/net_util.h"

namespace tw::http {
namespace {

constexpr size_t kSniffLen = 512;

// A slice of the content. ParseRange stores only ranges of at least one byte that lie within the
// size; ContentRange and ServeContent rely on that.
struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
  std::string ContentRange(int64_t size) const {
    // The end position is inclusive: start 200 and length 100 of 1000 bytes give "bytes
    // 200-299/1000".
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" + std::to_string(size);
  }
};

// kNoOverlap means well-formed but selecting nothing. kOk can still come with no ranges, as for
// "bytes=,", and the file is then sent whole.
enum class RangeParse { kOk, kInvalid, kNoOverlap };

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool ParseInt(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  // from_chars would accept a leading minus, so "5--3" has to fail here, on its last part "-3".
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
  }
  auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
  // A number too large for int64_t gives an error code and counts as malformed, not as a very
  // large position.
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// A Range header ("bytes=0-99,200-,-50") against a content of size bytes.
RangeParse ParseRange(std::string_view header, int64_t size, std::vector<ByteRange>* out) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return RangeParse::kInvalid;
  header.remove_prefix(kPrefix.size());
  bool no_overlap = false;
  while (true) {
    const size_t comma = header.find(',');
    std::string_view item = Trim(header.substr(0, comma));
    if (!item.empty()) {
      const size_t dash = item.find('-');
      if (dash == std::string_view::npos) return RangeParse::kInvalid;
      const std::string_view first = Trim(item.substr(0, dash));
      const std::string_view last = Trim(item.substr(dash + 1));
      ByteRange r;
      if (first.empty()) {
        int64_t n = 0;
        if (!ParseInt(last, &n)) return RangeParse::kInvalid;
        if (n == 0) {
          no_overlap = true;  // a suffix of zero bytes selects nothing
        } else {
          // With size 1000, "-50" gives start 950 and length 50, and "-5000" gives the whole
          // content. With size 0 the length becomes 0 and nothing is stored.
          n = std::min(n, size);
          r.start = size - n;
          r.length = n;
          if (r.length > 0) out->push_back(r);
          else no_overlap = true;
        }
      } else {
        int64_t a = 0;
        if (!ParseInt(first, &a)) return RangeParse::kInvalid;
        // A start at or past the end drops this item without failing the others.
        if (a >= size) {
          no_overlap = true;
        } else {
          r.start = a;
          if (last.empty()) {
            r.length = size - a;
          } else {
            int64_t b = 0;
            if (!ParseInt(last, &b) || a > b) return RangeParse::kInvalid;
            // An end beyond the content is allowed: "900-2000" of 1000 bytes becomes 900 to 999,
            // length 100. As a is below size, the length stays at least 1.
            b = std::min(b, size - 1);
            r.length = b - a + 1;
          }
          out->push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  // One usable range is enough: "0-0,5000-" of 1000 bytes returns kOk with just the first byte.
  if (no_overlap && out->empty()) return RangeParse::kNoOverlap;
  return RangeParse::kOk;
}

// A plain-text error answer.
void Error(Context& c, int code, std::string_view text) {
  c.SetHeader("Content-Type", "text/plain; charset=utf-8");
  c.SetHeader("X-Content-Type-Options", "nosniff");
  c.Data(code, "", std::string(text) + "\n");
}

void LocalRedirect(Context& c, std::string target) {
  if (!c.raw_query().empty()) target += "?" + c.raw_query();
  c.SetHeader("Location", target);
  c.SetStatus(301);
  // SetStatus writes nothing, so this call is what marks the answer as written although it has no
  // body.
  c.WriteHeaderNow();
}

std::string Boundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string out;
  for (int i = 0; i < 30; ++i) out.push_back(kHex[rng() & 0xF]);
  return out;
}

void ServeContent(Context& c, std::string_view name, std::string_view data) {
  std::string ctype = c.ResponseHeader("Content-Type");
  // A Content-Type set by an earlier handler wins over both guesses.
  if (ctype.empty()) {
    ctype = ContentTypeByExtension(name);
    if (ctype.empty()) ctype = DetectContentType(data);
    c.SetHeader("Content-Type", ctype);
  }
  const auto size = static_cast<int64_t>(data.size());
  std::vector<ByteRange> ranges;
  const std::string range_header = c.Header("Range");
  const bool can_range = (c.method() == "GET" || c.method() == "HEAD") && !range_header.empty() &&
                         // No validators are kept, so any If-Range condition is false.
                         !c.HasHeader("If-Range");
  if (can_range) {
    switch (ParseRange(range_header, size, &ranges)) {
      case RangeParse::kOk:
        break;
      case RangeParse::kNoOverlap:
        if (size == 0) {
          ranges.clear();  // an empty file is sent whole rather than refused
          break;
        }
        // The "*" form tells the client the real size. Error then replaces the file's Content-Type
        // with plain text.
        c.SetHeader("Content-Range", "bytes */" + std::to_string(size));
        Error(c, 416, "invalid range: failed to overlap");
        return;
      case RangeParse::kInvalid:
        Error(c, 416, "invalid range");
        return;
    }
    int64_t sum = 0;
    // Overlapping ranges count twice: "0-99,0-0" of 100 bytes sums to 101 and is answered with the
    // whole file.
    for (const ByteRange& r : ranges) sum += r.length;
    if (sum > size) ranges.clear();  // more than the whole file: send it whole
  }
  c.SetHeader("Accept-Ranges", "bytes");
  if (ranges.size() == 1) {
    const ByteRange& r = ranges.front();
    c.SetHeader("Content-Range", r.ContentRange(size));
    c.Data(206, "", data.substr(static_cast<size_t>(r.start), static_cast<size_t>(r.length)));
    return;
  }
  if (ranges.size() > 1) {
    const std::string boundary = Boundary();
    std::string body;
    for (size_t i = 0; i < ranges.size(); ++i) {
      const ByteRange& r = ranges[i];
      // The line break before a delimiter belongs to the delimiter, not to the part before it, so
      // the first part needs none.
      if (i > 0) body += "\r\n";
      body += "--" + boundary + "\r\n";
      body += "Content-Range: " + r.ContentRange(size) + "\r\n";
      // Each part carries the file's own type, kept in ctype, because the answer's Content-Type
      // header becomes multipart/byteranges below.
      if (!ctype.empty()) body += "Content-Type: " + ctype + "\r\n";
      body += "\r\n";
      body.append(data.substr(static_cast<size_t>(r.start), static_cast<size_t>(r.length)));
    }
    body += "\r\n--" + boundary + "--\r\n";
    c.SetHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
    c.Data(206, "", body);
    return;
  }
  c.Data(200, "", data);
}

bool StartsWithFold(std::string_view data, std::string_view sig) {
  // The size test comes first because a string_view need not end in a null, and strncasecmp could
  // otherwise read past data.
  return data.size() >= sig.size() && strncasecmp(data.data(), sig.data(), sig.size()) == 0;
}

}  // namespace

void NotFound(Context& c) { Error(c, 404, "404 page not found"); }

void ServeFile(Context& c, const FileView& view, std::string_view url_path) {
  const std::string upath(url_path);
  // Tested on the path as requested, before cleaning. From "/docs/index.html" the target "./"
  // resolves to "/docs/".
  if (upath.ends_with("/index.html")) {
    LocalRedirect(c, "./");
    return;
  }
  const std::string name = CleanPath(upath);
  const FileTree::Entry* entry = view.Open(name);
  if (entry == nullptr) {
    Error(c, 404, "404 page not found");
    return;
  }
  if (entry->dir) {
    // A folder is a page only through its index.html; its list of files is nobody's business.
    const FileTree::Entry* idx = view.Open((name == "/" ? "" : name) + "/index.html");
    if (idx == nullptr || idx->dir) {
      NotFound(c);
      return;
    }
    // Checked after the index.html lookup, so a folder without a page is 404 at once and not after
    // a redirect. With the final slash, relative links in the page resolve inside the folder.
    if (upath.back() != '/') {
      LocalRedirect(c, BasePath(upath) + "/");
      return;
    }
    ServeContent(c, "index.html", idx->data);
    return;
  }
  if (upath.back() == '/') {
    LocalRedirect(c, "../" + BasePath(upath));
    return;
  }
  ServeContent(c, entry->name, entry->data);
}

std::string ContentTypeByExtension(std::string_view name) {
  struct Row {
    std::string_view ext, type;
  };
  static constexpr std::array kTypes = {
      Row{".avif", "image/avif"},
      Row{".css", "text/css; charset=utf-8"},
      Row{".gif", "image/gif"},
      Row{".htm", "text/html; charset=utf-8"},
      Row{".html", "text/html; charset=utf-8"},
      Row{".ico", "image/x-icon"},
      Row{".jpeg", "image/jpeg"},
      Row{".jpg", "image/jpeg"},
      Row{".js", "text/javascript; charset=utf-8"},
      Row{".json", "application/json"},
      Row{".map", "application/json"},
      Row{".mjs", "text/javascript; charset=utf-8"},
      Row{".pdf", "application/pdf"},
      Row{".png", "image/png"},
      Row{".svg", "image/svg+xml"},
      Row{".ttf", "font/ttf"},
      Row{".txt", "text/plain; charset=utf-8"},
      Row{".wasm", "application/wasm"},
      Row{".webmanifest", "application/manifest+json"},
      Row{".webp", "image/webp"},
      Row{".woff", "font/woff"},
      Row{".woff2", "font/woff2"},
      Row{".xml", "text/xml; charset=utf-8"},
  };
  const size_t slash = name.rfind('/');
  const size_t dot = name.rfind('.');
  // A dot before the last slash belongs to a folder name: "/v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  // The table is in lower case and compared exactly, so ".PNG" is folded to ".png" first. Of
  // "app.js.map" only ".map" counts.
  std::string ext(name.substr(dot));
  for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (const Row& r : kTypes) {
    if (r.ext == ext) return std::string(r.type);
  }
  return "";
}

std::string DetectContentType(std::string_view data) {
  data = data.substr(0, std::min(data.size(), kSniffLen));
  // Markup, after leading white space.
  std::string_view text = data;
  while (!text.empty() && (text.front() == '\t' || text.front() == '\n' || text.front() == '\x0c' ||
                           text.front() == '\r' || text.front() == ' ')) {
    text.remove_prefix(1);
  }
  static constexpr std::array<std::string_view, 17> kHtml = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (std::string_view sig : kHtml) {
    // The byte after the signature must end the tag name: "<b>" matches "<B", while "<base>" does
    // not. Text that stops right after the signature does not match either.
    if (StartsWithFold(text, sig) && text.size() > sig.size() &&
        (text[sig.size()] == ' ' || text[sig.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";
  struct Sig {
    std::string_view magic, type;
  };
  // Magics with a null byte state their length, since a string_view made from a plain literal
  // stops at the first null, and an empty magic would match all data. "\x00" stands apart from
  // "asm" because "a" would be read as a hex digit.
  static constexpr std::array kSigs = {
      Sig{"%PDF-", "application/pdf"},
      Sig{"%!PS-Adobe-", "application/postscript"},
      Sig{"\xFE\xFF", "text/plain; charset=utf-16be"},
      Sig{"\xFF\xFE", "text/plain; charset=utf-16le"},
      Sig{"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
      Sig{std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      Sig{std::string_view("\x00\x00\x02\x00", 4), "image/x-icon"},
      Sig{"BM", "image/bmp"},
      Sig{"GIF87a", "image/gif"},
      Sig{"GIF89a", "image/gif"},
      Sig{"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
      Sig{"\xFF\xD8\xFF", "image/jpeg"},
      Sig{"wOFF", "font/woff"},
      Sig{"wOF2", "font/woff2"},
      Sig{"OTTO", "font/otf"},
      Sig{"\x1F\x8B\x08", "application/x-gzip"},
      Sig{"PK\x03\x04", "application/zip"},
      Sig{std::string_view("\x00" "asm", 4), "application/wasm"},
      Sig{std::string_view("OggS\x00", 5), "application/ogg"},
  };
  for (const Sig& s : kSigs) {
    if (data.starts_with(s.magic)) return std::string(s.type);
  }
  if (data.size() >= 14 && data.starts_with("RIFF") && data.substr(8, 6) == "WEBPVP") return "image/webp";
  if (data.size() >= 12 && data.starts_with("RIFF") && data.substr(8, 4) == "WAVE") return "audio/wave";
  for (unsigned char ch : data) {
    // Tab, line feed, form feed, carriage return and escape (0x1B) pass as text, as do bytes from
    // 0x80 up, which UTF-8 uses. Empty data also ends up as text.
    if (ch <= 0x08 || ch == 0x0B || (ch >= 0x0E && ch <= 0x1A) || (ch >= 0x1C && ch <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace tw::http
