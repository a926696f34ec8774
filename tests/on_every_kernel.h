// Tests that run once for each decoder kernel a build may hold, that kernel
// the decoder's fast path meanwhile: one test binary tests every kernel the
// processor runs, and says which it skipped.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "convert/record.h"

namespace marvolix::testing {

class OnEveryKernel : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    before_ = recordKernelInUse().name;
    if (!useRecordKernel(GetParam())) GTEST_SKIP() << "this processor runs no " << GetParam() << " kernel: NOT tested";
  }
  void TearDown() override { useRecordKernel(before_); }

 private:
  const char* before_ = "plain";
};

inline std::string kernelName(const ::testing::TestParamInfo<const char*>& kernel) { return kernel.param; }

// Instantiates the TEST_Ps of `suite` (an alias of OnEveryKernel) for every
// kernel, named after it.
#define MARVOLIX_ON_EVERY_KERNEL(suite)                                                         \
  INSTANTIATE_TEST_SUITE_P(Kernels, suite, ::testing::ValuesIn(::marvolix::kRecordKernelNames), \
                           ::marvolix::testing::kernelName)

}  // namespace marvolix::testing
