// Bytes in use over time for every context, kept at a bounded resolution while the log
// streams past: samples fall into equal time buckets, and when the time range outgrows the
// buckets their width doubles and neighbours merge. Each bucket keeps the first, lowest,
// highest and last value seen in it, so peaks survive any amount of merging.
#pragma once

#include <cstdint>
#include <vector>

#include "Timestamp.h"

namespace zindle::logtool {

struct UsageBucket {
    uint64_t first = 0;
    uint64_t low = 0;
    uint64_t high = 0;
    uint64_t last = 0;
    bool used = false;
};

class UsageSeries {
  public:
    static constexpr size_t kMaxBuckets = 2048;

    void Add(uint32_t series, Milliseconds time, uint64_t value);

    bool Empty() const { return !started_; }
    Milliseconds Start() const { return start_; }
    Milliseconds Width() const { return width_; }
    // Time just past the last bucket holding a sample.
    Milliseconds End() const { return start_ + static_cast<Milliseconds>(usedBuckets_) * width_; }
    size_t BucketCount() const { return usedBuckets_; }
    // The buckets of series (empty when it never had a sample), BucketCount() long at most.
    const std::vector<UsageBucket>& Buckets(uint32_t series) const;

  private:
    void Widen();

    std::vector<std::vector<UsageBucket>> buckets_;
    Milliseconds start_ = 0;
    Milliseconds width_ = 1;
    size_t usedBuckets_ = 0;
    bool started_ = false;
};

}  // namespace zindle::logtool
