// The embedded browser window runtime. This platform has none, so the query reports it
// missing and callers fall back to an app-window browser.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/error.h"

namespace morwend::platform {

inline const core::Error ErrNoWebView = core::sentinel("WebView2 runtime: not installed");

// What the program needs of a native web-view window.
class WebViewWindow {
 public:
  virtual ~WebViewWindow() = default;
  virtual uintptr_t handle() const = 0;
  virtual void setSize(int width, int height) = 0;
  virtual void navigate(const std::string& url) = 0;
  // Runs f on the window's own thread.
  virtual void dispatch(std::function<void()> f) = 0;
  // Runs the message loop until the window closes or terminate() is dispatched.
  virtual void run() = 0;
  virtual void terminate() = 0;
};

struct WebViewOptions {
  std::string ProfileDir;
  std::string Title;
  int Width = 0;
  int Height = 0;
  int IconResource = 0;
  bool Center = true;
};

// The installed runtime's version; ErrNoWebView where there is none.
core::Result<std::string> webViewVersion();
// A new window, or null when none can be made.
std::unique_ptr<WebViewWindow> createWebView(const WebViewOptions& opts);

}  // namespace morwend::platform
