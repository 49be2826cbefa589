// The endpoints the page needs to keep the run alive and to end it: the heartbeat and
// quit. They belong with the service endpoints' table once that exists.
#pragma once

#include "gui/server.h"

namespace morwend::gui {

RouteTable spineRoutes(Server& srv);

}  // namespace morwend::gui
