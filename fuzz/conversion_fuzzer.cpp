// The whole run, compared byte for byte with the plain model: the image and
// every progress line. The first input byte picks the output (bit 0): a
// memory stream (every zero written), or a temporary file that may hold
// holes (long gaps skipped with a seek); and the input (bit 1): a memory
// stream read on one thread, or a file decoded on three threads in chunks
// of 1 to 64 bytes (bits 2 to 7).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "convert/conversion.h"
#include "fuzz/model.h"
#include "tests/test_streams.h"

namespace {

// Above the 64 KiB from which gaps become holes, small enough to stay fast.
constexpr std::size_t kImageCap = 256 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool holes = (data[0] & 1) != 0;
  const bool chunked = (data[0] & 2) != 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::optional<marvolix::model::Conversion> expected = marvolix::model::convert(input, kImageCap);
  if (!expected) return 0;  // the image would be too large to hold here

  std::FILE* in = nullptr;
  marvolix::ConversionTuning tuning;
  if (chunked) {
    in = std::tmpfile();
    if (in != nullptr) {
      std::fwrite(input.data(), 1, input.size(), in);
      std::fflush(in);
      std::rewind(in);
    }
    tuning.chunkSize = 1 + (data[0] >> 2);
    tuning.threads = 3;
    tuning.parallelFrom = 0;
  } else {
    in = input.empty() ? std::tmpfile() : fmemopen(const_cast<char*>(input.data()), input.size(), "rb");
  }
  std::FILE* out = holes ? std::tmpfile() : nullptr;
  char* memory = nullptr;
  std::size_t memorySize = 0;
  if (!holes) out = open_memstream(&memory, &memorySize);
  char* progress = nullptr;
  std::size_t progressSize = 0;
  std::FILE* shown = open_memstream(&progress, &progressSize);
  if (in == nullptr || out == nullptr || shown == nullptr) std::abort();

  const marvolix::ConversionResult result =
      marvolix::runConversion(in, marvolix::ImageOutput{out, holes}, marvolix::ProgressTarget{shown, false}, tuning);
  if (result != marvolix::ConversionResult::Completed) std::abort();
  std::fflush(out);
  const std::string image = holes ? marvolix::testing::contentsOf(out) : std::string(memory, memorySize);
  std::fclose(in);
  std::fclose(out);
  std::fclose(shown);
  const std::string progressText(progress, progressSize);
  std::free(memory);
  std::free(progress);

  if (image != std::string(expected->image.begin(), expected->image.end())) std::abort();
  if (progressText != expected->progress) std::abort();
  return 0;
}
