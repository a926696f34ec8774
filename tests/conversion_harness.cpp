/*
 * Feeds a text to the conversion through stdio streams and gathers result, image and progress text
 * into one value, so that runs under different tunings can be compared.
 */
#include "tests/conversion_harness.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "tests/test_streams.h"
#include "tests/test_support.h"

namespace marvolix::testing {

Outcome runOn(std::FILE* input, std::FILE* output, const ConversionTuning& tuning, bool holes) {
  std::FILE* progress = std::tmpfile();
  const ConversionResult result =
      runConversion(input, ImageOutput{output, holes}, ProgressTarget{progress, false}, tuning);
  // The progress text must be read before the stream is closed, because closing deletes a
  // temporary file. The image stays empty here; convertText fills it in.
  Outcome outcome{result, "", contentsOf(progress)};
  std::fclose(progress);
  return outcome;
}

Outcome convertText(const std::string& text, const ConversionTuning& tuning, bool holes, std::FILE* output) {
  std::FILE* input = fileHolding(text);
  std::FILE* image = output != nullptr ? output : std::tmpfile();
  Outcome outcome = runOn(input, image, tuning, holes);
  // Only a temporary made here is read back and closed; a stream passed in stays open for its
  // owner, and the outcome's image stays empty.
  if (output == nullptr) {
    outcome.image = contentsOf(image);
    std::fclose(image);
  }
  std::fclose(input);
  return outcome;
}

ConversionTuning oneThread(std::size_t readBlock) {
  ConversionTuning tuning;
  tuning.readBlock = readBlock;
  // The largest 64-bit threshold keeps an input of real size off the threads; chunked() sets 0 for
  // the opposite.
  tuning.parallelFrom = UINT64_MAX;
  return tuning;
}

ConversionTuning chunked(std::size_t chunkSize, unsigned threads, std::chrono::steady_clock::duration patience) {
  ConversionTuning tuning;
  tuning.chunkSize = chunkSize;
  tuning.threads = threads;
  tuning.patience = patience;
  tuning.parallelFrom = 0;
  return tuning;
}

void expectSame(const Outcome& expected, const Outcome& got) {
  // These checks do not stop the test, so one run reports a wrong result, image and progress
  // together.
  EXPECT_EQ(got.result, expected.result);
  EXPECT_TRUE(sameBytes(expected.image, got.image));
  EXPECT_TRUE(sameBytes(expected.progress, got.progress));
}

}  // namespace marvolix::testing
