#include "convert/record.h"

#include <algorithm>

namespace marvolix {
namespace {

constexpr std::array<std::uint8_t, 256> makeDigitTable() {
  std::array<std::uint8_t, 256> table{};
  for (int c = '1'; c <= '9'; ++c) table[c] = static_cast<std::uint8_t>(c - '0');
  for (int c = 'A'; c <= 'F'; ++c) table[c] = static_cast<std::uint8_t>(c - 'A' + 10);
  for (int c = 'a'; c <= 'f'; ++c) table[c] = static_cast<std::uint8_t>(c - 'a' + 10);
  return table;
}

constexpr std::array<std::uint8_t, 256> kDigitValues = makeDigitTable();

struct KindLayout {
  RecordKind kind;
  int addressBytes;  // the adjustment is one more: the checksum byte
};

std::optional<KindLayout> layoutFor(char kindChar) {
  switch (kindChar) {
    case '1': return KindLayout{RecordKind::S1, 2};
    case '2': return KindLayout{RecordKind::S2, 3};
    case '3': return KindLayout{RecordKind::S3, 4};
    default: return std::nullopt;
  }
}

std::uint8_t digitAt(std::string_view line, std::size_t pos) {
  return pos < line.size() ? kDigitValues[static_cast<unsigned char>(line[pos])] : 0;
}

std::uint8_t byteAt(std::string_view line, std::size_t pos) {
  return static_cast<std::uint8_t>(digitAt(line, pos) * 16 + digitAt(line, pos + 1));
}

// Decodes `count` data bytes starting at digit position `first`. The pairs
// that lie wholly inside the line take the unchecked loop, which is where a
// well-formed record spends its time; only a short line reaches byteAt.
void decodeData(std::string_view line, std::size_t first, int count, std::uint8_t* out) {
  const std::size_t available = line.size() > first ? (line.size() - first) / 2 : 0;
  const std::size_t inside = std::min<std::size_t>(available, static_cast<std::size_t>(count));
  const auto* digits = reinterpret_cast<const unsigned char*>(line.data()) + first;
  for (std::size_t i = 0; i < inside; ++i) {
    out[i] = static_cast<std::uint8_t>(kDigitValues[digits[2 * i]] * 16 + kDigitValues[digits[2 * i + 1]]);
  }
  for (std::size_t i = inside; i < static_cast<std::size_t>(count); ++i) {
    out[i] = byteAt(line, first + 2 * i);
  }
}

}  // namespace

int hexDigitValue(char c) { return kDigitValues[static_cast<unsigned char>(c)]; }

std::optional<DataRecord> decodeRecordLine(std::string_view line) {
  if (line.size() < 2 || line[0] != 'S') return std::nullopt;
  const std::optional<KindLayout> layout = layoutFor(line[1]);
  if (!layout) return std::nullopt;

  DataRecord record;
  record.kind = layout->kind;
  record.dataCount = static_cast<std::int16_t>(byteAt(line, 2) - (layout->addressBytes + 1));
  for (int i = 0; i < layout->addressBytes; ++i) {
    record.address = (record.address << 8) | byteAt(line, 4 + 2 * static_cast<std::size_t>(i));
  }
  const std::size_t firstDataDigit = 4 + 2 * static_cast<std::size_t>(layout->addressBytes);
  decodeData(line, firstDataDigit, record.dataLength(), record.data.data());
  return record;
}

}  // namespace marvolix
