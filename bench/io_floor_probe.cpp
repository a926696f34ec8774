// The I/O floor of a conversion, done as the tool does its I/O: several
// threads read the input at offsets in chunks, as the decoding workers do,
// while the main thread writes an image of the given size into an unnamed
// file in the output's directory, sending the written bytes on to the device
// every 4 MiB, then links it under a hidden name and renames it over the
// output. Nothing is decoded. Linux only.
//
//   io_floor_probe INPUT OUTPUT IMAGE_BYTES [READERS]
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kChunk = 32 * 1024;   // as the workers read
constexpr std::size_t kBlock = 128 * 1024;  // as the writing thread writes
constexpr off_t kWriteOutStep = off_t{4} << 20;

// Each reader takes the next chunk until the input ends.
bool readAtOffsets(int fd, std::atomic<off_t>& next) {
  const auto chunk = std::make_unique<char[]>(kChunk);
  for (;;) {
    const off_t at = next.fetch_add(kChunk);
    const ssize_t got = pread(fd, chunk.get(), kChunk, at);
    if (got < 0) return false;
    if (got < static_cast<ssize_t>(kChunk)) return true;
  }
}

std::string directoryOf(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  return slash == std::string::npos ? "." : name.substr(0, slash + 1);
}

bool writeImage(const std::string& name, unsigned long long size) {
  const int fd = open(directoryOf(name).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const auto block = std::make_unique<char[]>(kBlock);
  for (std::size_t i = 0; i < kBlock; ++i) block[i] = static_cast<char>(i * 131);
  bool ok = true;
  off_t written = 0;
  off_t writtenOut = 0;
  for (unsigned long long left = size; left > 0 && ok;) {
    const std::size_t chunk = left < kBlock ? static_cast<std::size_t>(left) : kBlock;
    ok = write(fd, block.get(), chunk) == static_cast<ssize_t>(chunk);
    left -= chunk;
    written += static_cast<off_t>(chunk);
    if (written - writtenOut >= kWriteOutStep) {
      sync_file_range(fd, writtenOut, written - writtenOut, SYNC_FILE_RANGE_WRITE);
      writtenOut = written;
    }
  }
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const std::string hidden = directoryOf(name) + ".io_floor_probe." + std::to_string(getpid());
  ok = ok && linkat(AT_FDCWD, self.c_str(), AT_FDCWD, hidden.c_str(), AT_SYMLINK_FOLLOW) == 0;
  ok = close(fd) == 0 && ok;
  return ok && std::rename(hidden.c_str(), name.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: io_floor_probe INPUT OUTPUT IMAGE_BYTES [READERS]\n");
    return 2;
  }
  const int input = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (input < 0) return 1;
  const unsigned readers = argc == 5 ? static_cast<unsigned>(std::atoi(argv[4])) : 6;
  std::atomic<off_t> next{0};
  std::atomic<bool> readFailed{false};
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < readers; ++i) {
    threads.emplace_back([&] {
      if (!readAtOffsets(input, next)) readFailed = true;
    });
  }
  const bool written = writeImage(argv[2], std::strtoull(argv[3], nullptr, 10));
  for (std::thread& thread : threads) thread.join();
  close(input);
  return written && !readFailed ? 0 : 1;
}
