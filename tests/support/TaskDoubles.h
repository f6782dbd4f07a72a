#pragma once

// Test doubles for the task layer, for tests that reach internals:
// - RecordingListener stands where a dependent task's private object stands
//   (an HXTaskStateChanging) and records every event a task sends it;
// - RecordingQueue stands where a queue's private object stands (an
//   HXTaskStateChangingInternal) and records every readiness announcement;
// - CountingTask is an HXTask whose main() counts its calls and runs an
//   optional body;
// - small readers of a task's private state, each under the lock that guards
//   what it reads.
//
// Both listener interfaces have protected, non-virtual destructors (nothing
// is ever deleted through them), so the doubles are final and are always held
// by std::shared_ptr to the concrete type. A task's list of dependents keeps
// only weak references; a task attached to a RecordingQueue points to it
// without owning it, so the test keeps the double alive while it is
// attached.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "HXTask.h"
#include "HXTaskQueue.h"
#include "tasks/HXTaskInternals.h"
#include "tasks/HXTaskPrivate.h"
#include "tasks/HXTaskStateChanging.h"

namespace CrvHxTest {

namespace HX = Corvane::Halvern::Foundation;

enum class TaskEvent { Started, Finished, Destroyed };

struct RecordedEvent {
    int listener;          // id of the listener that heard it
    TaskEvent event;
    HX::HXTask* task;      // the task pointer the event carried
    HX::HXTaskState state; // the task's state as the listener read it; only for Started and Finished
    std::thread::id thread;
};

/// The calls heard by one or more listeners, in the order they were made.
/// Several listeners share one log when a test checks the order across them.
class EventLog {
public:
    void add(const RecordedEvent& event) {
        std::lock_guard<std::mutex> lock(mutex);
        recorded.push_back(event);
    }
    std::vector<RecordedEvent> events() const {
        std::lock_guard<std::mutex> lock(mutex);
        return recorded;
    }
    /// The listener ids in call order.
    std::vector<int> callers() const {
        std::vector<int> ids;
        for (const RecordedEvent& event : events()) {
            ids.push_back(event.listener);
        }
        return ids;
    }

private:
    mutable std::mutex mutex;
    std::vector<RecordedEvent> recorded; // guarded by mutex
};

class RecordingListener final : public HX::HXTaskStateChanging {
public:
    /// Called on the broadcasting thread after an event has been recorded.
    using Hook = std::function<void(TaskEvent, HX::HXTask*)>;

    explicit RecordingListener(int id = 0, std::shared_ptr<EventLog> log = std::make_shared<EventLog>())
        : id(id), log(std::move(log)) {}

    void taskStarted(const std::shared_ptr<HX::HXTask>& task) override { record(TaskEvent::Started, task.get()); }
    void taskFinished(const std::shared_ptr<HX::HXTask>& task) override { record(TaskEvent::Finished, task.get()); }
    // The task's derived parts are gone here: only its address is used.
    void taskDestroyed(HX::HXTask* task) override {
        log->add({id, TaskEvent::Destroyed, task, HX::HXTaskState::NotStarted, std::this_thread::get_id()});
        if (hook) {
            hook(TaskEvent::Destroyed, task);
        }
    }

    /// What this listener heard, in order.
    std::vector<RecordedEvent> events() const {
        std::vector<RecordedEvent> mine;
        for (const RecordedEvent& event : log->events()) {
            if (event.listener == id) {
                mine.push_back(event);
            }
        }
        return mine;
    }

