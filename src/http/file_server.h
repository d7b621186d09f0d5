// An HTTP file server over a read-only view of a FileTree, with the usual rules:
//   - a request path ending in "/index.html" is redirected (301) to "./";
//   - a folder with an index.html requested without a final "/" is redirected (301) to
//     "<name>/"; with it, the index.html is served; a folder without one is 404 either way (the
//     names of its files are never listed);
//   - a file requested with a final "/" is redirected (301) to "../<name>";
//   - a file is served with status 200, Content-Type from its extension or else from its first
//     bytes, Accept-Ranges, byte ranges (206, one range or multipart/byteranges; 416 when none
//     overlaps) for GET and HEAD; no Last-Modified;
//   - redirects are relative and carry the request's query over.
// HEAD answers carry the headers of GET; the transport leaves the body out.
//
// Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "http/context.h"
#include "http/file_tree.h"

namespace tw::http {

// What the file server sees: a name ("/static/js/app.js", cleaned, rooted) to an entry.
class FileView {
 public:
  virtual ~FileView() = default;
  // The entry for a cleaned rooted name, or null.
  virtual const FileTree::Entry* Open(std::string_view name) const = 0;
};

// Serves url_path (starting with "/") from view into c.
void ServeFile(Context& c, const FileView& view, std::string_view url_path);

// 404 with the text "404 page not found".
void NotFound(Context& c);

// The Content-Type for a file name's extension, "" when unknown.
std::string ContentTypeByExtension(std::string_view name);
// The Content-Type guessed from the first bytes (at most 512 are looked at); never empty.
std::string DetectContentType(std::string_view data);

}  // namespace tw::http
