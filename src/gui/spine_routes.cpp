#include "gui/spine_routes.h"

#include <thread>

#include "core/time.h"

namespace morwend::gui {

RouteTable spineRoutes(Server& srv) {
  RouteTable t;
  t["/api/heartbeat"] = [&srv](HttpRequest&, HttpResponse& w) {
    srv.beat(core::Time::now().unixNano());
    writeJSON(w, RawJSON{R"({"ok":true})"});
  };
  t["/api/quit"] = [&srv](HttpRequest&, HttpResponse& w) {
    writeJSON(w, RawJSON{R"({"ok":true})"});
    // On a task of its own: shutdown gives this running request its grace, so the
    // answer still reaches the client.
    std::thread([&srv] { srv.requestQuit(); }).detach();
  };
  return t;
}

}  // namespace morwend::gui
