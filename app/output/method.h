#pragma once

// How the image reaches the output's name, chosen once from what the name
// and its directory are, before anything is touched; the same rules on every
// platform (method.cpp), the calls in each platform's output_*.cpp.
namespace marvolix {

// What the output's name was found to lead to.
struct OutputFacts {
  bool exists = false;                 // something is there already
  bool regular = false;                // a disk file, not a pipe or a device
  bool hardLinked = false;             // other names show the same file
  bool mountPoint = false;             // mounted over the name: it cannot be renamed over
  bool directoryAppendOnly = false;    // the directory takes new names but lets none go
  bool cannotBeEmptied = false;        // an append-only or immutable file
  bool heldOpenSharingWrites = false;  // another program writes or may write it, and keeps it from being replaced
  bool heldOpenExclusively = false;    // another program holds it and lets nobody write it
};

enum class OutputMethod {
  Direct,      // a pipe or a device: written straight into it
  Replace,     // a new file, put in the name's place when complete
  LinkAtName,  // a new file given the name itself when complete: a new name in an append-only directory
  InPlace,     // the earlier file itself, locked and emptied first
  Refuse,      // "Write File Open Error" at once
};

// The method for what the name leads to.
OutputMethod chooseOutputMethod(const OutputFacts& facts);

// When the new file of Replace cannot be made, or cannot be made to look
// like the earlier one, for lack of permission: the earlier file in place,
// or a refusal when there is none.
OutputMethod methodAfterRefusal(const OutputFacts& facts);

}  // namespace marvolix
