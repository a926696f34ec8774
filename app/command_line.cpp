#include "app/command_line.h"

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

int convertFiles(std::FILE* input, const char* inputName, const std::string& outputName) {
  platform::Output output;
  switch (platform::openOutput(outputName.c_str(), input, output)) {
    case platform::OutputOpened::Ready: break;
    case platform::OutputOpened::SameFile: return fail(messages::kSameFileError, outputName.c_str());
    case platform::OutputOpened::Failed: return fail(messages::kWriteFileOpenError, outputName.c_str());
  }
  const ConversionResult result = runConversion(input, ImageOutput{output.stream, output.mayLeaveHoles},
                                                ProgressTarget{stdout, platform::isTerminal(stdout)});
  std::fclose(input);
  if (result != ConversionResult::Completed) {
    platform::discardOutput(output);
    return fail(result == ConversionResult::ReadFailed ? messages::kReadError : messages::kWriteError,
                result == ConversionResult::ReadFailed ? inputName : outputName.c_str());
  }
  if (!platform::commitOutput(output)) return fail(messages::kWriteError, outputName.c_str());
  return kSuccess;
}

}  // namespace

int runCommandLine(int argc, char** argv) {
  platform::prepareProcess();
  configureStandardOutput();
  printBanner();
  if (argc < 3) return fail(messages::kUsage);

  const char* inputName = argv[1];
  std::FILE* input = platform::openInput(inputName);
  if (input == nullptr) return fail(messages::kOpenError, inputName);
  if (argc == 3) return convertFiles(input, inputName, argv[2]);

  const std::optional<std::string> derived = deriveOutputName(inputName);
  if (!derived) return fail(messages::kIllegalFileName);
  return convertFiles(input, inputName, *derived);
}

}  // namespace marvolix
