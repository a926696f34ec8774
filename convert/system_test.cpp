/*
 * Checks the system layer with a real thread, file and pipe. The thread's work reports through a
 * struct on the test's stack, and the read test mixes reads at offsets with a plain one to show
 * that they share no position.
 */
#include "convert/system.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/test_streams.h"

namespace marvolix {
namespace {

// The thread runs, is joined, and runs with every signal blocked, so that a
// terminating signal is always handled on the thread that started it.
TEST(SystemThread, RunsWithSignalsBlockedAndIsJoined) {
  struct Seen {
    bool ran = false;
    bool intBlocked = false;
    bool termBlocked = false;
  } seen;
  system::Thread thread;
  ASSERT_TRUE(system::startThread(
      thread,
      [](void* argument) {
        Seen& s = *static_cast<Seen*>(argument);
        sigset_t mask;
        // With a null set the call changes nothing and only reports the calling thread's mask.
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        s.ran = true;
        s.intBlocked = sigismember(&mask, SIGINT) == 1;
        s.termBlocked = sigismember(&mask, SIGTERM) == 1;
      },
      &seen));
  // Joining first makes the worker's writes to `seen` visible to the checks below.
  system::joinThread(thread);
  EXPECT_TRUE(seen.ran);
  EXPECT_TRUE(seen.intBlocked && seen.termBlocked);
  EXPECT_FALSE(thread.running);
  sigset_t mine;
  pthread_sigmask(SIG_BLOCK, nullptr, &mine);
  EXPECT_EQ(sigismember(&mine, SIGINT), 0) << "the starting thread's mask must be restored";
}

TEST(SystemRead, AtAnOffsetLeavesThePositionAndStopsAtTheEnd) {
  std::FILE* file = testing::fileHolding("0123456789");
  ASSERT_EQ(std::fseek(file, 3, SEEK_SET), 0);
  const std::optional<system::Extent> extent = system::offsetReadable(file);
  ASSERT_TRUE(extent);
  EXPECT_EQ(extent->position, 3U);
  EXPECT_EQ(extent->end, 10U);
  char buffer[16] = {};
  EXPECT_EQ(system::readAt(file, buffer, 4, 5), 4);
  EXPECT_EQ(std::string(buffer, 4), "5678");
  EXPECT_EQ(system::readAt(file, buffer, 16, 8), 2) << "fewer bytes only at the end";
  // Bytes 3 to 9 are left, 7 in all, only because offsetReadable seeks back after finding the end.
  EXPECT_EQ(system::readSome(file, buffer, 16), 7) << "reading goes on where it stood";
  EXPECT_EQ(std::string(buffer, 7), "3456789");
  std::fclose(file);

  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  std::FILE* piped = fdopen(ends[0], "rb");
  EXPECT_FALSE(system::offsetReadable(piped)) << "a pipe cannot be read at an offset";
  // This closes ends[0] too, so only the write end remains.
  std::fclose(piped);
  close(ends[1]);
}

}  // namespace
}  // namespace marvolix
