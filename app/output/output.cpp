#include "app/output/output.h"

#include <cstdio>

#include "app/platform/signal_cleanup.h"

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
  output.state.reset();
}

}  // namespace marvolix
