#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "app/output/carry_over_windows.h"
#include "app/output/method.h"
#include "app/output/new_file_windows.h"
#include "app/output/output.h"
#include "app/output/signal_undo_windows.h"
#include "app/output/target_windows.h"
#include "app/platform/signal_cleanup.h"
#include "app/platform/text_windows.h"

namespace marvolix {

struct OutputState {
  OutputMethod method = OutputMethod::Direct;
  HANDLE handle = INVALID_HANDLE_VALUE;  // the image's file; the stream has a second handle
  FileIdentity earlier;                  // replacing: the earlier file, for the image should the rename be refused
  std::wstring finalName;                // where the name leads, links followed
  bool hadEarlier = false;
  DWORD earlierAttributes = 0;
  LARGE_INTEGER earlierCreated{};  // set on the new file before the rename
  FileIdentity input;
  LongWaitNotice onLongWait = nullptr;
  const char* shownName = "";  // as the user gave it
};

void OutputStateDeleter::operator()(OutputState* state) const {
  if (state->handle != INVALID_HANDLE_VALUE) CloseHandle(state->handle);
  delete state;
}

namespace {

// Locks `file` against other runs of the tool, waiting for one that holds
// it; after about a second tells `onLongWait`, once. Not with the cleanup
// held: Ctrl+C must still end a run that waits.
bool lockWaiting(HANDLE file, LongWaitNotice onLongWait, const char* name) {
  OVERLAPPED whole{};
  if (onLongWait != nullptr) {
    for (int tries = 0; tries <= 20; ++tries) {
      if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) {
        return true;
      }
      if (GetLastError() != ERROR_LOCK_VIOLATION) return false;
      Sleep(50);
    }
    onLongWait(name);
  }
  return LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole) != 0;
}

OutputOpened openInPlace(HANDLE existing, OutputState& state, Output& output) {
  state.method = OutputMethod::InPlace;
  state.handle = existing;
  output.image.stream = streamFor(existing);
  if (output.image.stream == nullptr) return OutputOpened::Failed;
  const bool locked = lockWaiting(existing, state.onLongWait, state.shownName);
  const CleanupHeld held;
  if (!locked || !emptyFile(existing)) {
    std::fclose(output.image.stream);
    output.image.stream = nullptr;
    return OutputOpened::Failed;
  }
  armFor(existing, true);
  output.image.mainThreadOnly = true;
  output.image.writeLock = cleanupWriteLock();
  return OutputOpened::Ready;
}

OutputOpened openReplacing(HANDLE existing, const OutputFacts& facts, OutputState& state, Output& output) {
  const HANDLE temp = createTemp(state.finalName);
  if (temp == INVALID_HANDLE_VALUE) {
    // A directory that takes no new file, and a file that may be written.
    if (GetLastError() == ERROR_ACCESS_DENIED && methodAfterRefusal(facts) == OutputMethod::InPlace) {
      return openInPlace(existing, state, output);
    }
    if (existing != INVALID_HANDLE_VALUE) CloseHandle(existing);
    return OutputOpened::Failed;
  }
  if (!nameFitsVolume(temp, state.finalName)) {
    CloseHandle(temp);  // marked for deletion since its making
    if (existing != INVALID_HANDLE_VALUE) CloseHandle(existing);
    return OutputOpened::Failed;
  }
  const bool carried = !facts.exists || copyAccessList(state.finalName, temp);
  std::FILE* stream = carried ? streamFor(temp) : nullptr;
  if (stream == nullptr) {
    CloseHandle(temp);  // marked for deletion since its making
    if (!carried) return openInPlace(existing, state, output);
    if (existing != INVALID_HANDLE_VALUE) CloseHandle(existing);
    return OutputOpened::Failed;
  }
  // Not held open: Wine refuses a rename over an open file.
  state.earlier = identify(existing);
  if (existing != INVALID_HANDLE_VALUE) CloseHandle(existing);
  state.method = OutputMethod::Replace;
  state.handle = temp;
  output.image.stream = stream;
  armFor(temp, false);
  return OutputOpened::Ready;
}

