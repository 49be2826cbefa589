#include "recovery/check.h"

#include <isa-l/erasure_code.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "core/file.h"
#include "core/tempname.h"
#include "core/scope.h"
#include "recovery/crc32c.h"
#include "recovery/gf.h"

namespace morwend::recovery {

using core::Error;
using core::fail;
using core::Result;

std::string Report::String() const {
  if (!Found) return "no recovery record";
  std::string prefix = fmt::format("recovery record {:.1f}%", Fraction * 100);
  if (BadData == 0) {
    if (BadParity == 0) return prefix + ", data intact";
    return fmt::format("{}, data intact ({} recovery slices damaged)", prefix, BadParity);
  }
  return fmt::format("{}, {} of {} slices damaged, {}", prefix, BadData, Slices,
                     Repairable ? "repairable" : "too many to repair");
}

namespace {

// Damaged data slices per group, each as member positions in member order.
std::map<int64_t, std::vector<int>> damagedByGroup(const state& st) {
  std::map<int64_t, std::vector<int>> out;
  const int64_t groups = st.h.l.groups;
  for (int64_t i : st.badData) out[i % groups].push_back(static_cast<int>(i / groups));
  return out;
}

// The parity slices of group g that are intact, as numbers within the group.
std::vector<int> intactParity(const state& st, int64_t g) {
  const int64_t first = st.h.l.parityStart(g);
  const int p = st.h.l.parity(g);
  std::vector<int> out;
  auto it = std::lower_bound(st.badParity.begin(), st.badParity.end(), first);
  for (int j = 0; j < p; j++) {
    if (it != st.badParity.end() && *it == first + j) {
      ++it;
      continue;
    }
    out.push_back(j);
  }
  return out;
}

}  // namespace

Report state::report() const {
  Report r;
  r.Found = true;
  r.Fraction = h.l.percent;
  r.Slices = h.l.slices;
  r.SliceSize = h.l.slice;
  r.DataSize = h.l.n;
  r.BadData = static_cast<int64_t>(badData.size());
  r.BadParity = static_cast<int64_t>(badParity.size());
  r.Repairable = true;
  for (const auto& [g, positions] : damagedByGroup(*this))
    if (intactParity(*this, g).size() < positions.size()) r.Repairable = false;
  return r;
}

Result<state> scan(core::ReaderAt& r, int64_t size, std::stop_token cancel) {
  auto found = findHeader(r, size);
  if (!found) return fail(found.error());
  state st;
  st.h = std::move(found->h);
  const layout& l = st.h.l;
  std::vector<uint8_t> buf(static_cast<size_t>(l.slice));
  for (int64_t i = 0; i < l.slices; i++) {
    if (cancel.stop_requested()) return fail(errCancelled);
    if (l.readSlice(r, i, buf) || crc32c(buf) != st.h.dataCRC[static_cast<size_t>(i)]) st.badData.push_back(i);
  }
  const int64_t base = l.n + l.headerLen();
  for (int64_t j = 0; j < l.paritySlices(); j++) {
    core::IoResult got = core::readFullAt(r, buf, base + j * l.slice);
    if (got.n != l.slice || crc32c(buf) != st.h.parityCRC[static_cast<size_t>(j)]) st.badParity.push_back(j);
  }
  return st;
}

Checked CheckReader(core::ReaderAt& r, int64_t size, std::stop_token cancel) {
  auto st = scan(r, size, cancel);
  if (!st) {
    if (core::same(st.error(), errCancelled)) return {{}, errCancelled};
    return {};
  }
  return {st->report(), {}};
}

// GroupSolver

GroupSolver::GroupSolver(int k, std::vector<int> rows, std::vector<int> damaged, bool scalar)
    : k_(k), rows_(std::move(rows)), damaged_(std::move(damaged)), scalar_(scalar) {
  if (scalar_) return;
  const int d = static_cast<int>(rows_.size());
  std::vector<uint8_t> a(static_cast<size_t>(d) * k_);
  for (int r = 0; r < d; r++)
    for (int l = 0; l < k_; l++) a[static_cast<size_t>(r) * k_ + l] = cauchy(k_, rows_[r], l);
  tables_.resize(32 * a.size());
  ec_init_tables(k_, d, a.data(), tables_.data());
}

void GroupSolver::subtract(int l, std::span<const uint8_t> slice, std::vector<std::vector<uint8_t>>& bufs) {
  // Over GF(2^8) taking a share out is adding it again.
  if (scalar_) {
    for (size_t r = 0; r < rows_.size(); r++) mulAdd(bufs[r], slice, cauchy(k_, rows_[r], l));
    return;
  }
  ptrs_.clear();
  for (auto& b : bufs) ptrs_.push_back(b.data());
  ec_encode_data_update(static_cast<int>(slice.size()), k_, static_cast<int>(rows_.size()), l, tables_.data(),
                        const_cast<uint8_t*>(slice.data()), ptrs_.data());
}

bool GroupSolver::solve(std::vector<std::vector<uint8_t>>& bufs, std::vector<std::vector<uint8_t>>& out) {
  // Row r, column q: the coefficient of damaged member q in chosen parity slice r. The
  // buffers hold that matrix times the damaged members, so its inverse gives them back.
  const int d = static_cast<int>(damaged_.size());
  std::vector<uint8_t> m(static_cast<size_t>(d) * d), inv(m.size());
  for (int r = 0; r < d; r++)
    for (int q = 0; q < d; q++) m[static_cast<size_t>(r) * d + q] = cauchy(k_, rows_[r], damaged_[q]);
  const size_t len = bufs.empty() ? 0 : bufs[0].size();
  out.assign(static_cast<size_t>(d), std::vector<uint8_t>(len, 0));
  if (scalar_) {
    if (!invert(m, d, inv)) return false;
    for (int q = 0; q < d; q++)
      for (int r = 0; r < d; r++) mulAdd(out[q], bufs[r], inv[static_cast<size_t>(q) * d + r]);
    return true;
  }
  if (gf_invert_matrix(m.data(), inv.data(), d) != 0) return false;
  std::vector<uint8_t> tables(32 * inv.size());
  ec_init_tables(d, d, inv.data(), tables.data());
  std::vector<uint8_t*> src, dst;
  for (auto& b : bufs) src.push_back(b.data());
  for (auto& b : out) dst.push_back(b.data());
  ec_encode_data(static_cast<int>(len), d, d, tables.data(), src.data(), dst.data());
  return true;
}

// RepairReader

namespace {

// Rebuilds every damaged data slice of a repairable scan, by slice number.
Result<std::map<int64_t, std::vector<uint8_t>>> rebuild(core::ReaderAt& r, const state& st) {
  const layout& l = st.h.l;
  const auto s = static_cast<size_t>(l.slice);
  const int64_t base = l.n + l.headerLen();
  std::map<int64_t, std::vector<uint8_t>> rebuilt;
  std::vector<uint8_t> slice(s);
  for (const auto& [g, damaged] : damagedByGroup(st)) {
    const std::vector<int64_t> members = l.members(g);
    std::vector<int> rows = intactParity(st, g);
    rows.resize(damaged.size());  // the first intact ones; a repairable scan has enough
    std::vector<std::vector<uint8_t>> bufs(rows.size(), std::vector<uint8_t>(s));
    const int64_t first = l.parityStart(g);
    for (size_t i = 0; i < rows.size(); i++) {
      core::IoResult got = core::readFullAt(r, bufs[i], base + (first + rows[i]) * l.slice);
      if (got.n != l.slice) return fail(core::newError("can't read the recovery record"));
    }
    GroupSolver solver(static_cast<int>(members.size()), rows, damaged);
    for (size_t m = 0, d = 0; m < members.size(); m++) {
      if (d < damaged.size() && damaged[d] == static_cast<int>(m)) {
        d++;
        continue;
      }
      if (Error e = l.readSlice(r, members[m], slice)) return fail(e);
      solver.subtract(static_cast<int>(m), slice, bufs);
    }
    std::vector<std::vector<uint8_t>> out;
    if (!solver.solve(bufs, out)) return fail(core::newError("recovery record can't solve this damage"));
    for (size_t q = 0; q < damaged.size(); q++) {
      const int64_t i = members[static_cast<size_t>(damaged[q])];
      if (crc32c(out[q]) != st.h.dataCRC[static_cast<size_t>(i)])
        return fail(core::newError("repair produced wrong data (the recovery record is damaged too)"));
      rebuilt[i] = std::move(out[q]);
    }
  }
  return rebuilt;
}

// The data with the rebuilt slices in place, written to a new file at path.
Error writeCopy(core::ReaderAt& r, const layout& l, const std::map<int64_t, std::vector<uint8_t>>& rebuilt,
                core::File& f) {
  std::vector<uint8_t> buf(static_cast<size_t>(l.slice));
  for (int64_t i = 0; i < l.slices; i++) {
    std::span<const uint8_t> src = buf;
    if (auto it = rebuilt.find(i); it != rebuilt.end()) {
      src = it->second;
    } else if (Error e = l.readSlice(r, i, buf)) {
      return e;
    }
    const auto want = static_cast<size_t>(std::clamp<int64_t>(l.n - i * l.slice, 0, l.slice));
    if (Error e = f.write(src.first(want)).err) return e;
  }
  return f.close();
}

}  // namespace

Checked RepairReader(core::ReaderAt& r, int64_t size, const std::string& output, std::stop_token cancel) {
  auto st = scan(r, size, cancel);
  if (!st) return {{}, core::same(st.error(), errCancelled) ? errCancelled : core::ErrNoRecovery};
  const Report rep = st->report();
  if (!rep.Repairable)
    return {rep, core::newError(
                     fmt::format("{} slices are damaged, more than the recovery record can rebuild", rep.BadData))};
  auto rebuilt = rebuild(r, *st);
  if (!rebuilt) return {rep, rebuilt.error()};

  // Written beside the output under a name that says whose it is, so that a copy left
  // by a killed run is known as such and removed by a later one.
  size_t slash = output.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : output.substr(0, slash);
  auto made = core::createTemp(dir, ".morwend-*.part", 0666);
  if (!made) return {rep, made.error()};
  const std::string part = (*made)->path();
  core::ScopeGuard removePart([&] { ::unlink(part.c_str()); });
  if (Error e = writeCopy(r, st->h.l, *rebuilt, **made)) return {rep, e};
  rebuilt->clear();
  if (Error e = Append(part, cancel, st->h.l.percent)) return {rep, e};
  // One replacing rename: whatever lies at the output path (the damaged file itself,
  // when the caller names it) stays until the complete copy takes its place.
  if (::rename(part.c_str(), output.c_str()) != 0) return {rep, core::osError("rename", part)};
  removePart.dismiss();
  return {rep, {}};
}

}  // namespace morwend::recovery
