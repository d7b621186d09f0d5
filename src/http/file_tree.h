// A read-only folder tree held in memory: the front end compiled into the executable, or a
// tree a test builds. Folders are implied by the files' paths (no empty folders); entries carry
// no modification time.
//
// Immutable after construction; safe to share between threads without locks.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tw::http {

// One file: a path relative to the tree's root with "/" separators ("static/js/app.js") and
// its bytes. Both are borrowed and must outlive the tree.
struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
};

class FileTree {
 public:
  struct Entry {
    bool dir = false;
    std::string name;       // the last element of the entry's path ("" for the root)
    std::string_view data;  // files only
    // Folders only: the names of the direct children, sorted, with "/" after folder names.
    std::vector<std::string> children;
  };

  // Files with an invalid path (see ValidPath) are left out.
  explicit FileTree(std::span<const EmbeddedFile> files);

  // The entry named name ("" or "." for the root, "static/js", no leading or trailing "/");
  // null when there is none or the name is not valid.
  const Entry* Find(std::string_view name) const;
  size_t file_count() const { return file_count_; }

 private:
  std::map<std::string, Entry, std::less<>> entries_;
  size_t file_count_ = 0;
};

// A name that may stand for an entry: "." or segments separated by single "/", none of them
// empty, "." or "..", no leading or trailing "/".
bool ValidPath(std::string_view name);

// The front end compiled into the executable (web/dist when it existed at configure time,
// else the placeholder page).
const FileTree& FrontendTree();

}  // namespace tw::http
