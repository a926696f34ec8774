#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace marvolix {

// The running "address = XXXXXXXX\r" display. Lines are collected in a
// buffer and handed to the stream in batches; for an interactive stream the
// run also flushes before every read of its input, so the screen never lags
// behind by more than the work on one block. The display is only a display:
// a stream that fails to take it (closed, a broken pipe) is ignored.
struct ProgressDisplay {
  std::FILE* stream = nullptr;
  bool interactive = false;
  std::size_t used = 0;
  char buffer[16 * 1024];
};

// "address = " + eight digits + "\r".
inline constexpr std::size_t kProgressLineLength = 19;

void showProgress(ProgressDisplay& display, std::uint32_t address);

// Hands every collected line to the stream and flushes it.
void flushProgress(ProgressDisplay& display);

}  // namespace marvolix
