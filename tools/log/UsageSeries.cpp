/*
 * Sorts samples into time buckets that all series share. The first sample of any series fixes the
 * start; Add widens the buckets until a new time fits, then updates one bucket. Start and width
 * are common, so Widen must merge every series together.
 */
#include "UsageSeries.h"

#include <algorithm>

namespace zindle::logtool {

void UsageSeries::Add(uint32_t series, Milliseconds time, uint64_t value) {
    if (!started_) {
        started_ = true;
        start_ = time;
    }
    // Times that go backwards (files given out of order, a clock change) land in bucket 0.
    Milliseconds offset = std::max<Milliseconds>(time - start_, 0);
    // One sample may need several doublings: at offset 10000 the width goes from 1 to 8, giving
    // index 1250.
    while (offset / width_ >= static_cast<Milliseconds>(kMaxBuckets))
        Widen();
    const size_t index = static_cast<size_t>(offset / width_);
    if (series >= buckets_.size())
        buckets_.resize(series + 1);
    std::vector<UsageBucket>& line = buckets_[series];
    // Skipped buckets are created unused, which sets them apart from a value of 0.
    if (line.size() <= index)
        line.resize(index + 1);
    UsageBucket& bucket = line[index];
    if (!bucket.used) {
        bucket = {value, value, value, value, true};
    } else {
        bucket.low = std::min(bucket.low, value);
        bucket.high = std::max(bucket.high, value);
        bucket.last = value;
    }
    usedBuckets_ = std::max(usedBuckets_, index + 1);
}

void UsageSeries::Widen() {
    width_ *= 2;
    for (std::vector<UsageBucket>& line : buckets_) {
        const size_t merged = (line.size() + 1) / 2;
        for (size_t i = 0; i < merged; ++i) {
            // Merging in place works because slot i is written after 2i and 2i + 1 are read.
            const UsageBucket left = line[2 * i];
            const UsageBucket right = 2 * i + 1 < line.size() ? line[2 * i + 1] : UsageBucket{};
            // When both are used, first stays the left one's, being the earlier.
            UsageBucket out = left.used ? left : right;
            if (left.used && right.used) {
                out.low = std::min(left.low, right.low);
                out.high = std::max(left.high, right.high);
                out.last = right.last;
            }
            line[i] = out;
        }
        line.resize(merged);
    }
    usedBuckets_ = (usedBuckets_ + 1) / 2;
}

const std::vector<UsageBucket>& UsageSeries::Buckets(uint32_t series) const {
    // Static, so the returned reference stays valid.
    static const std::vector<UsageBucket> kNone;
    return series < buckets_.size() ? buckets_[series] : kNone;
}

}  // namespace zindle::logtool
