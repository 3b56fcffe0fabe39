/** @file
  A time limit for busy waits, counted in microseconds on TimerLib's
  performance counter. The counter may count up or down and wraps at the
  ends its properties give, so the time is summed step by step between
  reads instead of being taken as the difference to the first one.
**/
#pragma once

#include <Cxx/Edk2.h>

extern "C" {
#include <Library/TimerLib.h>
}

namespace vk {

class Deadline {
public:
  explicit Deadline (UINT64 MicroSeconds) noexcept
  {
    const UINT64 Frequency = GetPerformanceCounterProperties (&mStart, &mEnd);
    // At most a few GHz times a few seconds: the product stays far below 2^64.
    mLimit = Frequency * MicroSeconds / 1000000;
    mLast  = GetPerformanceCounter ();
  }

  // Whether more than the limit has passed since construction. Each call
  // reads the counter once.
  [[nodiscard]] bool Passed () noexcept
  {
    const UINT64 Now = GetPerformanceCounter ();
    mElapsed += Step (mLast, Now);
    mLast     = Now;
    return mElapsed > mLimit;
  }

private:
  // Ticks from Before to Now, one wrap at most between two reads.
  UINT64 Step (UINT64 Before, UINT64 Now) const noexcept
  {
    if (mStart <= mEnd) {
      return Now >= Before ? Now - Before : (mEnd - Before) + (Now - mStart) + 1;
    }
    return Before >= Now ? Before - Now : (Before - mEnd) + (mStart - Now) + 1;
  }

  UINT64  mStart   = 0;
  UINT64  mEnd     = 0;
  UINT64  mLimit   = 0;
  UINT64  mLast    = 0;
  UINT64  mElapsed = 0;
};

}  // namespace vk
