// A sweep of one fault over every point of a workload: a crash after the n-th write, or a failure
// of the n-th file call, for each n in turn. Each test gives the workload and what it must leave;
// the rows of its table give the variations (which fault, which code, how far apart the points).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>

#include "cfb/testing/fault_env.h"

namespace cfbtest {

struct FaultSweep {
  enum class Point { kCrashAfterWrite, kFailCall };
  const char* name = "";
  Point point = Point::kCrashAfterWrite;
  // For kFailCall: the code the call fails with, whether a failing write keeps half its bytes,
  // whether every later call fails too.
  cfb::Code code = cfb::Code::kIoError;
  bool short_write = false;
  bool sticky = false;
  uint64_t stride = 1;  // the points checked are 1, 1 + stride, ...
};

// The faults that put a sweep at point n.
inline cfb::FaultEnv::Faults FaultsAt(const FaultSweep& sweep, uint64_t n) {
  cfb::FaultEnv::Faults faults;
  if (sweep.point == FaultSweep::Point::kCrashAfterWrite) {
    faults.crash_after_writes = n;
  } else {
    faults.fail_call = n;
    faults.fail_code = sweep.code;
    faults.short_write = sweep.short_write;
    faults.sticky = sweep.sticky;
  }
  return faults;
}

// How many points a run with these counters offers the sweep: its writes or its calls.
inline uint64_t PointsIn(const FaultSweep& sweep, const cfb::FaultEnv::Counters& counters) {
  return sweep.point == FaultSweep::Point::kCrashAfterWrite ? counters.writes : counters.calls;
}

// Calls check(faults, n) at every point n of the sweep up to total, and stops at the first
// failure (a fatal assertion in check ends that point only). Returns the number of points run.
template <class Check>
size_t Sweep(const FaultSweep& sweep, uint64_t total, Check check) {
  size_t checked = 0;
  for (uint64_t n = 1; n <= total; n += sweep.stride) {
    check(FaultsAt(sweep, n), n);
    ++checked;
    if (::testing::Test::HasFailure()) break;
  }
  std::printf("%s: %zu fault points of %llu\n", sweep.name, checked, static_cast<unsigned long long>(total));
  return checked;
}

}  // namespace cfbtest
