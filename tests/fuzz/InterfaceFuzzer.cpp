// The interface fuzzer: the input bytes choose a sequence of operations on
// eight task slots and three queue slots, and an oracle checks after every
// step what the library promises:
// - a task runs at most once, and never before each of its dependencies has
//   finished, been destroyed or been removed;
// - every wait that must end ends (each is made on a helper thread with a
//   deadline); a wait the library's documented limits allow to block for
//   ever (a task in a dependency cycle, one held back by a dependency that
//   had finished before it was added, a queue holding such a task) is never
//   issued: the oracle keeps track of which waits are guaranteed;
// - the results the interface promises (refusals of empty pointers and
//   functions, of finished tasks, acceptance of fresh ones);
// - at the end of each input every dependency is released, every queued task
//   runs exactly once, every queue is destroyed once its work is done, and
//   dispatchSafeShutdown leaves nothing behind, so inputs are independent.
// A broken promise aborts with a message, which the fuzzer records as a crash.
//
// Input format: each operation is one byte (its number is the byte modulo 16,
// see operate()) followed by its argument bytes (slots, a class, a count, a
// kind); a byte past the end reads as zero. At most 64 operations per input.
// An input that once broke a promise is kept in tests/fuzz/regressions/.
//
// Only the public interface is used: the same file builds into the libFuzzer
// program (tests/fuzz/CMakeLists.txt) and into the replay program of the main
// build (ReplayMain.cpp).

#include <CrvHxDispatch.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <dirent.h>
#endif

using namespace Corvane::Halvern::Foundation;

