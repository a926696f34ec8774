// Preloaded into the tool by a whole-program test to make the input fail
// part-way, as a dying disk would: once MARVOLIX_FAIL_AFTER bytes have been
// read from a stream other than standard input, the stream's descriptor is
// swapped for a directory, so the next read fails for real and the stream
// reports the error as it would any other.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

using Fread = std::size_t (*)(void*, std::size_t, std::size_t, std::FILE*);

long long bytesLeft() {
  const char* setting = std::getenv("MARVOLIX_FAIL_AFTER");
  return setting != nullptr ? std::atoll(setting) : -1;
}

}  // namespace

extern "C" std::size_t fread(void* buffer, std::size_t size, std::size_t count, std::FILE* stream) {
  static const auto real = reinterpret_cast<Fread>(dlsym(RTLD_NEXT, "fread"));
  static long long left = bytesLeft();
  if (left < 0 || stream == stdin || size != 1) return real(buffer, size, count, stream);
  if (left == 0) {
    const int directory = open("/", O_RDONLY | O_DIRECTORY);
    dup2(directory, fileno(stream));
    close(directory);
    return real(buffer, size, count, stream);
  }
  const std::size_t got = real(buffer, 1, std::min<std::size_t>(count, static_cast<std::size_t>(left)), stream);
  left -= static_cast<long long>(got);
  return got;
}
