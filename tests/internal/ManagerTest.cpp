/*
 * Checks a table of worker counts that follow a quarter of the hardware threads, rounded to the
 * nearest and never below one: 5 gives 1, 6 gives 2, 0 still gives 1.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "foundation/HXTaskQueueManager.h"

using namespace Corvane::Halvern::Foundation;

TEST(QueueManager, GlobalQueueWorkerCountFollowsHardwareThreads) {
    struct Row {
        unsigned hardwareThreads;
        int workers;
    };
    const Row rows[] = {{0, 1}, {1, 1}, {2, 1}, {5, 1}, {6, 2}, {8, 2}, {9, 2},
                        {12, 3}, {16, 4}, {24, 6}, {32, 8}, {64, 16}};
    for (const Row& row : rows) {
        EXPECT_EQ(HXTaskQueueManager::globalQueueWorkerCount(row.hardwareThreads), row.workers)
            << "hardware threads: " << row.hardwareThreads;
    }
}