namespace {

// Long enough for a loaded machine and a sanitizer build; a library hang
// overruns it by far.
constexpr std::chrono::seconds kWaitDeadline{20};

[[noreturn]] void violation(const char* what) {
    std::fprintf(stderr, "interface fuzzer: broken promise: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

void check(bool condition, const char* what) {
    if (!condition) {
        violation(what);
    }
}

// How much of the interface the inputs reached; printed at exit when
// CRVHX_FUZZ_STATS is set, so a run shows whether the oracle let the waits
// through or skipped them.
struct Statistics {
    std::atomic<long> inputs{0};
    std::atomic<long> operations{0};
    std::atomic<long> waits{0};
    std::atomic<long> waitsSkipped{0};
    std::atomic<long> tasksRun{0};
    std::atomic<long> shutdowns{0};
    ~Statistics() {
        if (std::getenv("CRVHX_FUZZ_STATS") != nullptr) {
            std::fprintf(stderr,
                         "interface fuzzer: %ld inputs, %ld operations, %ld guaranteed waits made, %ld waits skipped "
                         "as not guaranteed, %ld tasks run, %ld shutdowns\n",
                         inputs.load(), operations.load(), waits.load(), waitsSkipped.load(), tasksRun.load(),
                         shutdowns.load());
        }
    }
};
Statistics statistics;

// Runs a wait on a helper thread; a wait that does not end by the deadline is
// a hang of the library. The helper is joined, so everything the wait saw is
// visible here afterwards.
void waitWithin(const char* what, const std::function<void()>& wait) {
    statistics.waits.fetch_add(1, std::memory_order_relaxed);
    struct Shared {
        std::mutex mutex;
        std::condition_variable condition;
        bool finished = false;
    };
    auto shared = std::make_shared<Shared>();
    std::thread helper([shared, &wait] {
        wait();
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->finished = true;
        shared->condition.notify_all();
    });
    std::unique_lock<std::mutex> lock(shared->mutex);
    if (!shared->condition.wait_for(lock, kWaitDeadline, [&] { return shared->finished; })) {
        std::fprintf(stderr, "interface fuzzer: %s did not end within %lld s\n", what,
                     static_cast<long long>(kWaitDeadline.count()));
        violation("a guaranteed wait hung");
    }
    lock.unlock();
    helper.join();
}

bool eventually(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + kWaitDeadline;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

// The number of threads of this process, or -1 where it cannot be read.
int threadCount() {
#if defined(__linux__)
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return -1;
    }
    int count = 0;
    while (const dirent* entry = readdir(tasks)) {
        count += entry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(tasks);
    return count;
#else
    return -1;
#endif
}

// What main() does, chosen when a task is made.
enum class Kind { Plain, Throws, NestedSync };

struct Record;

// One dependency as the oracle saw it added. `removed` is set before
// removeDependency is called, so the dependent may start right after.
struct Edge {
    std::shared_ptr<Record> dependency;
    bool clean = false; // the dependency could not have finished before the add
    std::atomic<bool> removed{false};
};

// The oracle's view of one task. The atomics are written by the task itself
// (on whichever thread runs or destroys it); the plain fields below the
// marker are the fuzzing thread's alone.
struct Record {
    Record(int id, Kind kind) : id(id), kind(kind) {}

    const int id;
    const Kind kind;
    std::atomic<int> runs{0};
    std::atomic<bool> mainDone{false};  // main() got to its end (set before it throws)
    std::atomic<bool> destroyed{false}; // set before the task's dependents hear of it

    std::mutex mutex;
    std::vector<std::shared_ptr<Edge>> edges; // guarded by mutex

    // Fuzzing thread only.
    std::weak_ptr<HXTask> task;
    bool scheduled = false; // some addTask or dispatch accepted it
    bool hostRan = false;   // run() on the fuzzing thread ran it
    int lastQueue = -1;     // the queue of the last accepted add
    std::set<int> queues;   // every queue that accepted it

    std::vector<std::shared_ptr<Edge>> edgesCopy() {
        std::lock_guard<std::mutex> lock(mutex);
        return edges;
    }
    bool fresh() const { return !scheduled && !hostRan; }
};

// The body of every task: check the dependencies, count the run, then do the
// kind's work.
void taskBody(Record& record) {
    {
        std::lock_guard<std::mutex> lock(record.mutex);
        for (const std::shared_ptr<Edge>& edge : record.edges) {
            const Record& dependency = *edge->dependency;
            if (!edge->removed.load() && !dependency.mainDone.load() && !dependency.destroyed.load()) {
                violation("a task started before one of its dependencies finished");
            }
        }
    }
    if (record.runs.fetch_add(1) != 0) {
        violation("a task ran twice");
    }
    statistics.tasksRun.fetch_add(1, std::memory_order_relaxed);
    if (record.kind == Kind::NestedSync) {
        // A wait from inside a task for work of a global queue: it ends even
        // when that is the task's own queue and every worker is blocked.
        if (!dispatchSync([] {}, HXQualityOfService::Normal)) {
            violation("dispatchSync refused a non-empty function");
        }
    }
    record.mainDone.store(true);
    if (record.kind == Kind::Throws) {
        throw std::runtime_error("fuzz task");
    }
}

class FuzzTask final : public HXTask {
public:
    explicit FuzzTask(std::shared_ptr<Record> record) : record(std::move(record)) {}
    ~FuzzTask() override { record->destroyed.store(true); }
    FuzzTask(const FuzzTask&) = delete;
    FuzzTask& operator=(const FuzzTask&) = delete;

protected:
    void main() override { taskBody(*record); }

private:
    const std::shared_ptr<Record> record;
};

// Captured by a block's function: the block releases its function before its
// dependents hear that it is gone, so this marks the record in time.
struct DestroyMark {
    explicit DestroyMark(std::shared_ptr<Record> record) : record(std::move(record)) {}
    ~DestroyMark() { record->destroyed.store(true); }
    DestroyMark(const DestroyMark&) = delete;
    DestroyMark& operator=(const DestroyMark&) = delete;
    const std::shared_ptr<Record> record;
};

std::function<void()> markedBody(const std::shared_ptr<Record>& record) {
    auto mark = std::make_shared<DestroyMark>(record);
    return [mark] { taskBody(*mark->record); };
}

// Reads the input: one byte per call, zero once it is used up.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data(data), size(size) {}
    bool empty() const { return position >= size; }
    std::uint8_t byte() { return position < size ? data[position++] : 0; }

private:
    const std::uint8_t* data;
    std::size_t size;
    std::size_t position = 0;
};

// Classes: the four, and values outside them (each gets a global queue of its
// own and runs as Normal).
HXQualityOfService decodeClass(std::uint8_t byte) {
    static const std::int32_t values[] = {0, 1, 2, 3, -1, 7, INT32_MAX, INT32_MIN};
    return static_cast<HXQualityOfService>(values[byte % 8]);
}

// Worker counts, including zero and negative ones (hardware threads less one).
int decodeCount(std::uint8_t byte) {
    static const int values[] = {1, 2, 3, 1, 0, -1, INT32_MIN, 4};
    return values[byte % 8];
}

constexpr int kTaskSlots = 8;
constexpr int kQueueSlots = 3;
constexpr int kMaxOperations = 64;

class Session {
public:
    void run(Input& input) {
        statistics.inputs.fetch_add(1, std::memory_order_relaxed);
        // A sanitizer runtime may start a thread of its own with the first
        // thread the process makes: make one first, so the count before the
        // input already includes it.
        static const bool runtimeThreadsStarted = [] {
            std::thread([] {}).join();
            return true;
        }();
        (void)runtimeThreadsStarted;
        threadsBefore = threadCount();
        for (int step = 0; step < kMaxOperations && !input.empty(); ++step) {
            operate(input);
        }
        finish();
    }

private:
    // --- the model -------------------------------------------------------

    std::shared_ptr<Record> newRecord(Kind kind) {
        auto record = std::make_shared<Record>(nextRecordId++, kind);
        records.push_back(record);
        return record;
    }

    int globalQueueId(HXQualityOfService qualityOfService) {
        const auto key = std::make_pair(static_cast<std::int32_t>(qualityOfService), shutdowns);
        auto found = globalIds.find(key);
        if (found != globalIds.end()) {
            return found->second;
        }
        const int id = nextQueueId++;
        globalIds.emplace(key, id);
        registeredAt[id] = shutdowns;
        // Watched so the end of the input can see it go once released.
        watchQueue(HXTaskQueue::getGlobalQueue(qualityOfService)->shared_from_this());
        return id;
    }

    void watchQueue(const std::shared_ptr<HXTaskQueue>& queue) {
        check(queue != nullptr, "a queue has no owner");
        watched.push_back(queue);
    }

    void accepted(Record& record, int queue) {
        record.scheduled = true;
        record.lastQueue = queue;
        record.queues.insert(queue);
    }

    // Whether `record`'s pending dependencies are all certain to go: each is
    // removed, destroyed, or a clean edge (added while the dependency could
    // not have finished) to a task that has finished or is itself certain to
    // finish. A cycle is never certain.
    bool dependenciesCertain(Record& record, std::set<int>& path) {
        if (!path.insert(record.id).second) {
            return false;
        }
        bool certain = true;
        for (const std::shared_ptr<Edge>& edge : record.edgesCopy()) {
            Record& dependency = *edge->dependency;
            if (edge->removed.load() || dependency.destroyed.load()) {
                continue;
            }
            // A dependency that may have been Finished already when it was
            // added holds the task back until it is removed or destroyed,
            // finished or not.
            if (!edge->clean) {
                certain = false;
                break;
            }
            if (dependency.mainDone.load()) {
                continue;
            }
            if (!finishCertain(dependency, path)) {
                certain = false;
                break;
            }
        }
        path.erase(record.id);
        return certain;
    }

    // Whether `record`'s task is certain to finish without anything more
    // from this thread.
    bool finishCertain(Record& record, std::set<int>& path) {
        if (record.mainDone.load()) {
            return true;
        }
        if (!record.scheduled) {
            return false;
        }
        return dependenciesCertain(record, path);
    }

    bool finishCertain(Record& record) {
        std::set<int> path;
        return finishCertain(record, path);
    }

    bool dependenciesCertain(Record& record) {
        std::set<int> path;
        return dependenciesCertain(record, path);
    }

    // A queue becomes idle for certain when every task last added to it is
    // certain to finish (and a task moved elsewhere no longer counts for it).
    bool queueIdleCertain(int queue) {
        for (const auto& record : records) {
            if (record->scheduled && record->lastQueue == queue && !finishCertain(*record)) {
                return false;
            }
        }
        return true;
    }

    bool everythingCertain() {
        for (const auto& record : records) {
            if (record->scheduled && !finishCertain(*record)) {
                return false;
            }
        }
        return true;
    }

    // --- the operations --------------------------------------------------

    void operate(Input& input) {
        statistics.operations.fetch_add(1, std::memory_order_relaxed);
        switch (input.byte() % 16) {
        case 0: createQueue(input); break;
        case 1: makeTask(input, false); break;
        case 2: makeTask(input, true); break;
        case 3: addDependency(input); break;
        case 4: removeDependency(input); break;
        case 5: addTaskToQueue(input); break;
        case 6: addFunctionToQueue(input); break;
        case 7: dispatchTask(input, false); break;
        case 8: dispatchTask(input, true); break;
        case 9: dispatchFunction(input); break;
        case 10: waitForTask(input); break;
        case 11: waitForQueue(input); break;
        case 12: dropTask(input); break;
        case 13: dropQueue(input); break;
        case 14: runOnThisThread(input); break;
        default: shutDown(input); break;
        }
    }

    void createQueue(Input& input) {
        const int slot = input.byte() % kQueueSlots;
        const HXQualityOfService qualityOfService = decodeClass(input.byte());
        const int count = decodeCount(input.byte());
        std::shared_ptr<HXTaskQueue> queue = HXTaskQueue::createQueue(qualityOfService, count);
        check(queue != nullptr, "createQueue returned no queue");
        check(queue->getQualityOfService() == qualityOfService, "a queue forgot its class");
        const int hardware = static_cast<int>(std::thread::hardware_concurrency());
        const int expected = count >= 1 ? count : (hardware - 1 < 1 ? 1 : hardware - 1);
        check(queue->getConcurrencyCount() == expected, "a queue has the wrong number of workers");
        const int id = nextQueueId++;
        registeredAt[id] = shutdowns;
        watchQueue(queue);
        queueSlots[slot] = std::move(queue); // the old queue, if any, is dropped here
        queueIds[slot] = id;
    }

    void makeTask(Input& input, bool block) {
        const int slot = input.byte() % kTaskSlots;
        const std::uint8_t kindByte = input.byte();
        // Mostly plain tasks; some throw, a few wait for a global queue.
        const Kind kind = kindByte % 8 == 0 ? Kind::NestedSync : (kindByte % 4 == 1 ? Kind::Throws : Kind::Plain);
        std::shared_ptr<Record> record = newRecord(kind);
        std::shared_ptr<HXTask> task;
        if (block) {
            task = std::make_shared<HXTaskBlock>(markedBody(record));
        } else {
            task = std::make_shared<FuzzTask>(record);
        }
        record->task = task;
        replaceTask(slot, std::move(task), std::move(record));
    }

    void replaceTask(int slot, std::shared_ptr<HXTask> task, std::shared_ptr<Record> record) {
        std::shared_ptr<Record> old = std::move(taskRecords[slot]);
        taskSlots[slot] = std::move(task);
        taskRecords[slot] = std::move(record);
        if (old && old->fresh()) {
            // Nothing else holds a task that was never handed to a queue.
            check(old->destroyed.load(), "a task nothing holds was not destroyed");
        }
    }

    void addDependency(Input& input) {
        const int dependent = input.byte() % kTaskSlots;
        const int dependencySlot = input.byte() % (kTaskSlots + 1); // the last value: an empty pointer
        if (!taskSlots[dependent]) {
            return;
        }
        Record& record = *taskRecords[dependent];
        if (dependencySlot == kTaskSlots || !taskSlots[dependencySlot]) {
            check(!taskSlots[dependent]->addDependency(std::shared_ptr<HXTask>()),
                  "addDependency accepted an empty pointer");
            return;
        }
        if (dependencySlot == dependent) {
            check(!taskSlots[dependent]->addDependency(taskSlots[dependent]), "addDependency accepted the task itself");
            return;
        }
        const std::shared_ptr<Record>& dependency = taskRecords[dependencySlot];
        bool everAdded = false;
        for (const std::shared_ptr<Edge>& edge : record.edgesCopy()) {
            everAdded = everAdded || edge->dependency == dependency;
        }
        auto edge = std::make_shared<Edge>();
        edge->dependency = dependency;
        // Could the dependency have finished before the call reads its
        // state? Only if something could have run it.
        edge->clean = dependency->fresh() && !dependency->mainDone.load();
        const bool wasFresh = record.fresh();
        const bool ok = taskSlots[dependent]->addDependency(taskSlots[dependencySlot]);
        if (wasFresh && !everAdded) {
            check(ok, "addDependency refused a fresh task and a new dependency");
        }
        if (ok) {
            // Accepted on a task handed to a queue only once its run is over.
            check(!record.scheduled || record.mainDone.load(), "addDependency accepted a queued task");
            std::lock_guard<std::mutex> lock(record.mutex);
            record.edges.push_back(std::move(edge));
        }
    }

    void removeDependency(Input& input) {
        const int dependent = input.byte() % kTaskSlots;
        const int dependencySlot = input.byte() % (kTaskSlots + 1);
        if (!taskSlots[dependent]) {
            return;
        }
        Record& record = *taskRecords[dependent];
        if (dependencySlot == kTaskSlots || !taskSlots[dependencySlot]) {
            check(!taskSlots[dependent]->removeDependency(nullptr), "removeDependency accepted a null pointer");
            return;
        }
        const std::shared_ptr<Record>& dependency = taskRecords[dependencySlot];
        bool everAdded = false;
        for (const std::shared_ptr<Edge>& edge : record.edgesCopy()) {
            if (edge->dependency == dependency) {
                everAdded = true;
                edge->removed.store(true);
            }
        }
        const bool ok = taskSlots[dependent]->removeDependency(taskSlots[dependencySlot].get());
        if (!everAdded) {
            check(!ok, "removeDependency struck out a dependency that was never added");
        }
    }

    // What a task was before it is handed to a queue, for the expected
    // result of the hand-over where that is certain.
    struct Before {
        explicit Before(const Record& record)
            : fresh(record.fresh()), finished(record.mainDone.load() || record.hostRan) {}
        const bool fresh;
        const bool finished;
    };

    void checkAddResult(const Before& before, bool ok, const char* what) {
        if (before.fresh) {
            check(ok, what);
        }
        if (before.finished) {
            check(!ok, "a finished task was accepted");
        }
    }

    void addTaskToQueue(Input& input) {
        const int queueSlot = input.byte() % kQueueSlots;
        const int slot = input.byte() % kTaskSlots;
        if (!queueSlots[queueSlot]) {
            return;
        }
        if (!taskSlots[slot]) {
            check(!queueSlots[queueSlot]->addTask(std::shared_ptr<HXTask>()), "addTask accepted an empty pointer");
            return;
        }
        Record& record = *taskRecords[slot];
        const Before before(record);
        const bool ok = queueSlots[queueSlot]->addTask(taskSlots[slot]);
        checkAddResult(before, ok, "addTask refused a fresh task");
        if (ok) {
            accepted(record, queueIds[queueSlot]);
        }
    }

    void addFunctionToQueue(Input& input) {
        const int queueSlot = input.byte() % kQueueSlots;
        const std::uint8_t kindByte = input.byte();
        if (!queueSlots[queueSlot]) {
            return;
        }
        if (kindByte % 4 == 0) {
            check(!queueSlots[queueSlot]->addTask(std::function<void()>()), "addTask accepted an empty function");
            return;
        }
        std::shared_ptr<Record> record = newRecord(kindByte % 4 == 1 ? Kind::Throws : Kind::Plain);
        check(queueSlots[queueSlot]->addTask(markedBody(record)), "addTask refused a function");
        accepted(*record, queueIds[queueSlot]);
    }

    void dispatchTask(Input& input, bool sync) {
        const int slot = input.byte() % kTaskSlots;
        const HXQualityOfService qualityOfService = decodeClass(input.byte());
        if (!taskSlots[slot]) {
            if (sync) {
                check(!dispatchSync(std::shared_ptr<HXTask>(), qualityOfService), "dispatchSync accepted an empty pointer");
            } else {
                check(!dispatchAsync(std::shared_ptr<HXTask>(), qualityOfService),
                      "dispatchAsync accepted an empty pointer");
            }
            return;
        }
        Record& record = *taskRecords[slot];
        const Before before(record);
        const int queue = globalQueueId(qualityOfService);
        // A synchronous dispatch waits for the task: only when it is certain
        // to end. Otherwise the task is dispatched without waiting.
        if (sync && dependenciesCertain(record)) {
            bool ok = false;
            const std::shared_ptr<HXTask> task = taskSlots[slot];
            waitWithin("dispatchSync of a task", [&] { ok = dispatchSync(task, qualityOfService); });
            checkAddResult(before, ok, "dispatchSync refused a fresh task");
            if (ok) {
                accepted(record, queue);
                check(record.mainDone.load() && record.runs.load() == 1, "dispatchSync returned before the task ran");
            }
            return;
        }
        if (sync) {
            statistics.waitsSkipped.fetch_add(1, std::memory_order_relaxed);
        }
        const bool ok = dispatchAsync(taskSlots[slot], qualityOfService);
        checkAddResult(before, ok, "dispatchAsync refused a fresh task");
        if (ok) {
            accepted(record, queue);
        }
    }

    void dispatchFunction(Input& input) {
        const std::uint8_t how = input.byte();
        const HXQualityOfService qualityOfService = decodeClass(input.byte());
        const bool sync = how % 2 == 0;
        if (how % 8 == 1) {
            check(!dispatchAsync(std::function<void()>(), qualityOfService), "dispatchAsync accepted an empty function");
            check(!dispatchSync(std::function<void()>(), qualityOfService), "dispatchSync accepted an empty function");
            return;
        }
        std::shared_ptr<Record> record = newRecord(how % 8 == 3 ? Kind::Throws : Kind::Plain);
        const int queue = globalQueueId(qualityOfService);
        if (sync) {
            bool ok = false;
            const std::function<void()> body = markedBody(record);
            waitWithin("dispatchSync of a function", [&] { ok = dispatchSync(body, qualityOfService); });
            check(ok, "dispatchSync refused a function");
            check(record->runs.load() == 1 && record->mainDone.load(), "dispatchSync returned before its function ran");
        } else {
            check(dispatchAsync(markedBody(record), qualityOfService), "dispatchAsync refused a function");
        }
        accepted(*record, queue);
    }

    void waitForTask(Input& input) {
        const int slot = input.byte() % kTaskSlots;
        if (!taskSlots[slot]) {
            return;
        }
        Record& record = *taskRecords[slot];
        const std::shared_ptr<HXTask> task = taskSlots[slot];
        if (!finishCertain(record) && task->getTaskState() != HXTaskState::Finished) {
            statistics.waitsSkipped.fetch_add(1, std::memory_order_relaxed);
            return; // it might never finish: waiting could block for ever
        }
        waitWithin("waitTillFinished of a task", [&] { task->waitTillFinished(); });
        check(task->getTaskState() == HXTaskState::Finished, "a task wait returned before the task finished");
        check(record.runs.load() == 1 && record.mainDone.load(), "a finished task did not run exactly once");
    }

    void waitForQueue(Input& input) {
        const std::uint8_t which = input.byte();
        const HXQualityOfService qualityOfService = decodeClass(input.byte());
        int queue = -1;
        std::function<void()> wait;
        if (which % 2 == 0) {
            const int slot = which / 2 % kQueueSlots;
            if (!queueSlots[slot]) {
                return;
            }
            queue = queueIds[slot];
            std::shared_ptr<HXTaskQueue> held = queueSlots[slot];
            wait = [held] { held->waitTillFinished(); };
        } else {
            queue = globalQueueId(qualityOfService);
            // The plain pointer stays valid: only this thread shuts down,
            // and not while the wait runs.
            HXTaskQueue* global = HXTaskQueue::getGlobalQueue(qualityOfService);
            wait = [global] { global->waitTillFinished(); };
        }
        if (!queueIdleCertain(queue)) {
            statistics.waitsSkipped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        waitWithin("waitTillFinished of a queue", wait);
        for (const auto& record : records) {
            // A task that was only ever in this queue has run. (One added to
            // another queue too may still be running there.)
            if (record->scheduled && record->queues.size() == 1 && record->lastQueue == queue) {
                check(record->mainDone.load() && record->runs.load() == 1, "a queue wait returned before its task ran");
            }
        }
    }

    void dropTask(Input& input) {
        const int slot = input.byte() % kTaskSlots;
        replaceTask(slot, nullptr, nullptr);
    }

    void dropQueue(Input& input) {
        const int slot = input.byte() % kQueueSlots;
        // A queue with work left lives on through its tasks; an idle one is
        // destroyed here, joining its threads.
        queueSlots[slot].reset();
    }

    void runOnThisThread(Input& input) {
        const int slot = input.byte() % kTaskSlots;
        if (!taskSlots[slot]) {
            return;
        }
        Record& record = *taskRecords[slot];
        const bool wasFresh = record.fresh();
        const bool finishedBefore = record.mainDone.load() || record.hostRan;
        bool noEdges = false;
        {
            std::lock_guard<std::mutex> lock(record.mutex);
            noEdges = record.edges.empty();
        }
        bool ran = false;
        bool threw = false;
        try {
            ran = taskSlots[slot]->run();
        } catch (const std::runtime_error&) {
            threw = true;
        }
        if (threw) {
            check(record.kind == Kind::Throws, "run() threw for a task whose main() does not throw");
            ran = true;
        } else if (ran) {
            check(record.kind != Kind::Throws, "run() swallowed the exception of main()");
        }
        if (ran) {
            record.hostRan = true;
            check(record.runs.load() == 1 && record.mainDone.load(), "run() returned true but main() did not run once");
            check(taskSlots[slot]->getTaskState() == HXTaskState::Finished, "a task run on this thread is not Finished");
        }
        if (finishedBefore) {
            check(!ran, "run() ran a finished task again");
        }
        if (wasFresh && noEdges) {
            check(ran, "run() refused a fresh task with no dependencies");
        }
    }

    void shutDown(Input& input) {
        const std::uint8_t how = input.byte();
        if (how % 2 == 0) {
            // From inside a task: waits for nothing, forgets the queues and
            // releases the global ones. The task itself is certain to end, so
            // it is waited for; the release has happened once it has.
            auto done = std::make_shared<HXTaskBlock>([] { dispatchSafeShutdown(); });
            const int slot = how / 2 % (kQueueSlots + 1);
            bool ok = false;
            if (slot < kQueueSlots && queueSlots[slot]) {
                ok = queueSlots[slot]->addTask(done);
            } else {
                ok = dispatchAsync(done, decodeClass(how / 8));
            }
            check(ok, "a fresh task was refused");
            waitWithin("a shutdown inside a task", [&] { done->waitTillFinished(); });
            statistics.shutdowns.fetch_add(1, std::memory_order_relaxed);
            ++shutdowns;
            return;
        }
        // From this thread: waits for every registered queue, so only when
        // every queue is certain to become idle.
        if (!everythingCertain()) {
            statistics.waitsSkipped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        waitWithin("dispatchSafeShutdown", [] { dispatchSafeShutdown(); });
        statistics.shutdowns.fetch_add(1, std::memory_order_relaxed);
        for (const auto& record : records) {
            if (!record->scheduled) {
                continue;
            }
            bool allWaited = true;
            for (int queue : record->queues) {
                allWaited = allWaited && registeredAt[queue] == shutdowns;
            }
            if (allWaited) {
                check(record->mainDone.load() && record->runs.load() == 1,
                      "dispatchSafeShutdown returned before a task of a registered queue ran");
            }
        }
        ++shutdowns;
    }

    // --- the end of an input ----------------------------------------------

    void finish() {
        // Release every dependency that is left, so nothing stays held back
        // (cycles, dependencies that had finished before they were added).
        for (const auto& record : records) {
            const std::shared_ptr<HXTask> task = record->task.lock();
            if (!task) {
                continue;
            }
            for (const std::shared_ptr<Edge>& edge : record->edgesCopy()) {
                edge->removed.store(true);
                if (const std::shared_ptr<HXTask> dependency = edge->dependency->task.lock()) {
                    (void)task->removeDependency(dependency.get());
                }
            }
        }
        // Now every task handed to a queue is certain to run.
        for (const auto& record : records) {
            if (!record->scheduled) {
                continue;
            }
            if (const std::shared_ptr<HXTask> task = record->task.lock()) {
                waitWithin("waitTillFinished at the end of an input", [&] { task->waitTillFinished(); });
            }
        }
        for (int i = 0; i < kTaskSlots; ++i) {
            taskSlots[i].reset();
            taskRecords[i].reset();
        }
        for (auto& queue : queueSlots) {
            queue.reset();
        }
        waitWithin("dispatchSafeShutdown at the end of an input", [] { dispatchSafeShutdown(); });
        // Every queue of the input goes once its work is done: nothing is
        // left holding one.
        check(eventually([this] {
                  for (const auto& queue : watched) {
                      if (!queue.expired()) {
                          return false;
                      }
                  }
                  return true;
              }),
              "a queue outlived its work and every reference to it");
        for (const auto& record : records) {
            if (record->scheduled) {
                check(eventually([&] { return record->runs.load() == 1 && record->mainDone.load(); }),
                      "a task handed to a queue never ran");
            } else {
                check(record->runs.load() == (record->hostRan ? 1 : 0), "a task ran that nobody handed over");
            }
        }
        // Tasks made by this input are all gone once nothing holds them.
        check(eventually([this] {
                  for (const auto& record : records) {
                      if (!record->task.expired()) {
                          return false;
                      }
                  }
                  return true;
              }),
              "a task outlived every reference to it");
        // Every thread the library started for this input ends once its
        // queue is gone: a worker that tore its own queue down ends by
        // itself, a monitor helper after its one pass.
        if (threadsBefore > 0) {
            check(eventually([this] { return threadCount() <= threadsBefore; }),
                  "a thread of the library outlived its queue");
        }
        // Edges hold their dependency's record, so a cycle of dependencies
        // is a cycle of records too: break it now that no task is left.
        for (const auto& record : records) {
            std::lock_guard<std::mutex> lock(record->mutex);
            record->edges.clear();
        }
    }

    std::vector<std::shared_ptr<Record>> records;
    std::shared_ptr<HXTask> taskSlots[kTaskSlots];
    std::shared_ptr<Record> taskRecords[kTaskSlots];
    std::shared_ptr<HXTaskQueue> queueSlots[kQueueSlots];
    int queueIds[kQueueSlots] = {-1, -1, -1};
    std::map<std::pair<std::int32_t, int>, int> globalIds; // (class, shutdown count) -> queue id
    std::map<int, int> registeredAt;                         // queue id -> shutdown count when registered
    std::vector<std::weak_ptr<HXTaskQueue>> watched;
    int shutdowns = 0;
    int threadsBefore = -1;
    int nextRecordId = 0;
    int nextQueueId = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input input(data, size);
    Session session;
    session.run(input);
    return 0;
}
