#pragma once

#include <memory>

#include "convert/image_writer.h"

// The image's output: opened before the run, made visible under its name
// only once complete. The method comes from method.h; the calls are
// in output_posix.cpp and output_windows.cpp, on the parts beside them.
namespace marvolix {

struct OutputState;  // each platform's own
struct OutputStateDeleter {
  void operator()(OutputState* state) const;
};

// One run's output: what the image writer needs (the stream, unbuffered),
// and what the platform keeps to put the image in place.
struct Output {
  ImageOutput image;
  std::unique_ptr<OutputState, OutputStateDeleter> state;
};

enum class OutputOpened { Ready, SameFile, Failed };
enum class OutputCommitted { Done, SameFile, Failed };

// Called once, with the output's name, when the run has waited about a
// second for another run that writes the same file in place.
using LongWaitNotice = void (*)(const char* name);

// Opens `name` for the image by the method chosen for what it leads to.
// SameFile for the input or standard output; touches nothing unless Ready.
OutputOpened openOutput(const char* name, std::FILE* input, Output& output, LongWaitNotice onLongWait = nullptr);

// Makes the complete image appear under the name and closes it. SameFile
// when the name now leads to the input; on anything but Done the output
// was discarded as by discardOutput.
OutputCommitted commitOutput(Output& output);

// Closes the output, removing only the file this run created: the name
// shows what it showed before, or, written in place, an empty file.
void discardOutput(Output& output);

// discardOutput's order, for each platform's file (in output.cpp):
// `undo` runs and the cleanup is disarmed, then the stream closes, all with
// the cleanup held, so that a signal finds either its work to do or none.
void discardBy(Output& output, void (*undo)(const OutputState& state));

}  // namespace marvolix
