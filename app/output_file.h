#pragma once

#include <cstdio>
#include <memory>
#include <mutex>

// The image's output: opened before the run, made visible under its name
// only once complete. output_file_posix.cpp and output_file_windows.cpp
// behind it.
namespace marvolix {

struct OutputState;  // each platform's own
struct OutputStateDeleter {
  void operator()(OutputState* state) const;
};

// One run's output, written through `stream` (unbuffered).
struct Output {
  std::FILE* stream = nullptr;
  bool mayLeaveHoles = false;       // an empty regular file: gaps may be seeked over
  bool mainThreadOnly = false;      // written in place: every write on the caller's thread
  std::mutex* writeLock = nullptr;  // to hold around each write, when set
  std::unique_ptr<OutputState, OutputStateDeleter> state;
};

enum class OutputOpened { Ready, SameFile, Failed };
enum class OutputCommitted { Done, SameFile, Failed };

// Opens `name` for the image: a new file that replaces a regular or missing
// one, the earlier file itself where a new one could not look the same, a
// pipe or device directly. SameFile for the input or standard output;
// touches nothing unless Ready.
OutputOpened openOutput(const char* name, std::FILE* input, Output& output);

// Makes the complete image appear under the name and closes it. SameFile
// when the name now leads to the input; on anything but Done the output
// was discarded as by discardOutput.
OutputCommitted commitOutput(Output& output);

// Closes the output, removing only the file this run created: the name
// shows what it showed before, or, written in place, an empty file.
void discardOutput(Output& output);

}  // namespace marvolix
