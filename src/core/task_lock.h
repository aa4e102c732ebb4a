// A lock between tasks for short sections, on one atomic flag: a waiter sleeps
// a tick between tries, so a task of the same priority holding it gets to run.
#pragma once
#include <atomic>

#include "plat/kernel.h"

namespace jyb {

class TaskLock {
public:
    explicit TaskLock(std::atomic<bool> &flag) : flag_(flag) {
        while (flag_.exchange(true)) vTaskDelay(1);
    }
    ~TaskLock() { flag_.store(false); }
    TaskLock(const TaskLock &) = delete;
    TaskLock &operator=(const TaskLock &) = delete;

private:
    std::atomic<bool> &flag_;
};

}  // namespace jyb
