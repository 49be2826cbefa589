// A 256 MiB object read sequentially through the remote file's ReadAt from nginx on the
// loopback, next to `curl -s -o /dev/null` of the same object in the same run, and the
// same file over SFTP from sshd next to OpenSSH's `sftp` fetching it to /dev/null. The
// counters vs_curl and vs_sftp are the best of the peer's times over the best of ours
// (at least 0.5 is the aim; the first reads of a run pay for fresh memory).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "remote/nginx_testutil.h"
#include "remote/remote.h"
#include "remote/sftp.h"
#include "remote/sshd_testutil.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kSize = int64_t{256} << 20;

// Stopped, with its folder removed, when the program ends.
morwend::remote::testing::Nginx* server() {
  static std::unique_ptr<morwend::remote::testing::Nginx> n = [] {
    auto s = std::make_unique<morwend::remote::testing::Nginx>();
    if (std::string why = s->start(); !why.empty()) {
      std::fprintf(stderr, "%s\n", why.c_str());
      std::exit(1);
    }
    std::vector<char> chunk(1 << 20);
    for (size_t i = 0; i < chunk.size(); i++) chunk[i] = static_cast<char>(i * 2654435761u >> 13);
    std::FILE* f = std::fopen((s->www() + "/big.bin").c_str(), "wb");
    for (int64_t i = 0; i < kSize / static_cast<int64_t>(chunk.size()); i++)
      std::fwrite(chunk.data(), 1, chunk.size(), f);
    std::fclose(f);
    morwend::remote::registerAll();
    return s;
  }();
  return n.get();
}

double curlSeconds = 0;

void BM_Curl(benchmark::State& state) {
  const std::string cmd = "curl -s -o /dev/null " + server()->url("http", "/big.bin");
  for (auto _ : state) {
    auto t = Clock::now();
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
    double s = std::chrono::duration<double>(Clock::now() - t).count();
    if (curlSeconds == 0 || s < curlSeconds) curlSeconds = s;
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_Curl)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// Reads the whole object through ReadAt on each iteration; the best time in seconds, or
// 0 when a read failed.
double readAtBest(benchmark::State& state, const std::string& address) {
  std::vector<uint8_t> buf(1 << 20);
  double best = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    auto f = morwend::remote::Open(address, {});
    if (!f) {
      state.SkipWithError(f.error().message().c_str());
      return 0;
    }
    for (int64_t off = 0; off < kSize; off += static_cast<int64_t>(buf.size())) {
      auto r = (*f)->ReadAt(buf, off);
      if (r.err) {
        state.SkipWithError(r.err.message().c_str());
        return 0;
      }
    }
    (void)(*f)->Close();
    double s = std::chrono::duration<double>(Clock::now() - t).count();
    if (best == 0 || s < best) best = s;
  }
  state.SetBytesProcessed(state.iterations() * kSize);
  return best;
}

void BM_ReadAt(benchmark::State& state) {
  double best = readAtBest(state, server()->url("http", "/big.bin"));
  if (curlSeconds > 0 && best > 0) state.counters["vs_curl"] = curlSeconds / best;
}
BENCHMARK(BM_ReadAt)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

morwend::remote::testing::Sshd* sshd() {
  static std::unique_ptr<morwend::remote::testing::Sshd> d = [] {
    auto s = std::make_unique<morwend::remote::testing::Sshd>();
    if (std::string why = s->start(); !why.empty()) {
      std::fprintf(stderr, "%s\n", why.c_str());
      std::exit(1);
    }
    std::filesystem::copy_file(server()->www() + "/big.bin", s->www() + "/big.bin");
    ::setenv("HOME", s->home().c_str(), 1);
    ::setenv("USER", morwend::remote::testing::Sshd::user().c_str(), 1);
    ::unsetenv("SSH_AUTH_SOCK");
    auto r = morwend::remote::Open(s->url("/~/big.bin"), {});
    if (!r) {
      // The first contact names the host key, which the benchmark then trusts.
      if (const auto* hk = morwend::core::as<morwend::remote::HostKeyError>(r.error())) {
        morwend::remote::Trust(hk->Host, hk->Fingerprint);
      }
    }
    return s;
  }();
  return d.get();
}

double sftpSeconds = 0;

void BM_Sftp(benchmark::State& state) {
  auto* s = sshd();
  const std::string cmd = fmt::format(
      "echo 'get {}/big.bin /dev/null' | sftp -q -b - -i {}/.ssh/id_ed25519 -P {} -o UserKnownHostsFile=/dev/null "
      "-o StrictHostKeyChecking=no {}@127.0.0.1 >/dev/null 2>&1",
      s->www(), s->home(), s->port(), morwend::remote::testing::Sshd::user());
  for (auto _ : state) {
    auto t = Clock::now();
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("sftp failed");
    double sec = std::chrono::duration<double>(Clock::now() - t).count();
    if (sftpSeconds == 0 || sec < sftpSeconds) sftpSeconds = sec;
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_Sftp)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SftpReadAt(benchmark::State& state) {
  double best = readAtBest(state, sshd()->url("/~/big.bin"));
  if (sftpSeconds > 0 && best > 0) state.counters["vs_sftp"] = sftpSeconds / best;
}
BENCHMARK(BM_SftpReadAt)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
