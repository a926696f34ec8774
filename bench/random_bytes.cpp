// Writes COUNT pseudo-random bytes from a fixed seed to standard output, so
// that every benchmark run converts the same corpus. Usage: random_bytes COUNT [SEED]
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  unsigned long long left = std::strtoull(argv[1], nullptr, 0);
  std::mt19937_64 random(argc > 2 ? std::strtoull(argv[2], nullptr, 0) : 20261222);
  std::vector<unsigned long long> block(8192);
  while (left > 0) {
    for (auto& word : block) word = random();
    const std::size_t bytes = left < block.size() * 8 ? static_cast<std::size_t>(left) : block.size() * 8;
    if (std::fwrite(block.data(), 1, bytes, stdout) != bytes) return 1;
    left -= bytes;
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
