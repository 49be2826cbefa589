// Dragging archive members out of the window onto another program: the members are
// extracted into a folder of the run and the extracted files handed to the window's
// native drag.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "gui/http.h"

namespace morwend::gui {

class Server;
struct Api;

// The drag itself, run on the window's thread: the files (all in folder) are offered to
// whatever the user drops them on. Its result is its start, not the drop.
using NativeDrag = std::function<core::Error(const std::string& folder, const std::vector<std::string>& paths)>;
// This platform's: it has no system drag.
NativeDrag systemDrag();

// Gathers the paths into one folder when they lie in several and runs the drag through
// the server's window dispatch; returns once the drag has started or failed.
core::Error startNativeDrag(Server& srv, std::vector<std::string> paths, const NativeDrag& drag);

void handleDragOut(Api& api, HttpRequest& req, HttpResponse& w, const NativeDrag& drag);

}  // namespace morwend::gui
