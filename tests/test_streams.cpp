/*
 * Opens the stdio streams that tests hand to code under test: real temporary files, and in-memory
 * streams whose fopencookie callbacks fail at a set byte. The function that opens an in-memory
 * stream allocates its cookie, and the close callback deletes it, so fclose is what frees it.
 * Reading back goes through one loop that flushes and rewinds first, so a stream just written can
 * be passed as it stands.
 */
#include "tests/test_streams.h"

#include <stdlib.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

namespace marvolix::testing {
namespace {

// failAfter must not exceed content.size(): cookieRead bounds its copy by failAfter alone.
struct ReaderCookie {
  std::string content;
  std::size_t failAfter;
  std::size_t position = 0;
};

// The bytes before the limit arrive as a short read, and the error follows on the next call. With
// failAfter 10 and a request for 4096, the first call returns 10 and the second fails with EIO.
ssize_t cookieRead(void* cookie, char* buffer, std::size_t size) {
  auto* reader = static_cast<ReaderCookie*>(cookie);
  if (reader->position >= reader->failAfter) {
    errno = EIO;
    return -1;
  }
  const std::size_t n = std::min(size, reader->failAfter - reader->position);
  std::memcpy(buffer, reader->content.data() + reader->position, n);
  reader->position += n;
  return static_cast<ssize_t>(n);
}

int closeReader(void* cookie) {
  delete static_cast<ReaderCookie*>(cookie);
  return 0;
}

struct WriterCookie {
  std::size_t capacity;
  bool seekable;
  std::string* taken;
  bool slowSeek;
  std::size_t count = 0;
};

ssize_t cookieWrite(void* cookie, const char* bytes, std::size_t size) {
  auto* writer = static_cast<WriterCookie*>(cookie);
  // A write that does not fit is refused whole: with capacity 10 and count 8, three bytes give
  // ENOSPC and count stays 8.
  if (writer->count + size > writer->capacity) {
    errno = ENOSPC;
    return -1;
  }
  writer->count += size;
  if (writer->taken != nullptr) writer->taken->append(bytes, size);
  return static_cast<ssize_t>(size);
}

// A seek that succeeds moves nothing, so `taken` holds the bytes in the order they were written.
int cookieSeek(void* cookie, off64_t* offset, int) {
  const auto* writer = static_cast<WriterCookie*>(cookie);
  if (!writer->seekable) {
    if (writer->slowSeek) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    errno = ESPIPE;
    return -1;
  }
  (void)offset;
  return 0;
}

int closeWriter(void* cookie) {
  delete static_cast<WriterCookie*>(cookie);
  return 0;
}

}  // namespace

std::string contentsOf(std::FILE* stream) {
  std::fflush(stream);
  std::rewind(stream);
  std::string out;
  char block[65536];
  std::size_t got;
  while ((got = std::fread(block, 1, sizeof block, stream)) > 0) out.append(block, got);
  return out;
}

std::string readFile(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return "";
  std::string out = contentsOf(file);
  std::fclose(file);
  return out;
}

std::string makeTemporaryDirectory(const std::string& purpose) {
  std::string pattern = (std::filesystem::temp_directory_path() / ("marvolix-" + purpose + "-XXXXXX")).string();
  // mkdtemp replaces the X's in place, so on success pattern already holds the final name.
  return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

std::FILE* fileHolding(const std::string& text) {
  std::FILE* file = std::tmpfile();
  std::fwrite(text.data(), 1, text.size(), file);
  std::rewind(file);
  return file;
}

std::FILE* failingReader(std::string content, std::size_t failAfter) {
  auto* cookie = new ReaderCookie{std::move(content), failAfter};
  return fopencookie(cookie, "rb", cookie_io_functions_t{cookieRead, nullptr, nullptr, closeReader});
}

std::FILE* failingWriter(std::size_t capacity, bool seekable, std::string* taken, bool slowSeek) {
  auto* cookie = new WriterCookie{capacity, seekable, taken, slowSeek};
  std::FILE* stream = fopencookie(cookie, "wb", cookie_io_functions_t{nullptr, cookieWrite, cookieSeek, closeWriter});
  // Unbuffered, so that a failing write shows at the call that made it.
  std::setvbuf(stream, nullptr, _IONBF, 0);
  return stream;
}

}  // namespace marvolix::testing
