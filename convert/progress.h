#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace marvolix {

// Where the progress lines go, and whether a person watches them.
struct ProgressTarget {
  std::FILE* stream = nullptr;
  bool interactive = false;
};

// The running "address = XXXXXXXX\r" display. Lines are collected and handed
// to the stream in batches; a stream that fails to take them (closed, a
// broken pipe) is ignored, as the display is only a display.
struct ProgressDisplay {
  ProgressTarget target;
  std::size_t used = 0;
  char buffer[16 * 1024];
};

// "address = " + eight digits + "\r".
inline constexpr std::size_t kProgressLineLength = 19;

void showProgress(ProgressDisplay& display, std::uint32_t address);

// Hands every collected line to the stream and flushes it.
void flushProgress(ProgressDisplay& display);

}  // namespace marvolix
