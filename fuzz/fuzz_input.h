// Test-only helpers shared by the fuzz targets: a reader that takes typed
// values from the front of the fuzzer's bytes, a check that stops the run
// with a message when an invariant fails, and a private registry store.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>

namespace velcvx::fuzz {

// Aborts with a message when `condition` is false: the fuzzer records the
// input as a crash, and the replay test fails.
#define FUZZ_CHECK(condition, ...)                                           \
  do {                                                                       \
    if (!(condition)) {                                                      \
      std::fprintf(stderr, "%s:%d: invariant failed: %s\n  ", __FILE__,      \
                   __LINE__, #condition);                                    \
      std::fprintf(stderr, __VA_ARGS__);                                     \
      std::fprintf(stderr, "\n");                                            \
      std::abort();                                                          \
    }                                                                        \
  } while (false)

// Takes values from the front of the input; once the bytes run out every
// read gives zero, so a short input still makes a complete (if dull) case.
class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool empty() const { return pos_ >= size_; }
  std::size_t remaining() const { return size_ - pos_; }

  std::uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | (u8() << 8)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(u16()) | (static_cast<std::uint32_t>(u16()) << 16); }
  std::uint64_t u64() { return static_cast<std::uint64_t>(u32()) | (static_cast<std::uint64_t>(u32()) << 32); }
  std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
  bool flag() { return (u8() & 1) != 0; }
  float floatBits() {
    const std::uint32_t bits = u32();
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
  }
  // A value in [lo, hi] (both inclusive, lo <= hi).
  std::int64_t range(std::int64_t lo, std::int64_t hi) {
    const std::uint64_t span = static_cast<std::uint64_t>(hi - lo) + 1;
    const std::uint64_t raw = span <= 0x100 ? u8() : span <= 0x10000 ? u16() : u32();
    return lo + static_cast<std::int64_t>(span == 0 ? raw : raw % span);
  }
  // The next `n` bytes (fewer when the input ends first).
  std::span<const std::uint8_t> bytes(std::size_t n) {
    const std::size_t take = n < remaining() ? n : remaining();
    std::span<const std::uint8_t> out(data_ + pos_, take);
    pos_ += take;
    return out;
  }
  std::span<const std::uint8_t> rest() { return bytes(remaining()); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// A registry store of the fuzzer's own, published in VELCVX_REGISTRY_ROOT
// for the life of the process and removed at exit. It lives in /dev/shm when
// that is writable (the store syncs every write, which a memory file system
// makes cheap), otherwise in /tmp.
class PrivateRegistryStore {
 public:
  PrivateRegistryStore() {
    std::string tmpl = "/dev/shm/velcvx-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      tmpl = "/tmp/velcvx-fuzz-XXXXXX";
      if (::mkdtemp(tmpl.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
      }
    }
    base_ = tmpl;
    ::setenv("VELCVX_REGISTRY_ROOT", (base_ / "store").c_str(), 1);
  }
  ~PrivateRegistryStore() {
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }
  PrivateRegistryStore(const PrivateRegistryStore&) = delete;
  PrivateRegistryStore& operator=(const PrivateRegistryStore&) = delete;

  std::filesystem::path root() const { return base_ / "store"; }

 private:
  std::filesystem::path base_;
};

}  // namespace velcvx::fuzz
