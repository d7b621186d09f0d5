#include "http/frontend.h"

#include <string>

#include "http/file_server.h"

namespace tw::http {
namespace {

// The tree as it is.
class StaticView : public FileView {
 public:
  explicit StaticView(const FileTree& tree) : tree_(tree) {}
  const FileTree::Entry* Open(std::string_view name) const override {
    if (name.starts_with('/')) name.remove_prefix(1);
    return tree_.Find(name);
  }

 private:
  const FileTree& tree_;
};

// Every name opens index.html.
class FallbackView : public FileView {
 public:
  explicit FallbackView(const FileTree& tree) : tree_(tree) {}
  const FileTree::Entry* Open(std::string_view /*name*/) const override { return tree_.Find("index.html"); }

 private:
  const FileTree& tree_;
};

void Serve(Context& c, const FileView& view) {
  const std::string& path = c.path();
  if (!path.starts_with('/')) {
    NotFound(c);
  } else {
    ServeFile(c, view, path);
  }
  c.Abort();
}

}  // namespace

bool FrontendPathExists(const FileTree& tree, std::string_view url_path) {
  // The path is read as a name below the tree's root folder "r": "r" + path, one final "/"
  // removed, must be a valid name.
  std::string full;
  full.reserve(url_path.size() + 1);
  full.push_back('r');
  full.append(url_path);
  const bool want_dir = full.ends_with('/');
  if (want_dir) full.pop_back();
  if (!ValidPath(full)) return false;
  const std::string_view name = full.size() == 1 ? std::string_view() : std::string_view(full).substr(2);
  if (full.size() > 1 && full[1] != '/') return false;  // "rfoo": the path did not start with "/"
  const FileTree::Entry* e = tree.Find(name);
  return e != nullptr && (!want_dir || e->dir);
}

void AddFrontend(Router& router, const FileTree& tree) {
  router.Use([&tree, view = StaticView(tree)](Context& c) {
    if (FrontendPathExists(tree, c.path())) Serve(c, view);
  });
  router.Use([view = FallbackView(tree)](Context& c) { Serve(c, view); });
  router.Freeze();
}

void AddFrontend(Router& router) { AddFrontend(router, FrontendTree()); }

}  // namespace tw::http
