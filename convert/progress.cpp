#include "convert/progress.h"

#include <cstring>

// MARVOLIX_SCALAR builds the plain code, which other processors use, so that
// it is tested too.
#if defined(__SSE2__) && !defined(MARVOLIX_SCALAR)
#define MARVOLIX_SSE2 1
#include <emmintrin.h>
#else
#define MARVOLIX_SSE2 0
#endif

namespace marvolix {
namespace {

#if MARVOLIX_SSE2
// All eight digits in one vector: a table lookup per pair costs twice the
// instructions, and this runs once for every line of the input.
void formatAddress(char* digits, std::uint32_t address) {
  const std::uint32_t bigEndian =
      (address >> 24) | ((address >> 8) & 0xFF00) | ((address << 8) & 0xFF0000) | (address << 24);
  const __m128i bytes = _mm_cvtsi32_si128(static_cast<int>(bigEndian));
  const __m128i high = _mm_and_si128(_mm_srli_epi16(bytes, 4), _mm_set1_epi8(0x0F));
  const __m128i low = _mm_and_si128(bytes, _mm_set1_epi8(0x0F));
  const __m128i nibbles = _mm_unpacklo_epi8(high, low);  // in the order they are shown
  // '0' + n, and 7 more from 10 on to reach 'A'.
  const __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(nibbles, _mm_set1_epi8(9)), _mm_set1_epi8(7));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(digits),
                   _mm_add_epi8(_mm_add_epi8(nibbles, _mm_set1_epi8('0')), letters));
}
#else
// Four table lookups of two digits each rather than eight shifts in a row.
struct HexPairs {
  char digits[256][2];
};

constexpr HexPairs makeHexPairs() {
  constexpr char kHex[] = "0123456789ABCDEF";
  HexPairs pairs{};
  for (int i = 0; i < 256; ++i) {
    pairs.digits[i][0] = kHex[i >> 4];
    pairs.digits[i][1] = kHex[i & 0xF];
  }
  return pairs;
}

constexpr HexPairs kHexPairs = makeHexPairs();

void formatAddress(char* digits, std::uint32_t address) {
  for (std::size_t i = 0; i < 4; ++i) {
    std::memcpy(digits + 2 * i, kHexPairs.digits[(address >> (24 - 8 * i)) & 0xFF], 2);
  }
}
#endif

constexpr char kPrefix[] = {'a', 'd', 'd', 'r', 'e', 's', 's', ' ', '=', ' '};

// Keeps the newest line, and shows it if it is due (or `now`).
void showNewest(ProgressDisplay& display, bool now) {
  if (display.used == 0) return;
  const char* newest = display.buffer + display.used - kProgressLineLength;
  const auto time = std::chrono::steady_clock::now();
  if (!now && time < display.nextShow) {
    std::memmove(display.buffer, newest, kProgressLineLength);
    display.used = kProgressLineLength;
    return;
  }
  std::fwrite(newest, 1, kProgressLineLength, display.target.stream);
  std::fflush(display.target.stream);
  display.used = 0;
  display.shownAny = true;
  display.nextShow = time + display.interval;
}

// Once a buffer full: kept out of the per-line path.
[[gnu::noinline]] void handOver(ProgressDisplay& display, bool now) {
  if (display.target.interactive) return showNewest(display, now);
  if (display.used > 0) {
    std::fwrite(display.buffer, 1, display.used, display.target.stream);
    display.shownAny = true;
  }
  display.used = 0;
}

}  // namespace

void formatProgressLine(char* line, std::uint32_t address) {
  std::memcpy(line, kPrefix, sizeof kPrefix);
  formatAddress(line + sizeof kPrefix, address);
  line[kProgressLineLength - 1] = '\r';
}

// Formats straight into the buffer: a cached line patched in place and
// then copied makes the copy wait for the patch to land.
void showProgress(ProgressDisplay& display, std::uint32_t address) {
  if (display.used + kProgressLineLength > sizeof display.buffer) handOver(display, false);
  formatProgressLine(display.buffer + display.used, address);
  display.used += kProgressLineLength;
}

// Redirected, a long text goes to the stream as it is, without a copy.
void showProgressText(ProgressDisplay& display, const char* text, std::size_t length) {
  if (length == 0) return;
  if (display.target.interactive) {
    std::memcpy(display.buffer, text + length - kProgressLineLength, kProgressLineLength);
    display.used = kProgressLineLength;
    return showNewest(display, false);
  }
  if (display.used + length <= sizeof display.buffer) {
    std::memcpy(display.buffer + display.used, text, length);
    display.used += length;
    return;
  }
  handOver(display, true);
  std::fwrite(text, 1, length, display.target.stream);
  display.shownAny = true;
}

void flushProgress(ProgressDisplay& display) {
  handOver(display, true);
  std::fflush(display.target.stream);
}

void endProgress(ProgressDisplay& display) {
  flushProgress(display);
  if (display.target.interactive && display.shownAny) {
    std::fwrite("\n", 1, 1, display.target.stream);
    std::fflush(display.target.stream);
  }
  if (display.target.lineOpen != nullptr) *display.target.lineOpen = !display.target.interactive && display.shownAny;
}

}  // namespace marvolix
