// A build-system-like dependency graph: each "target" is a task that may
// start only once the targets it depends on have finished. The graph is
// wired with addDependency before anything is queued; the queue then starts
// each task as soon as its last dependency finishes, on whichever worker is
// free.
#include <CrvHxDispatch.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Corvane::Halvern::Foundation;

namespace {

// A target that records the order in which targets were built.
class BuildTarget : public HXTask {
public:
    BuildTarget(std::string name, std::vector<std::string>& log, std::mutex& logMutex)
        : name(std::move(name)), log(log), logMutex(logMutex) {}

protected:
    void main() override {
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the "compile"
        std::lock_guard<std::mutex> lock(logMutex);
        log.push_back(name);
    }

private:
    std::string name;
    std::vector<std::string>& log;
    std::mutex& logMutex;
};

} // namespace

int main() {
    std::vector<std::string> log;
    std::mutex logMutex;

    // target -> what it needs
    const std::map<std::string, std::vector<std::string>> graph = {
        {"config", {}},
        {"core", {"config"}},
        {"net", {"config"}},
        {"ui", {"core"}},
        {"server", {"core", "net"}},
        {"app", {"ui", "server"}},
    };

    std::map<std::string, std::shared_ptr<HXTask>> tasks;
    for (const auto& [name, needs] : graph) {
        tasks[name] = std::make_shared<BuildTarget>(name, log, logMutex);
    }
    // Dependencies first, while no task is in a queue yet.
    for (const auto& [name, needs] : graph) {
        for (const std::string& need : needs) {
            tasks[name]->addDependency(tasks[need]);
        }
    }

    auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 4);
    // The order of adding does not matter: a task waits in the queue until
    // its dependencies have finished.
    for (const auto& entry : tasks) {
        queue->addTask(entry.second);
    }
    queue->waitTillFinished();

    std::printf("built in this order:");
    for (const std::string& name : log) {
        std::printf(" %s", name.c_str());
    }
    std::printf("\n");

    // Check the order against the graph.
    std::map<std::string, std::size_t> position;
    for (std::size_t i = 0; i < log.size(); ++i) {
        position[log[i]] = i;
    }
    for (const auto& [name, needs] : graph) {
        for (const std::string& need : needs) {
            if (position.at(need) > position.at(name)) {
                std::printf("%s was built before %s\n", name.c_str(), need.c_str());
                return 1;
            }
        }
    }
    std::printf("every target was built after what it needs\n");
    return log.size() == graph.size() ? 0 : 1;
}
