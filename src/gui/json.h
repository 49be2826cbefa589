// The JSON answers and the JSON request reader shared by every endpoint. The JSON
// library itself stays in .cpp files: values cross headers as encoded text.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <string>
#include <string_view>

#include "core/error.h"
#include "gui/http.h"

namespace morwend::gui {

// One encoded JSON value.
struct RawJSON {
  std::string text;
};
// A JSON object whose keys come out sorted.
using JSONMap = std::map<std::string, RawJSON>;

RawJSON jsonString(std::string_view s);
RawJSON jsonInt(int64_t v);
RawJSON jsonBool(bool v);
// Encodes a map as one object.
RawJSON jsonObject(const JSONMap& m);

// Encodes a value of the JSON library (in the .cpp that uses it); invalid UTF-8 in
// strings is replaced rather than thrown on.
template <class Json>
RawJSON toRaw(const Json& j) {
  return RawJSON{j.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

inline constexpr int64_t kMaxJSONBody = int64_t{64} << 20;
inline const core::Error ErrPOSTRequired = core::sentinel("POST required");
inline const core::Error ErrBodyTooLarge = core::sentinel("http: request body too large");
// A body the server can't take as it came (HttpRequest::isFormData); answered 400.
inline const core::Error ErrFormData = core::sentinel("multipart/form-data bodies are not accepted");

// Appends encoded JSON with "<", ">" and "&" written as \u003c, \u003e and \u0026, as
// every answer carries them (for answers written piece by piece).
void appendEscaped(std::string& out, std::string_view encoded);

// Content-Type "application/json", the status left as it is, the value and a line
// feed; "<", ">" and "&" are written as \u003c, \u003e and \u0026.
void writeJSON(HttpResponse& w, const RawJSON& v);
// The error answer {"error", "code"} with the given status; an empty code is left out.
void writeErr(HttpResponse& w, int status, const core::Error& err, std::string_view code = {});
void writeErr(HttpResponse& w, int status, std::string_view message, std::string_view code = {});

// The body of a JSON request: only POST (else ErrPOSTRequired, the body unread), not
// form data (else ErrFormData, unread), and at most limit bytes (else ErrBodyTooLarge,
// reading stops there).
core::Result<std::string> readJSONBody(HttpRequest& req, int64_t limit = kMaxJSONBody);
// Runs parse on the text, turning a decoder exception into its message.
core::Error decodeJSON(const std::string& text, const std::function<void(std::istream&)>& parse);

// Decodes one JSON value of a request body into target (a value of the JSON library):
// the one rule for every body, whoever reads it. Text after the first value is not
// looked at; malformed JSON fails with the decoder's message.
template <class Json>
core::Error decodeBody(const std::string& text, Json& target) {
  return decodeJSON(text, [&](std::istream& in) { in >> target; });
}

// Reads one JSON value into target, as decodeBody does.
template <class Json>
core::Error readJSON(HttpRequest& req, Json& target) {
  auto body = readJSONBody(req);
  if (!body) return body.error();
  return decodeBody(*body, target);
}

}  // namespace morwend::gui
