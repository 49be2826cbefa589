/*
 * Open parses an address, lowercases its scheme and hands the URL to the S3, HTTP or SFTP opener;
 * dav, webdav, davs and webdavs become http or https opened in "webdav" mode. It warns through the
 * options when a non-empty object comes with no validator, then wraps the fetcher, size, display
 * name and spill entry in a remote file. registerAll readies the HTTP and SFTP clients before
 * installing Open as the core's remote-open hook.
 */
#include <fmt/format.h>

#include <atomic>

#include "core/errors.h"
#include "core/text.h"
#include "remote/file.h"
#include "remote/http.h"
#include "remote/s3.h"
#include "remote/sftp.h"
#include "remote/url.h"

namespace morwend::remote {

void initClient();

std::string displayName(const std::string& path) {
  std::string name;
  if (path.empty()) {
    name = ".";
  } else {
    // Trailing slashes are dropped first, so "/dir/" names "dir"; a path of only slashes finds no
    // such character and becomes "/".
    size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) {
      name = "/";
    } else {
      std::string trimmed = path.substr(0, end + 1);
      // With no slash left, rfind gives npos and npos + 1 wraps to 0, so the whole trimmed string
      // is the name.
      name = trimmed.substr(trimmed.rfind('/') + 1);
    }
  }
  // "/x/./" trims to "/x/.", whose last segment "." also falls back to "download".
  if (name == "." || name == "/") name = "download";
  // A bad escape, as in "50%off.zip", fails to decode, so the raw name is kept.
  if (auto again = percentDecode(name)) return *again;
  return name;
}

core::Result<std::unique_ptr<core::RemoteFile>> Open(const std::string& address, const core::Options& opts) {
  auto u = parseURL(address);
  if (!u) return core::fail(core::wrapMsg(u.error(), "bad address: " + u.error().message()));
  std::string scheme = core::lowerAscii(u->Scheme);
  // A placeholder failure; every branch that reaches the check below overwrites it.
  core::Result<Opening> o = core::fail(core::Error());
  if (scheme == "s3") {
    o = openS3(*u, opts.Cancel);
  } else if (scheme == "http" || scheme == "https") {
    o = openHTTP(*u, "", opts.Cancel);
  } else if (scheme == "dav" || scheme == "webdav" || scheme == "davs" || scheme == "webdavs") {
    URL plain = *u;
    plain.Scheme = scheme == "dav" || scheme == "webdav" ? "http" : "https";
    o = openHTTP(plain, "webdav", opts.Cancel);
  } else if (scheme == "sftp") {
    o = openSFTP(*u, opts.Cancel);
  } else {
    return core::fail(core::newError(fmt::format("unsupported address type {}", core::quote(u->Scheme))));
  }
  if (!o) return core::fail(o.error());
  if (o->validator.empty() && o->size > 0 && opts.Warn) {
    // Over HTTP each range is still held to the size the open saw; nothing else tells a
    // rewrite.
    opts.Warn(core::wrapMsg(
        ErrNoValidator,
        scheme == "sftp"
            ? "the server gives no modification time for this file, so a change to it on the server during the job "
              "can't be detected"
            : "the server gives no ETag or Last-Modified for this file, so a change to it on the server during the job "
              "can't be detected unless its size changes"));
  }
  // Nothing tells this object's bytes from those of a later one at the same address and
  // of the same size: what this open spills serves this open only.
  static std::atomic<uint64_t> opens{0};
  // With no validator, a counter gives each open its own key, so the spill never hands this open's
  // blocks to another.
  std::string validator = o->validator.empty() ? fmt::format("open {}", ++opens) : o->validator;
  return std::make_unique<file>(std::move(o->f), o->size, displayName(u->Path),
                                spillFor({address, o->size, std::move(validator)}));
}

void registerAll() {
  initClient();
  initSFTP();
  core::OpenRemote = &Open;
}

}  // namespace morwend::remote