// Whether the output's name now leads to the input, moved there during the
// run: the rename would then make the input vanish.
bool nameLeadsToInput(const OutputState& state) { return leadsTo(state.finalName, state.input); }

bool copyContents(HANDLE from, HANDLE to) {
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(from, start, nullptr, FILE_BEGIN)) return false;
  std::vector<char> block(65536);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(from, block.data(), static_cast<DWORD>(block.size()), &got, nullptr)) return false;
    if (got == 0) return true;
    DWORD put = 0;
    if (!WriteFile(to, block.data(), got, &put, nullptr) || put != got) return false;
  }
}

// The rename was refused for a reason nobody could foresee: the complete
// image goes into the earlier file by the rules of writing in place.
bool intoEarlierInPlace(const OutputState& state) {
  const HANDLE earlier = state.earlier.known ? openExisting(state.finalName) : INVALID_HANDLE_VALUE;
  if (earlier == INVALID_HANDLE_VALUE) return false;
  bool written = false;
  if (sameFile(identify(earlier), state.earlier)) {
    written = lockWaiting(earlier, nullptr, "");
    {
      const CleanupHeld held;
      written = written && emptyFile(earlier);
      armFor(earlier, true);
    }
    written = written && copyContents(state.handle, earlier);
    const CleanupHeld held;
    if (!written) emptyFile(earlier);
    disarmCleanup();
  }
  CloseHandle(earlier);
  return written;
}

bool renameByHandle(HANDLE temp, const std::wstring& finalName) {
  const std::size_t bytes = sizeof(FILE_RENAME_INFO) + finalName.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(bytes, 0);
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->ReplaceIfExists = TRUE;
  rename->FileNameLength = static_cast<DWORD>(finalName.size() * sizeof(wchar_t));
  finalName.copy(rename->FileName, finalName.size());
  return SetFileInformationByHandle(temp, FileRenameInfo, rename, static_cast<DWORD>(bytes)) != 0;
}

// The new file takes the earlier file's look, then its name by a rename
// through its own handle. Not ReplaceFileW: it opens the new file without
// sharing, which the handle held for the cleanup refuses (under Wine on
// every run), and closing that handle first would let a killed run leave
// the hidden file behind.
bool putInPlace(const OutputState& state) {
  if (!carryLook(state.handle, state.hadEarlier, state.earlierAttributes, state.earlierCreated)) return false;
  if (!markForDeletion(state.handle, false)) return false;
  if (renameByHandle(state.handle, state.finalName)) return true;
  markForDeletion(state.handle);
  return false;
}

OutputCommitted commitReplacing(const OutputState& state, std::FILE* stream) {
  OutputCommitted committed = OutputCommitted::Failed;
  bool refused = false;
  {
    const CleanupHeld held;
    // The input can still be moved here between this look and the rename, a
    // window of two system calls; the rename would then replace it.
    if (nameLeadsToInput(state)) {
      committed = OutputCommitted::SameFile;
    } else if (std::fflush(stream) == 0) {
      refused = !putInPlace(state);
      if (!refused) committed = OutputCommitted::Done;
    }
    if (committed != OutputCommitted::Done) markForDeletion(state.handle);
    disarmCleanup();
  }
  if (refused && intoEarlierInPlace(state)) committed = OutputCommitted::Done;
  if (std::fclose(stream) != 0 && committed == OutputCommitted::Done && !refused) committed = OutputCommitted::Failed;
  return committed;
}

// A failed close, or the input moved onto the name meanwhile, empties the
// file before the lock is let go, as a failure during the run would.
OutputCommitted commitInPlace(const OutputState& state, std::FILE* stream) {
  const CleanupHeld held;
  OutputCommitted committed = OutputCommitted::Failed;
  if (std::fclose(stream) == 0) committed = nameLeadsToInput(state) ? OutputCommitted::SameFile : OutputCommitted::Done;
  if (committed != OutputCommitted::Done) emptyFile(state.handle);
  disarmCleanup();
  return committed;
}

