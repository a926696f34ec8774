// Writes about BYTES of S-record text that mixes every shape of line the
// conversion meets, from a fixed seed: usual records of each kind with LF
// or CR LF, CR-only line ends, blank and junk lines, text that looks like a
// record in the middle of a line, lines longer than a read, records cut
// short, out of order and overlapping, gaps and holes, the position wrapping
// past 0xFFFFFFFF, and a last line without a line feed.
//
//   mixed_shapes BYTES [SEED]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace {

std::string hexByte(unsigned value) {
  static const char kDigits[] = "0123456789ABCDEF";
  return {kDigits[(value >> 4) & 0xF], kDigits[value & 0xF]};
}

std::string record(std::mt19937& random, int kind, std::uint32_t address, std::size_t dataBytes) {
  const auto addressBytes = static_cast<unsigned>(kind + 1);
  std::string line = "S" + std::to_string(kind) + hexByte(static_cast<unsigned>(dataBytes) + addressBytes + 1);
  for (unsigned b = addressBytes; b-- > 0;) line += hexByte(address >> (8 * b));
  for (std::size_t i = 0; i < dataBytes; ++i) line += hexByte(random() & 0xFF);
  return line + hexByte(random() & 0xFF);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const unsigned long long wanted = std::strtoull(argv[1], nullptr, 0);
  std::mt19937 random(argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 0)) : 20261223);
  const auto pick = [&random](unsigned n) { return static_cast<unsigned>(random() % n); };
  // The image starts just below the wrap, so that the position passes it.
  std::string text = record(random, 3, 0xFFFFFFF0, 16) + "\n" + record(random, 3, 0xFFFFFFFE, 4) + "\r\n";
  std::uint32_t address = 0x100;
  while (text.size() < wanted) {
    const int kind = 1 + static_cast<int>(pick(3));
    std::string line = record(random, kind, address, pick(10) == 0 ? pick(253) : 32);
    const unsigned shape = pick(3000) == 0 ? 100 : pick(60);
    switch (shape) {
      case 0: line.clear(); break;                                                   // blank
      case 1: line = "junk " + line; break;                                          // a record inside junk
      case 2: line.resize(2 + pick(static_cast<unsigned>(line.size()) - 2)); break;  // cut short
      case 3: line[4 + pick(static_cast<unsigned>(line.size()) - 4)] = 'g'; break;   // a non-digit
      case 100: line += std::string(33000 + pick(40000), '5'); break;                // longer than a chunk, a read
      case 5: address = pick(address + 1); break;                                    // out of order
      case 6:
        if (pick(20) == 0) address += 65536 + pick(4096);
        break;                                                   // a hole
      case 9: line += std::string(480 + pick(200), '5'); break;  // longer than decoding reads
      case 7: address += pick(64); break;                        // a gap
      case 8: line = "S9030000FC"; break;                        // termination, not the end
      default: break;
    }
    const unsigned end = pick(20);
    // A CR-only end joins the next line to this one; after a record cut
    // short, that line's text would become its address.
    text += line + (end == 0 && shape != 2 ? "\r" : end < 8 ? "\r\n" : "\n");
    if (shape != 5) address += 32;
  }
  text += record(random, 1, address & 0xFFFF, 8);  // no line feed
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() ? 0 : 1;
}
