/*
 * Discards an output through a caller-supplied undo, run before the stream closes and the state
 * goes.
 */
#include "app/output_file.h"

#include <cstdio>

#include "app/signal_cleanup.h"

namespace marvolix {

void discardBy(Output& output, void (*undo)(const OutputState& state)) {
  if (!output.state) return;
  {
    const CleanupHeld held;
    undo(*output.state);
    disarmCleanup();
    if (output.image.stream != nullptr) std::fclose(output.image.stream);
  }
  output.image.stream = nullptr;
  // With the state gone, a second discard returns at once.
  output.state.reset();
}

}  // namespace marvolix
