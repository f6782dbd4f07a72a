// A program that returns from main with work still pending on a global queue,
// work that uses one of the program's own static objects. The library's exit
// wait must run that work before the object is destroyed: it was made before
// the library was first used.
#include <CrvHxDispatch.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

using namespace Corvane::Halvern::Foundation;

namespace {

// Written with write(2): the work runs during exit(), around the
// destruction of the program's statics, where stdio may be gone.
void say(const char* text) { (void)!write(1, text, std::strlen(text)); }

std::atomic<bool> mainReturned{false};

class Journal {
public:
    Journal() : entries("opened") {}
    ~Journal() {
        alive = false;
        entries.clear();
    }
    void record() {
        if (!alive) {
            say("the work used the program's static object after its destruction\n");
            return;
        }
        entries += ", recorded";
        say("the work used the program's static object while it was alive\n");
    }

private:
    std::string entries;
    // A plain flag the destructor clears; its storage outlives the object.
    bool alive = true;
};

Journal journal; // made before main, so before the library's first use

} // namespace

int main() {
    dispatchAsync(
        [] {
            // Waits for main to have returned, so the work really runs in the
            // exit wait; the outcome does not depend on how long this takes.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (!mainReturned.load() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            journal.record();
        },
        HXQualityOfService::Normal);
    mainReturned = true;
    return 0;
}
