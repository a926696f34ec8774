#include "app/command_line.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "app/banner.h"
#include "app/messages.h"
#include "app/output_name.h"
#include "app/platform.h"
#include "convert/conversion.h"

namespace marvolix {
namespace {

constexpr int kSuccess = 0;
constexpr int kFailure = 1;

int fail(const char* format, const char* name = "") {
  std::printf(format, name);
  return kFailure;
}

// Unbuffered on a terminal, so that every text shows at once; fully
// buffered otherwise. The buffer stays small on purpose: the run hands over
// its progress lines in blocks larger than it, which the C library then
// writes out directly instead of copying them through the buffer.
void configureStandardOutput() {
  if (platform::isTerminal(stdout)) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
  } else {
    std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
  }
}

void printBanner() {
  const BannerEncoding encoding = platform::consoleUsesShiftJis() ? BannerEncoding::ShiftJis : BannerEncoding::Utf8;
  const std::string banner = bannerText(encoding);
  std::fwrite(banner.data(), 1, banner.size(), stdout);
}

// The run reads and writes in large blocks of its own, so the streams'
// buffers would only add a copy.
std::FILE* unbuffered(std::FILE* stream) {
  if (stream != nullptr) std::setvbuf(stream, nullptr, _IONBF, 0);
  return stream;
}

struct Output {
  std::FILE* stream;
  bool regular;
};

// Closes the output. After a failed run a regular file is discarded, so
// that no incomplete image is left to be flashed; devices and pipes are left
// alone. A failed close is a failed run too.
bool closeOutput(Output output, const std::string& name, bool completed) {
  if (!completed && output.regular) platform::discardOutput(output.stream, name.c_str());
  platform::discardOnInterrupt(nullptr, nullptr);
  const bool closed = std::fclose(output.stream) == 0;
  if (completed && !closed && output.regular) std::remove(name.c_str());
  return closed;
}

int convertFiles(std::FILE* input, const char* inputName, const std::string& outputName) {
  if (platform::designatesSameFile(input, outputName.c_str())) {
    return fail(messages::kSameFileError, outputName.c_str());
  }
  std::uint64_t earlierLength = 0;
  std::FILE* stream = unbuffered(platform::openForOverwrite(outputName.c_str(), earlierLength));
  if (stream == nullptr) return fail(messages::kWriteFileOpenError, outputName.c_str());
  const Output output{stream, platform::fileKind(stream) == platform::FileKind::Regular};
  if (output.regular) platform::discardOnInterrupt(output.stream, outputName.c_str());

  const ImageOutput image{output.stream, output.regular && platform::seekingLeavesHoles(),
                          output.regular ? earlierLength : 0, platform::cutFile};
  const ConversionResult result = runConversion(input, image, ProgressTarget{stdout, platform::isTerminal(stdout)});
  std::fclose(input);
  const bool closed = closeOutput(output, outputName, result == ConversionResult::Completed);
  if (result == ConversionResult::ReadFailed) return fail(messages::kReadError, inputName);
  if (result == ConversionResult::WriteFailed || !closed) return fail(messages::kWriteError, outputName.c_str());
  return kSuccess;
}

}  // namespace

int runCommandLine(int argc, char** argv) {
  platform::ensureStandardStreams();
  configureStandardOutput();
  platform::ignoreBrokenPipe();
  printBanner();
  if (argc < 3) return fail(messages::kUsage);

  const char* inputName = argv[1];
  std::FILE* input = unbuffered(std::fopen(inputName, "rb"));
  if (input == nullptr || platform::fileKind(input) == platform::FileKind::Directory) {
    return fail(messages::kOpenError, inputName);
  }
  if (argc == 3) return convertFiles(input, inputName, argv[2]);

  const std::optional<std::string> derived = deriveOutputName(inputName);
  if (!derived) return fail(messages::kIllegalFileName);
  return convertFiles(input, inputName, *derived);
}

}  // namespace marvolix
