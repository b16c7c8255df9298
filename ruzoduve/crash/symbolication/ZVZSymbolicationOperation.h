/*
 * Holds the resolver by reference, so the caller must keep it alive as long as the operation.
 * main() hands each frame to updateStackFrame in thread order and ignores the result, so frames it
 * cannot name stay as they were.
 */
#pragma once
// ZVZSymbolicationOperation — names every frame through a symbol resolver.
#include "ruzoduve/crash/symbolication/ZVZSymbolResolver.h"
#include "ruzoduve/crash/symbolication/ZVZThreadArrayOperation.h"

class ZVZSymbolicationOperation : public ZVZThreadArrayOperation {
  public:
    ZVZSymbolicationOperation(std::shared_ptr<ZVZThreadArray> threadArray, ZVZSymbolResolver& resolver)
        : ZVZThreadArrayOperation(std::move(threadArray)), symbolResolver_(resolver) {}
    ZVZSymbolResolver& symbolResolver() const { return symbolResolver_; }
    void main() override {
        enumerateFramesWithBlock([this](RUZStackFrame& frame) { symbolResolver_.updateStackFrame(frame); });
    }

  private:
    ZVZSymbolResolver& symbolResolver_;
};
