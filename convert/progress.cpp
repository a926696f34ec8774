#include "convert/progress.h"

#include <cstring>

#include "convert/progress_format.h"

namespace marvolix {
namespace {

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
  std::memcpy(line, kProgressPrefix, sizeof kProgressPrefix);
  formatAddress(line + sizeof kProgressPrefix, address);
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

void bindProgressDisplay(ProgressDisplay& display, const ProgressTarget& target) { display.target = target; }

void lendAddressRoom(ProgressDisplay& display, RecordBatch& batch) {
  batch.addresses = display.addresses + display.waiting;
  batch.addressesEnd = display.addresses + kWaitingLines;
}

void takeBatchAddresses(ProgressDisplay& display, const RecordBatch& batch) {
  display.waiting = static_cast<std::size_t>(batch.addresses - display.addresses);
}

}  // namespace marvolix
