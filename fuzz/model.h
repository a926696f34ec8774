#pragma once

// A deliberately plain statement of the conversion rules, for the fuzz
// targets to compare the real code against. It shares no code with it and
// takes a different shape: the whole input as one string, one line at a
// time, the image as a growing vector, one byte per step.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace marvolix::model {

inline int digit(const std::string& line, std::size_t pos) {
  if (pos >= line.size()) return 0;
  const char c = line[pos];
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

inline int byteAt(const std::string& line, std::size_t pos) { return digit(line, pos) * 16 + digit(line, pos + 1); }

struct Record {
  int kind;  // 1, 2 or 3
  std::uint32_t address;
  int count;
  std::vector<std::uint8_t> data;
};

inline std::optional<Record> decode(const std::string& line) {
  if (line.size() < 2 || line[0] != 'S') return std::nullopt;
  if (line[1] != '1' && line[1] != '2' && line[1] != '3') return std::nullopt;
  Record record;
  record.kind = line[1] - '0';
  const int addressBytes = record.kind + 1;
  record.count = byteAt(line, 2) - addressBytes - 1;
  record.address = 0;
  for (int i = 0; i < addressBytes; ++i) record.address = record.address * 256 + byteAt(line, 4 + 2 * i);
  for (int i = 0; i < record.count; ++i) {
    record.data.push_back(static_cast<std::uint8_t>(byteAt(line, 4 + 2 * addressBytes + 2 * i)));
  }
  return record;
}

struct Conversion {
  std::vector<std::uint8_t> image;
  std::string progress;
};

// Nothing when the image would grow past `cap` bytes.
inline std::optional<Conversion> convert(const std::string& input, std::size_t cap) {
  Conversion out;
  std::uint32_t lastAddress = 0;
  std::uint32_t position = 0;
  std::size_t start = 0;
  while (start < input.size()) {
    const std::size_t newline = input.find('\n', start);
    const std::size_t end = newline == std::string::npos ? input.size() : newline + 1;
    const std::string line = input.substr(start, end - start);
    start = end;

    char shown[32];
    std::snprintf(shown, sizeof shown, "address = %08X\r", static_cast<unsigned>(lastAddress));
    out.progress += shown;

    const std::optional<Record> record = decode(line);
    if (!record) continue;
    lastAddress = record->address;
    if (position == 0) position = record->address;
    if (position < record->address) {
      const std::size_t gap = record->address - position;
      if (out.image.size() + gap > cap) return std::nullopt;
      out.image.insert(out.image.end(), gap, 0);
      position = record->address;
    }
    for (std::uint8_t byte : record->data) {
      out.image.push_back(byte);
      ++position;
    }
    if (out.image.size() > cap) return std::nullopt;
  }
  return out;
}

}  // namespace marvolix::model
