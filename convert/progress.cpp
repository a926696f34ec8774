#include "convert/progress.h"

#include <cstring>

#include "convert/simd.h"

namespace marvolix {
namespace {

constexpr char kPrefix[] = {'a', 'd', 'd', 'r', 'e', 's', 's', ' ', '=', ' '};

#if MARVOLIX_SSE2
// Each byte of `nibbles` (0 to 15) as an upper-case hex digit: '0' + n, and
// 7 more from 10 on to reach 'A'.
inline __m128i hexDigits(__m128i nibbles) {
  const __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(nibbles, _mm_set1_epi8(9)), _mm_set1_epi8(7));
  return _mm_add_epi8(_mm_add_epi8(nibbles, _mm_set1_epi8('0')), letters);
}

// All eight digits in one vector: a table lookup per pair costs twice the
// instructions.
void formatAddress(char* digits, std::uint32_t address) {
  const __m128i bytes = _mm_cvtsi32_si128(static_cast<int>(__builtin_bswap32(address)));
  const __m128i high = _mm_and_si128(_mm_srli_epi16(bytes, 4), _mm_set1_epi8(0x0F));
  const __m128i low = _mm_and_si128(bytes, _mm_set1_epi8(0x0F));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(digits), hexDigits(_mm_unpacklo_epi8(high, low)));
}

// The lines of four addresses at once, each the prefix, then its digits,
// then the carriage return. Writes up to 16 bytes past the fourth line.
void formatFourLines(char* out, const std::uint32_t* addresses) {
  __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(addresses));
  // Each address most significant byte first: swap the halves, then the
  // bytes of each half.
  bytes = _mm_shufflehi_epi16(_mm_shufflelo_epi16(bytes, 0xB1), 0xB1);
  bytes = _mm_or_si128(_mm_slli_epi16(bytes, 8), _mm_srli_epi16(bytes, 8));
  const __m128i high = _mm_and_si128(_mm_srli_epi16(bytes, 4), _mm_set1_epi8(0x0F));
  const __m128i low = _mm_and_si128(bytes, _mm_set1_epi8(0x0F));
  const __m128i firstTwo = hexDigits(_mm_unpacklo_epi8(high, low));
  const __m128i lastTwo = hexDigits(_mm_unpackhi_epi8(high, low));
  const __m128i prefix = _mm_loadu_si128(reinterpret_cast<const __m128i*>("address =       "));
  for (std::size_t i = 0; i < 4; ++i) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * kProgressLineLength), prefix);
    out[i * kProgressLineLength + kProgressLineLength - 1] = '\r';
  }
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + sizeof kPrefix), firstTwo);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + kProgressLineLength + sizeof kPrefix),
                   _mm_unpackhi_epi64(firstTwo, firstTwo));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 2 * kProgressLineLength + sizeof kPrefix), lastTwo);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 3 * kProgressLineLength + sizeof kPrefix),
                   _mm_unpackhi_epi64(lastTwo, lastTwo));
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
  std::memcpy(digits, kHexPairs.digits[address >> 24], 2);
  std::memcpy(digits + 2, kHexPairs.digits[(address >> 16) & 0xFF], 2);
  std::memcpy(digits + 4, kHexPairs.digits[(address >> 8) & 0xFF], 2);
  std::memcpy(digits + 6, kHexPairs.digits[address & 0xFF], 2);
}

void formatFourLines(char* out, const std::uint32_t* addresses) {
  for (std::size_t i = 0; i < 4; ++i) formatProgressLine(out + i * kProgressLineLength, addresses[i]);
}
#endif

// Room past the text for formatFourLines: three lines and a vector.
constexpr std::size_t kFormatSlack = 3 * kProgressLineLength + 16;
static_assert(kWaitingLines % 4 == 0);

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

// The waiting lines as text after the text. Interactive, only the newest
// counts: it replaces the text.
void formatWaiting(ProgressDisplay& display) {
  if (display.waiting == 0) return;
  if (display.target.interactive) {
    formatProgressLine(display.buffer, display.addresses[display.waiting - 1]);
    display.used = kProgressLineLength;
    display.waiting = 0;
    return;
  }
  if (display.used + display.waiting * kProgressLineLength + kFormatSlack > sizeof display.buffer) {
    handOver(display, false);
  }
  for (std::size_t i = 0; i < display.waiting; i += 4) {
    formatFourLines(display.buffer + display.used + i * kProgressLineLength, display.addresses + i);
  }
  display.used += display.waiting * kProgressLineLength;
  display.waiting = 0;
}

// Once every kWaitingLines lines: kept out of the per-line path.
[[gnu::noinline]] void takeWaiting(ProgressDisplay& display) {
  formatWaiting(display);
  if (display.target.interactive) showNewest(display, false);
}

}  // namespace

void formatProgressLine(char* line, std::uint32_t address) {
  std::memcpy(line, kPrefix, sizeof kPrefix);
  formatAddress(line + sizeof kPrefix, address);
  line[kProgressLineLength - 1] = '\r';
}

// Four at a time while a line follows the four, so that what is written
// past them is written again.
void formatProgressLines(char* text, const std::uint32_t* addresses, std::size_t count) {
  std::size_t i = 0;
  for (; i + 4 < count; i += 4) formatFourLines(text + i * kProgressLineLength, addresses + i);
  for (; i < count; ++i) formatProgressLine(text + i * kProgressLineLength, addresses[i]);
}

// Only the address, on every line: the text is made for many lines at once.
void showProgress(ProgressDisplay& display, std::uint32_t address) {
  if (display.waiting == kWaitingLines) takeWaiting(display);
  display.addresses[display.waiting++] = address;
}

// Redirected, a long text goes to the stream as it is, without a copy.
void showProgressText(ProgressDisplay& display, const char* text, std::size_t length) {
  if (length == 0) return;
  formatWaiting(display);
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
  formatWaiting(display);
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
