// The registry store at scale: walking a key of n subkeys, n = 10^3, 10^4,
// 10^5 (and 10^6 with VELCVX_BENCH_MILLION_KEYS=1: building that store takes
// minutes and gigabytes of disk). Each walk is what `cvx reg list`, export
// and a "[-key]" line of an import do: every subkey by index
// (RegEnumKeyExW), and in BM_WalkSubkeys each one opened and its subkeys
// and values enumerated too, between one index of the parent and the next. Both must grow linearly with n (the reported complexity).
//
// The store is built on disk directly in its format (a folder and a ".name"
// record per key, registry_store.h) under $TMPDIR, without the syncs a
// writer makes, since only reading is measured.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/registry/registry_store.h"
#include "platform/wide_string.h"
#include "platform/win32_api.h"

namespace {

namespace fs = std::filesystem;
namespace reg = velcvx::platform::registry;

// One store with `n` subkeys below HKEY_LOCAL_MACHINE\Wide, each holding
// one value, kept for the whole run (built once per n).
class WideStore {
 public:
  explicit WideStore(long n) {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/velcvx-registry-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root_ = tmpl;
    const fs::path wide = root_ / "HKEY_LOCAL_MACHINE" / "WIDE";
    fs::create_directories(wide);
    writeFile(wide / reg::kKeyNameEntry, reg::encodeRecord(reg::kRecordKeyName, 0, u"Wide", {}));
    const std::vector<std::uint8_t> one = {1, 0, 0, 0};
    for (long i = 0; i < n; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "Key%07ld", i);
      const std::u16string wname(name, name + std::char_traits<char>::length(name));
      const fs::path dir = wide / reg::encodeName(wname);
      fs::create_directory(dir);
      writeFile(dir / reg::kKeyNameEntry, reg::encodeRecord(reg::kRecordKeyName, 0, wname, {}));
      writeFile(dir / ("=" + reg::encodeName(u"V")), reg::encodeRecord(reg::kRecordValue, REG_DWORD, u"V", one));
    }
  }
  ~WideStore() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }

 private:
  static void writeFile(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    ::close(fd);
  }
  fs::path root_;
};

WideStore& storeOf(long n) {
  // One at a time: the largest takes gigabytes.
  static std::unique_ptr<WideStore> store;
  static long size = -1;
  if (size != n) {
    store.reset();
    store = std::make_unique<WideStore>(n);
    size = n;
  }
  ::setenv("VELCVX_REGISTRY_ROOT", store->root().c_str(), 1);
  return *store;
}

HKEY openWide() {
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Wide", 0, KEY_READ, &h) != ERROR_SUCCESS) std::abort();
  return h;
}

void BM_EnumerateSubkeys(benchmark::State& state) {
  storeOf(state.range(0));
  HKEY wide = openWide();
  for (auto _ : state) {
    long count = 0;
    for (DWORD i = 0;; ++i) {
      WCHAR name[256];
      DWORD len = 256;
      if (RegEnumKeyExW(wide, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      ++count;
    }
    if (count != state.range(0)) state.SkipWithError("wrong number of subkeys");
  }
  RegCloseKey(wide);
  state.SetComplexityN(state.range(0));
  state.counters["us_per_key"] = benchmark::Counter(static_cast<double>(state.range(0)),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}

void BM_WalkSubkeys(benchmark::State& state) {
  storeOf(state.range(0));
  HKEY wide = openWide();
  for (auto _ : state) {
    long values = 0;
    for (DWORD i = 0;; ++i) {
      WCHAR name[256];
      DWORD len = 256;
      if (RegEnumKeyExW(wide, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      HKEY sub = nullptr;
      if (RegOpenKeyExW(wide, name, 0, KEY_READ, &sub) != ERROR_SUCCESS) break;
      for (DWORD k = 0;; ++k) {  // none, but export asks
        WCHAR subName[256];
        DWORD subLen = 256;
        if (RegEnumKeyExW(sub, k, subName, &subLen, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      }
      for (DWORD v = 0;; ++v) {
        WCHAR vname[64];
        DWORD vlen = 64;
        BYTE data[16];
        DWORD size = sizeof data;
        if (RegEnumValueW(sub, v, vname, &vlen, nullptr, nullptr, data, &size) != ERROR_SUCCESS) break;
        ++values;
      }
      RegCloseKey(sub);
    }
    if (values != state.range(0)) state.SkipWithError("wrong number of values");
  }
  RegCloseKey(wide);
  state.SetComplexityN(state.range(0));
}

void sizes(benchmark::internal::Benchmark* b) {
  for (long n : {1000L, 10000L, 100000L}) b->Arg(n);
  if (const char* million = std::getenv("VELCVX_BENCH_MILLION_KEYS"); million != nullptr && *million == '1') {
    b->Arg(1000000L);
  }
  b->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
}

}  // namespace

BENCHMARK(BM_EnumerateSubkeys)->Apply(sizes);
BENCHMARK(BM_WalkSubkeys)->Apply(sizes);
BENCHMARK_MAIN();
