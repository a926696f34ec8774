#include "app/output/method.h"

namespace marvolix {

OutputMethod chooseOutputMethod(const OutputFacts& facts) {
  if (!facts.exists) return facts.directoryAppendOnly ? OutputMethod::LinkAtName : OutputMethod::Replace;
  if (!facts.regular) return OutputMethod::Direct;
  // Writing in place empties the earlier file first, which these refuse.
  if (facts.cannotBeEmptied || facts.heldOpenExclusively) return OutputMethod::Refuse;
  // A new file can never take the place of these: a hidden one would be
  // written whole and then refused, and in an append-only directory left
  // behind for good.
  if (facts.hardLinked || facts.mountPoint || facts.directoryAppendOnly || facts.heldOpenSharingWrites) {
    return OutputMethod::InPlace;
  }
  return OutputMethod::Replace;
}

OutputMethod methodAfterRefusal(const OutputFacts& facts) {
  return facts.exists ? OutputMethod::InPlace : OutputMethod::Refuse;
}

}  // namespace marvolix
