#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "convert/record.h"

namespace marvolix {

// Where the progress lines go, and whether a person watches them.
struct ProgressTarget {
  std::FILE* stream = nullptr;
  bool interactive = false;
  // When given, set by endProgress: whether the text ends inside a line (a
  // redirected progress line's bare carriage return), so that the caller
  // can start a later message on a line of its own.
  bool* lineOpen = nullptr;
};

// A person reads no faster: an interactive display shows its newest line at
// most this often, and drops the lines that would be overwritten unseen.
inline constexpr std::chrono::milliseconds kShowInterval{50};

// Addresses gathered before they are formatted into text, four at a time.
inline constexpr std::size_t kWaitingLines = 256;

// The running "address = XXXXXXXX\r" display. Lines are collected and handed
// to the stream in batches, every one of them unless the target is
// interactive; a stream that fails to take them (closed, a broken pipe) is
// ignored, as the display is only a display.
struct ProgressDisplay {
  ProgressTarget target;
  std::chrono::steady_clock::duration interval = kShowInterval;
  std::chrono::steady_clock::time_point nextShow{};
  bool shownAny = false;    // a line stands on the terminal, or (redirected) text was written
  std::size_t waiting = 0;  // the lines of addresses[0, waiting) follow the text
  std::uint32_t addresses[kWaitingLines]{};
  std::size_t used = 0;  // text in buffer
  char buffer[16 * 1024];
};

// Binds a display that has shown nothing to `target`.
void bindProgressDisplay(ProgressDisplay& display, const ProgressTarget& target);

// The room for the addresses of the lines a kernel's batch takes, and the
// addresses it stored there, which are then shown as showProgress would.
void lendAddressRoom(ProgressDisplay& display, RecordBatch& batch);
void takeBatchAddresses(ProgressDisplay& display, const RecordBatch& batch);

// "address = " + eight digits + "\r".
inline constexpr std::size_t kProgressLineLength = 19;

// Writes the progress line for `address` at `line` (kProgressLineLength bytes).
void formatProgressLine(char* line, std::uint32_t address);

// The progress lines of `count` addresses, one after another at `text`
// (count * kProgressLineLength bytes), made four at a time.
void formatProgressLines(char* text, const std::uint32_t* addresses, std::size_t count);

// Shows the progress line for `address` after the lines before it.
void showProgress(ProgressDisplay& display, std::uint32_t address);

// Shows `text`, whole progress lines, as if each had gone through showProgress.
void showProgressText(ProgressDisplay& display, const char* text, std::size_t length);

// Hands the collected lines to the stream now (interactive: the newest one,
// unless shown already) and flushes it.
void flushProgress(ProgressDisplay& display);

// flushProgress; then, on an interactive target where a line was shown, a
// line end, so that the next text starts on a line of its own; sets
// *target.lineOpen.
void endProgress(ProgressDisplay& display);

}  // namespace marvolix
