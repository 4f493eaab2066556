// disk_writer PATH BYTES: writes BYTES zero bytes to PATH the way `cvx
// process` writes its output (files::DirectFileWriter: direct I/O from
// three 2 MiB buffers on a thread of its own, the file's room reserved up
// front, synced at the end), with no audio made. Several of them at once
// (run_benchmarks.sh) measure what the disk takes from that writer: the
// ceiling for `cvx process` runs at once writing files.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "toolkit/direct_writer.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: disk_writer PATH BYTES\n");
    return 2;
  }
  const uint64_t total = std::strtoull(argv[2], nullptr, 10);
  const int fd = ::open(argv[1], O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(total));
  velcvx::tools::files::DirectFileWriter writer;
  const bool direct = writer.start(fd);
  const std::vector<uint8_t> piece(512 * 1024, 0);  // as cvx's chunks of 65536 frames
  int error = 0;
  bool ok = true;
  for (uint64_t done = 0; ok && done < total; done += piece.size()) {
    const std::span<const uint8_t> bytes(piece.data(), static_cast<size_t>(std::min<uint64_t>(piece.size(), total - done)));
    ok = direct ? writer.append(bytes, error) : ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  ok = ok && (!direct || writer.finish(error)) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) {
    std::fprintf(stderr, "disk_writer: %s\n", std::strerror(error != 0 ? error : errno));
    return 1;
  }
  return 0;
}
