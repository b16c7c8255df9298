/*
 * Wraps one function as an Operation: main() calls it when it is set and does nothing when it is
 * empty. make() builds the operation inside a shared_ptr.
 */
#pragma once
// dispatch::BlockOperation — an Operation that runs one function.

#include <functional>
#include <memory>

#include "platform/dispatch/Operation.h"

namespace dispatch {

class BlockOperation : public Operation {
public:
    explicit BlockOperation(std::function<void()> work) : work_(std::move(work)) {}
    static std::shared_ptr<BlockOperation> make(std::function<void()> work) {
        return std::make_shared<BlockOperation>(std::move(work));
    }
    void main() override {
        if (work_) work_();
    }

private:
    std::function<void()> work_;
};

}  // namespace dispatch