// What the name leads to, as the shared rules need it.
OutputFacts factsOf(HANDLE existing, const BY_HANDLE_FILE_INFORMATION& info, const OutputState& state) {
  OutputFacts facts;
  facts.exists = true;
  facts.regular = true;
  facts.hardLinked = info.nNumberOfLinks > 1;
  facts.heldOpenSharingWrites = heldAgainstReplacing(state.finalName);
  (void)existing;
  return facts;
}

OutputOpened openExistingFile(HANDLE existing, OutputState& state, Output& output) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!identify(existing).known || !GetFileInformationByHandle(existing, &info)) {
    state.handle = existing;  // not a disk file: written directly
    output.image.stream = streamFor(existing);
    return output.image.stream != nullptr ? OutputOpened::Ready : OutputOpened::Failed;
  }
  state.finalName = finalPathOf(existing, state.finalName);
  state.hadEarlier = true;
  state.earlierAttributes = info.dwFileAttributes & ~FILE_ATTRIBUTE_TEMPORARY;
  state.earlierCreated.LowPart = info.ftCreationTime.dwLowDateTime;
  state.earlierCreated.HighPart = static_cast<LONG>(info.ftCreationTime.dwHighDateTime);
  const OutputFacts facts = factsOf(existing, info, state);
  switch (chooseOutputMethod(facts)) {
    case OutputMethod::InPlace: return openInPlace(existing, state, output);
    case OutputMethod::Replace: return openReplacing(existing, facts, state, output);
    default: break;
  }
  CloseHandle(existing);
  return OutputOpened::Failed;
}

}  // namespace

OutputOpened openOutput(const char* name, std::FILE* input, Output& output, LongWaitNotice onLongWait) {
  output = Output{};
  std::unique_ptr<OutputState, OutputStateDeleter> state(new OutputState);
  const std::wstring wideName = wide(name);
  if (wideName.empty()) return OutputOpened::Failed;
  state->input = identify(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(input))));
  state->finalName = wideName;
  state->onLongWait = onLongWait;
  state->shownName = name;
  const HANDLE existing = openExisting(wideName);
  if (existing == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION) {
    OutputFacts held;  // by a program that lets nobody write it
    held.exists = held.regular = held.heldOpenExclusively = true;
    if (chooseOutputMethod(held) == OutputMethod::Refuse) return OutputOpened::Failed;
  }
  if (existing == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_NOT_FOUND) return OutputOpened::Failed;
  OutputOpened opened = OutputOpened::Failed;
  if (existing == INVALID_HANDLE_VALUE) {
    opened = openReplacing(existing, OutputFacts{}, *state, output);
  } else {
    const FileIdentity identity = identify(existing);
    if (sameFile(identity, state->input) || sameFile(identity, identify(GetStdHandle(STD_OUTPUT_HANDLE)))) {
      CloseHandle(existing);
      return OutputOpened::SameFile;
    }
    opened = openExistingFile(existing, *state, output);
  }
  if (opened == OutputOpened::Ready) output.state = std::move(state);
  return opened;
}

OutputCommitted commitOutput(Output& output) {
  const OutputState& state = *output.state;
  OutputCommitted committed = OutputCommitted::Failed;
  switch (state.method) {
    case OutputMethod::Direct:
      committed = std::fclose(output.image.stream) == 0 ? OutputCommitted::Done : OutputCommitted::Failed;
      break;
    case OutputMethod::Replace: committed = commitReplacing(state, output.image.stream); break;
    case OutputMethod::InPlace: committed = commitInPlace(state, output.image.stream); break;
    default: break;
  }
  output.image.stream = nullptr;
  output.state.reset();
  return committed;
}

void discardOutput(Output& output) {
  discardBy(output, [](const OutputState& state) {
    if (state.method == OutputMethod::InPlace) emptyFile(state.handle);
    if (state.method == OutputMethod::Replace) markForDeletion(state.handle);  // deleted as the stream closes
  });
}

}  // namespace marvolix
