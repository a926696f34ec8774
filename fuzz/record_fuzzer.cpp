// decodeRecordLine on arbitrary bytes: never reads outside the line (ASan
// watches), and agrees with the plain model on every field.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "convert/record.h"
#include "fuzz/model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A heap copy of exactly the input's size, so a read past the end is caught.
  const std::string line(reinterpret_cast<const char*>(data), size);
  const std::optional<marvolix::DataRecord> real = marvolix::decodeRecordLine(line);
  const std::optional<marvolix::model::Record> expected = marvolix::model::decode(line);
  if (real.has_value() != expected.has_value()) std::abort();
  if (!real) return 0;
  if (static_cast<int>(real->kind) + 1 != expected->kind || real->address != expected->address ||
      real->dataCount != expected->count) {
    std::abort();
  }
  for (int i = 0; i < real->dataLength(); ++i) {
    if (real->data[static_cast<std::size_t>(i)] != expected->data[static_cast<std::size_t>(i)]) std::abort();
  }
  return 0;
}
