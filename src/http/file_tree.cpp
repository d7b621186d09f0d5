/*
 * Builds a folder tree from a flat list of file paths and looks entries up in it. The constructor
 * first adds files and their implied folders to entries_, then fills in names and child lists,
 * then sorts those lists; Find only reads the map. The root has the key "", and the other keys
 * have no leading slash.
 */
#include "http/file_tree.h"

#include <algorithm>

namespace tw::http {

bool ValidPath(std::string_view name) {
  if (name == ".") return true;
  if (name.empty()) return false;
  size_t start = 0;
  while (true) {
    const size_t slash = name.find('/', start);
    const std::string_view seg = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

FileTree::FileTree(std::span<const EmbeddedFile> files) {
  entries_[""].dir = true;
  for (const EmbeddedFile& f : files) {
    if (!ValidPath(f.path) || f.path == ".") continue;
    const std::string path(f.path);
    // Every prefix is a folder; a file whose prefix is already a file is left out.
    bool clash = entries_.contains(path);
    // The prefixes are checked before a folder is made, so a rejected file leaves no folders
    // behind. With "a" already a file, "a/b" is dropped; of two equal paths the first wins.
    for (size_t slash = path.find('/'); !clash && slash != std::string::npos; slash = path.find('/', slash + 1)) {
      auto it = entries_.find(std::string_view(path).substr(0, slash));
      clash = it != entries_.end() && !it->second.dir;
    }
    if (clash) continue;
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      entries_[path.substr(0, slash)].dir = true;
    }
    Entry& file = entries_[path];
    file.data = f.data;
    ++file_count_;
  }
  // Names and children lists.
  for (auto& [name, entry] : entries_) {
    if (name.empty()) continue;
    const size_t slash = name.rfind('/');
    entry.name = slash == std::string::npos ? name : name.substr(slash + 1);
    const std::string parent = slash == std::string::npos ? "" : name.substr(0, slash);
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    // The parent is present: the loop above made each prefix a folder, and the root was added
    // first.
    entries_.find(parent)->second.children.push_back(entry.dir ? base + "/" : base);
  }
  // Sorted by name, the "/" of folder names not taken into account.
  auto bare = [](const std::string& n) {
    // With the slash counted, "a-b" would sort before "a/", because "-" is below "/".
    return std::string_view(n).substr(0, n.size() - (n.ends_with('/') ? 1 : 0));
  };
  for (auto& [name, entry] : entries_) {
    std::sort(entry.children.begin(), entry.children.end(),
              [&](const std::string& a, const std::string& b) { return bare(a) < bare(b); });
  }
}

const FileTree::Entry* FileTree::Find(std::string_view name) const {
  // ValidPath refuses the empty name, so the root is handled before it.
  if (name == "." || name.empty()) name = "";
  else if (!ValidPath(name)) return nullptr;
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace tw::http
