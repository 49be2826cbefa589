#include "platform/webview.h"

namespace morwend::platform {

core::Result<std::string> webViewVersion() { return core::fail(ErrNoWebView); }

std::unique_ptr<WebViewWindow> createWebView(const WebViewOptions&) { return nullptr; }

}  // namespace morwend::platform
