// Linked into the unit tests: a test that runs past its time (a stop never
// set, a wake-up lost between threads) fails with a message instead of
// hanging. MARVOLIX_WATCHDOG_SECONDS sets the time, 60 by default; the
// stress runs under ThreadSanitizer set more.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

class Watchdog : public ::testing::EmptyTestEventListener {
 public:
  Watchdog() {
    const char* setting = std::getenv("MARVOLIX_WATCHDOG_SECONDS");
    limit_ = std::chrono::seconds(setting != nullptr ? std::atoi(setting) : 60);
  }
  ~Watchdog() override { stop(); }

  // Started with the first test: listing the tests starts none.
  void OnTestStart(const ::testing::TestInfo& test) override {
    if (!thread_.joinable()) thread_ = std::thread([this] { watch(); });
    const std::lock_guard<std::mutex> lock(mutex_);
    name_ = std::string(test.test_suite_name()) + "." + test.name();
    deadline_ = std::chrono::steady_clock::now() + limit_;
    running_ = true;
    changed_.notify_all();
  }

  void OnTestEnd(const ::testing::TestInfo&) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    changed_.notify_all();
  }

  void OnTestProgramEnd(const ::testing::UnitTest&) override { stop(); }

 private:
  void stop() {
    if (!thread_.joinable()) return;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
      changed_.notify_all();
    }
    thread_.join();
  }

  // Each wait has its stop in its own condition: a test's end, or the
  // program's.
  void watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return running_ || quit_; });
      if (quit_) return;
      if (!changed_.wait_until(lock, deadline_, [this] { return !running_ || quit_; })) {
        std::printf("\nWATCHDOG: %s ran past %lld s: a stop or a wake-up was lost; the test FAILED\n", name_.c_str(),
                    static_cast<long long>(limit_.count()));
        std::fflush(stdout);
        std::_Exit(1);
      }
    }
  }

  std::chrono::seconds limit_{60};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string name_;
  std::chrono::steady_clock::time_point deadline_;
  bool running_ = false;
  bool quit_ = false;
  std::thread thread_;
};

// gtest_main runs the tests after every static initialiser: appended here,
// the listener sees each of them.
[[maybe_unused]] const bool kWatching = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new Watchdog);
  return true;
}();

}  // namespace