    const int id;
    const std::shared_ptr<EventLog> log;
    /// Set before the listener can be called; read on the broadcasting thread.
    Hook hook;

private:
    void record(TaskEvent event, HX::HXTask* task) {
        const HX::HXTaskState state = task != nullptr ? task->getTaskState() : HX::HXTaskState::NotStarted;
        log->add({id, event, task, state, std::this_thread::get_id()});
        if (hook) {
            hook(event, task);
        }
    }
};

struct Announcement {
    HX::HXTask::HXTaskPrivate* task;
    std::thread::id thread;
};

class RecordingQueue final : public HX::HXTaskStateChangingInternal {
public:
    void taskReadyToStart(std::shared_ptr<HX::HXTask::HXTaskPrivate> task) override {
        std::lock_guard<std::mutex> lock(mutex);
        heard.push_back({task.get(), std::this_thread::get_id()});
    }
    bool taskLeft(HX::HXTask::HXTaskPrivate*, std::shared_ptr<void>&) override {
        std::lock_guard<std::mutex> lock(mutex);
        ++left;
        return false;
    }
    bool inheritedFromParent() const override { return false; }
    int leftCount() const {
        std::lock_guard<std::mutex> lock(mutex);
        return left;
    }
    std::vector<Announcement> announcements() const {
        std::lock_guard<std::mutex> lock(mutex);
        return heard;
    }
    std::size_t count() const {
        std::lock_guard<std::mutex> lock(mutex);
        return heard.size();
    }

private:
    mutable std::mutex mutex;
    std::vector<Announcement> heard; // guarded by mutex
    int left = 0;                    // taskLeft calls; guarded by mutex
};

/// A task that counts the calls of its main() and runs `body` in it.
/// `destroyed`, if given, is incremented by the destructor.
class CountingTask : public HX::HXTask {
public:
    explicit CountingTask(std::function<void()> body = {}, std::atomic<int>* destroyed = nullptr)
        : body(std::move(body)), destroyed(destroyed) {}
    ~CountingTask() override {
        if (destroyed != nullptr) {
            ++*destroyed;
        }
    }

    int runs() const { return calls.load(); }

protected:
    void main() override {
        ++calls;
        if (body) {
            body();
        }
    }

private:
    const std::function<void()> body;
    std::atomic<int>* const destroyed;
    std::atomic<int> calls{0};
};

inline std::shared_ptr<HX::HXTask> makeTask(std::function<void()> body = {}) {
    return std::make_shared<CountingTask>(std::move(body));
}

inline int runsOf(const std::shared_ptr<HX::HXTask>& task) {
    return static_cast<CountingTask&>(*task).runs();
}

/// Registers `listener` on `task`'s list of dependents, where a dependent's
/// private object would be.
inline void listen(HX::HXTask& task, const std::shared_ptr<RecordingListener>& listener) {
    HX::HXTaskInternals::addListener(task, std::weak_ptr<HX::HXTaskStateChanging>(listener));
}

/// Attaches `task` to `listener`, where a queue's private object would be
/// (which announces the task if it is ready); true unless the task has
/// started. No real queue is involved, so nothing runs the task.
inline bool attachWithDouble(HX::HXTask& task, const std::shared_ptr<RecordingQueue>& listener) {
    return HX::HXTaskInternals::privateOf(task)->attachToQueue(listener.get());
}

inline std::size_t pendingDependencies(HX::HXTask& task) {
    HX::HXTask::HXTaskPrivate& taskPrivate = *HX::HXTaskInternals::privateOf(task);
    std::lock_guard<HX::HXCompactLock> lock(taskPrivate.mutex);
    return taskPrivate.pending;
}

/// The queue `task` is attached to, as the task knows it (null if none).
inline const HX::HXTaskStateChangingInternal* attachedQueue(HX::HXTask& task) {
    HX::HXTask::HXTaskPrivate& taskPrivate = *HX::HXTaskInternals::privateOf(task);
    std::lock_guard<HX::HXCompactLock> lock(taskPrivate.mutex);
    return taskPrivate.queue;
}

/// Entries (live or expired) in `task`'s list of dependents.
inline std::size_t dependentEntries(HX::HXTask& task) { return HX::HXTaskInternals::dependents(task).size(); }

/// True when `dependency`'s list of dependents refers to `dependent`'s
/// private object.
inline bool isRegisteredOn(HX::HXTask& dependency, HX::HXTask& dependent) {
    std::vector<std::weak_ptr<HX::HXTaskStateChanging>> snapshot;
    HX::HXTaskInternals::dependents(dependency).copyTo(snapshot);
    const HX::HXTaskStateChanging* wanted = HX::HXTaskInternals::privateOf(dependent);
    for (const auto& entry : snapshot) {
        if (entry.lock().get() == wanted) {
            return true;
        }
    }
    return false;
}

/// A start line for `count` threads: each arrive() returns once all have
/// arrived, so the calls that follow overlap as closely as the scheduler
/// allows. Gives up after a generous deadline so a thread that never
/// arrives cannot hang the test (the result then says so).
class StartLine {
public:
    explicit StartLine(int count) : count(count) {}
    bool arrive() {
        ++arrived;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (arrived.load() < count) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            std::this_thread::yield();
        }
        return true;
    }

private:
    const int count;
    std::atomic<int> arrived{0};
};

} // namespace CrvHxTest
