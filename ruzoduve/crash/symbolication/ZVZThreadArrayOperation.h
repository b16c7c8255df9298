#pragma once
// ZVZThreadArrayOperation — one step of symbolication over the frames of a crash record:
// one array per thread, in record order, each holding that thread's frames in order. The
// steps of one file share the same frames and run one after another on the caller's thread
// (start() runs main() at once), so each step sees what the previous one wrote.
#include <functional>
#include <memory>
#include <vector>

#include "ruzoduve/crash/RUZStackFrame.h"

using ZVZThreadArray = std::vector<std::vector<RUZStackFrame>>;

class ZVZThreadArrayOperation {
  public:
    explicit ZVZThreadArrayOperation(std::shared_ptr<ZVZThreadArray> threadArray)
        : threadArray_(std::move(threadArray)) {}
    virtual ~ZVZThreadArrayOperation() = default;

    const std::shared_ptr<ZVZThreadArray>& threadArray() const { return threadArray_; }

    void start() { main(); }
    virtual void main() = 0;

    // Every frame, thread by thread, in order.
    void enumerateFramesWithBlock(const std::function<void(RUZStackFrame&)>& block) {
        if (!threadArray_) return;
        for (auto& thread : *threadArray_)
            for (auto& frame : thread) block(frame);
    }

  private:
    std::shared_ptr<ZVZThreadArray> threadArray_;
};
