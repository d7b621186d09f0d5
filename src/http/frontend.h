// Serving of the browser front end from a FileTree, for requests that match no route.
//
// Two handlers are added as process-wide middleware, after every route: the first serves a
// path that names an entry of the tree (a path ending in "/" must name a folder); the second
// answers every other request, whatever its method, with the tree's index.html (status 200,
// "text/html; charset=utf-8"), so that the front end's own routes survive a reload. Both
// follow the file-server rules of file_server.h and then abort the chain: a folder of the tree
// without an index.html (static/js, ...) is answered 404, never with a list of its files.
//
// Read-only after set-up; safe from any number of request threads.
#pragma once

#include <string_view>

#include "http/file_tree.h"
#include "http/router.h"

namespace tw::http {

// Adds the two front-end handlers over the front end compiled into the executable, and freezes
// the router (later registrations throw std::logic_error).
// REQUIRES: every route is registered already.
void AddFrontend(Router& router);
// The same over another tree. REQUIRES: tree outlives router.
void AddFrontend(Router& router, const FileTree& tree);

// True when url_path names an entry of tree: with a final "/" a folder, else a file or folder.
// Empty, "." and ".." segments name nothing.
bool FrontendPathExists(const FileTree& tree, std::string_view url_path);

}  // namespace tw::http
