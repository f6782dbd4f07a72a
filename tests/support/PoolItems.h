#pragma once

// Items for tests that drive an HXWorkerPool directly, without a queue: a
// function made into a pool item, and a record of what the pool did with it
// (run or dropped, how often, on which thread). Internal tests only.

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "TestSupport.h"
#include "workers/HXWorkerPool.h"

namespace CrvHxTest {

/// What became of one pool item. Shared between the test and the item, so a
/// record outlives an item performed on a thread the test never joins.
class ItemRecord {
public:
    int runs() {
        std::lock_guard<std::mutex> lock(mutex);
        return runCount;
    }
    int drops() {
        std::lock_guard<std::mutex> lock(mutex);
        return dropCount;
    }
    /// The thread that performed the item (run or dropped it).
    std::thread::id performedOn() {
        std::lock_guard<std::mutex> lock(mutex);
        return thread;
    }
    /// True once the item was performed (after its function returned, if it
    /// ran), or false at the deadline.
    bool waitPerformed(std::chrono::milliseconds deadline = std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline)) {
        return performed.wait(deadline);
    }
    bool isPerformed() { return performed.isOpen(); }

    void record(bool run) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++(run ? runCount : dropCount);
            thread = std::this_thread::get_id();
        }
        performed.open();
    }

private:
    std::mutex mutex;
    int runCount = 0;       // guarded by mutex
    int dropCount = 0;      // guarded by mutex
    std::thread::id thread; // guarded by mutex
    Gate performed;
};

/// A pool item that runs a function. It deletes itself when performed (that
/// is the pool's contract: perform releases the item), runs the function only
/// if told to run, and then records the outcome. The function must not throw.
class FunctionItem final : public Corvane::Halvern::Foundation::HXWorkerPool::Item {
public:
    static FunctionItem* make(std::function<void()> body, std::shared_ptr<ItemRecord> record = nullptr) {
        return new FunctionItem(std::move(body), std::move(record));
    }
    /// An item that records only.
    static FunctionItem* make(std::shared_ptr<ItemRecord> record) { return make({}, std::move(record)); }

private:
    FunctionItem(std::function<void()> body, std::shared_ptr<ItemRecord> record)
        : HXWorkItem(&FunctionItem::perform), body(std::move(body)), record(std::move(record)) {}

    static void perform(Corvane::Halvern::Foundation::HXWorkItem* item, bool run) noexcept {
        std::unique_ptr<FunctionItem> self(static_cast<FunctionItem*>(item));
        if (run && self->body) {
            self->body();
        }
        if (self->record) {
            self->record->record(run);
        }
    }

    std::function<void()> body;
    std::shared_ptr<ItemRecord> record;
};

} // namespace CrvHxTest
