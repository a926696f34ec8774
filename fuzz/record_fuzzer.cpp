// decodeRecordLine on arbitrary bytes: never reads outside the line (ASan
// watches), and agrees with the plain model on every field. Each kernel of
// the fast path that this processor runs (plain, SSSE3, AVX2) must agree too
// on every line it takes, must find where that line ends, and must read
// nothing past the bytes it is given.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "convert/record.h"
#include "fuzz/model.h"

namespace {

void expectModel(const marvolix::DataRecord& real, const std::optional<marvolix::model::Record>& expected) {
  if (!expected) std::abort();
  if (static_cast<int>(real.kind) + 1 != expected->kind || real.address != expected->address ||
      real.dataCount != expected->count) {
    std::abort();
  }
  for (int i = 0; i < real.dataLength(); ++i) {
    if (real.data[static_cast<std::size_t>(i)] != expected->data[static_cast<std::size_t>(i)]) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A heap copy of exactly the input's size, so a read past the end is caught.
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::optional<marvolix::DataRecord> real = marvolix::decodeRecordLine(text);
  const std::optional<marvolix::model::Record> expected = marvolix::model::decode(text);
  if (real.has_value() != expected.has_value()) std::abort();
  if (real) expectModel(*real, expected);

  for (const marvolix::RecordKernel& kernel : marvolix::recordKernels()) {
    marvolix::DataRecord fast;
    const std::size_t length = kernel.decode(text.data(), text.size(), fast);
    if (length == 0) continue;
    const std::size_t lineEnd = text.find('\n');
    if (lineEnd == std::string::npos || length != lineEnd + 1) std::abort();
    expectModel(fast, marvolix::model::decode(text.substr(0, std::min(length, marvolix::kMaxUsefulLineLength))));
  }
  return 0;
}
