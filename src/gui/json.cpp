#include "gui/json.h"

#include <nlohmann/json.hpp>
#include <sstream>

namespace morwend::gui {

using nlohmann::json;

RawJSON jsonString(std::string_view s) { return toRaw(json(std::string(s))); }
RawJSON jsonInt(int64_t v) { return RawJSON{std::to_string(v)}; }
RawJSON jsonBool(bool v) { return RawJSON{v ? "true" : "false"}; }

RawJSON jsonObject(const JSONMap& m) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ',';
    first = false;
    out += jsonString(k).text;
    out += ':';
    out += v.text.empty() ? "null" : v.text;
  }
  out += '}';
  return RawJSON{std::move(out)};
}

void appendEscaped(std::string& out, std::string_view encoded) {
  // The three characters only ever occur inside strings of encoded JSON, so escaping
  // them in the text is the same as escaping them in every string.
  for (char c : encoded) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
}

void writeJSON(HttpResponse& w, const RawJSON& v) {
  std::string out;
  out.reserve(v.text.size() + 1);
  appendEscaped(out, v.text);
  out += '\n';
  w.setHeader("Content-Type", "application/json");
  w.body = std::move(out);
}

void writeErr(HttpResponse& w, int status, std::string_view message, std::string_view code) {
  nlohmann::ordered_json j;
  j["error"] = std::string(message);
  if (!code.empty()) j["code"] = std::string(code);
  w.status = status;
  writeJSON(w, toRaw(j));
}

void writeErr(HttpResponse& w, int status, const core::Error& err, std::string_view code) {
  const auto* missing = core::as<core::MissingFileError>(err);
  if (!missing) return writeErr(w, status, err.message(), code);
  // The path of a file that isn't there goes with it, for the page to say so in its
  // own language.
  nlohmann::ordered_json j;
  j["error"] = err.message();
  if (!code.empty()) j["code"] = std::string(code);
  j["missing"] = missing->Path;
  w.status = status;
  writeJSON(w, toRaw(j));
}

core::Result<std::string> readJSONBody(HttpRequest& req, int64_t limit) {
  if (req.method() != "POST") return core::fail(ErrPOSTRequired);
  if (req.isFormData()) return core::fail(ErrFormData);
  std::string body;
  bool tooLarge = false;
  bool whole = req.readBody([&](std::span<const uint8_t> piece) {
    if (static_cast<int64_t>(body.size() + piece.size()) > limit) {
      tooLarge = true;
      return false;
    }
    body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return true;
  });
  if (tooLarge) return core::fail(ErrBodyTooLarge);
  if (!whole) return core::fail(core::newError("unexpected EOF"));
  return body;
}

core::Error decodeJSON(const std::string& text, const std::function<void(std::istream&)>& parse) {
  std::istringstream in(text);
  try {
    parse(in);
  } catch (const std::exception& e) {
    return core::newError(e.what());
  }
  return {};
}

}  // namespace morwend::gui
