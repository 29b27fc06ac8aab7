// A private heap for one test, destroyed at its end whatever is still live in it.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "platform/native.h"

namespace zindle::platform {

struct HeapDeleter {
    void operator()(PrivateHeap* heap) const { DestroyPrivateHeap(heap); }
};
using HeapPtr = std::unique_ptr<PrivateHeap, HeapDeleter>;

inline HeapPtr MakeHeap() {
    HeapPtr heap(native::CreatePrivateHeap());
    EXPECT_NE(heap, nullptr);
    return heap;
}

}  // namespace zindle::platform
