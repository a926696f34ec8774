// The floor a conversion cannot go below: one thread reads the input once,
// another writes an image of the given size into a new file beside the
// output and renames it over the output. Nothing is decoded.
//
//   floor_probe INPUT OUTPUT IMAGE_BYTES
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace {

constexpr std::size_t kBlock = 128 * 1024;

bool readAll(const char* name) {
  const int fd = open(name, O_RDONLY);
  if (fd < 0) return false;
  const auto block = std::make_unique<char[]>(kBlock);
  ssize_t got = 0;
  while ((got = read(fd, block.get(), kBlock)) > 0) {
  }
  close(fd);
  return got == 0;
}

bool writeImage(const std::string& name, unsigned long long size) {
  const std::string temp = name + ".floor";
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) return false;
  const auto block = std::make_unique<char[]>(kBlock);
  for (std::size_t i = 0; i < kBlock; ++i) block[i] = static_cast<char>(i * 131);
  bool ok = true;
  for (unsigned long long left = size; left > 0 && ok;) {
    const std::size_t chunk = left < kBlock ? static_cast<std::size_t>(left) : kBlock;
    ok = write(fd, block.get(), chunk) == static_cast<ssize_t>(chunk);
    left -= chunk;
  }
  ok = close(fd) == 0 && ok;
  return ok && std::rename(temp.c_str(), name.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: floor_probe INPUT OUTPUT IMAGE_BYTES\n");
    return 2;
  }
  bool read = false;
  std::thread reader([&] { read = readAll(argv[1]); });
  const bool written = writeImage(argv[2], std::strtoull(argv[3], nullptr, 10));
  reader.join();
  return read && written ? 0 : 1;
}
