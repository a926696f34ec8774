#include "app/command_line.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/banner.h"
#include "app/derived_name.h"
#include "app/messages.h"
#include "app/output/output.h"
#include "app/platform/platform.h"
#include "app/platform/signal_cleanup.h"
#include "convert/conversion.h"

namespace marvolix {
namespace {

// A lack of memory is one more failure: the output cleaned up as a signal
// would, the message (standard output is unbuffered, so it needs no memory
// of its own) and status 1, never an abort with text on standard error.
void onAllocationFailure() {
  cleanUpNow();
  std::fwrite(messages::kMemoryError, 1, std::strlen(messages::kMemoryError), stdout);
  std::_Exit(1);
}

constexpr int kSuccess = 0;
constexpr int kFailure = 1;

// Text for standard output: as characters on a Windows console, else as
// `bytes`, the same text in the encoding that redirected output gets.
void print(std::string_view text, std::string_view bytes) {
  if (!platform::writeToConsole(text)) std::fwrite(bytes.data(), 1, bytes.size(), stdout);
}

// `format` with its "%s" replaced by `name`. By hand: GCC 12 (Debian 12,
// MinGW-w64) has no std::format, and snprintf would take each message as a
// format that is no literal, which the compiler cannot check.
std::string withName(const char* format, std::string_view name) {
  std::string text = format;
  const std::size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, name);
  return text;
}

// A name as a terminal should show it: control characters (which could
// move the cursor or change colours) as \xHH. Redirected output gets every
// byte as it is.
std::string shownOnTerminal(std::string_view name) {
  std::string shown;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      shown.push_back(c);
      continue;
    }
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
    shown += escaped;
  }
  return shown;
}

int fail(const char* format, const char* name = "") {
  const std::string shown = platform::isTerminal(stdout) ? shownOnTerminal(name) : std::string(name);
  print(withName(format, shown), withName(format, platform::nameForOutput(shown)));
  return kFailure;
}

// Every text is handed over whole: the banner and each message in one
// write, the progress lines in the run's own batches. A buffer in the C
// library would only split those batches.
void configureStandardOutput() { std::setvbuf(stdout, nullptr, _IONBF, 0); }

void printBanner() {
  const BannerEncoding encoding = platform::consoleUsesShiftJis() ? BannerEncoding::ShiftJis : BannerEncoding::Utf8;
  print(bannerText(BannerEncoding::Utf8), bannerText(encoding));
}

// A message after the run: redirected, the progress text ends in a bare
// carriage return, and the message then starts a line of its own, so that
// a log shows it at the start of a line.
int failAfterRun(bool progressLineOpen, const char* format, const char* name) {
  if (progressLineOpen) print("\n", "\n");
  return fail(format, name);
}

void sayWaiting(const char* name) { fail(messages::kWaitingForFile, name); }

int convertFiles(std::FILE* input, const char* inputName, const std::string& outputName) {
  // Taken before the output is touched, so that a lack of memory leaves it.
  ConversionMemoryPtr memory = reserveConversion(input);
  if (!memory) return fail(messages::kMemoryError);
  Output output;
  switch (openOutput(outputName.c_str(), input, output, platform::isTerminal(stdout) ? sayWaiting : nullptr)) {
    case OutputOpened::Ready: break;
    case OutputOpened::SameFile: return fail(messages::kSameFileError, outputName.c_str());
    case OutputOpened::Failed: return fail(messages::kWriteFileOpenError, outputName.c_str());
  }
  bool lineOpen = false;
  const ConversionResult result = runConversion(
      input, output.image, ProgressTarget{stdout, platform::isTerminal(stdout), &lineOpen}, std::move(memory));
  std::fclose(input);
  if (result != ConversionResult::Completed) {
    discardOutput(output);
    return failAfterRun(lineOpen, result == ConversionResult::ReadFailed ? messages::kReadError : messages::kWriteError,
                        result == ConversionResult::ReadFailed ? inputName : outputName.c_str());
  }
  switch (commitOutput(output)) {
    case OutputCommitted::Done: return kSuccess;
    case OutputCommitted::SameFile: return failAfterRun(lineOpen, messages::kSameFileError, outputName.c_str());
    case OutputCommitted::Failed: break;
  }
  return failAfterRun(lineOpen, messages::kWriteError, outputName.c_str());
}

}  // namespace

int runCommandLine(int argc, char** argv) {
  platform::prepareProcess();
  configureStandardOutput();
  std::set_new_handler(onAllocationFailure);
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
