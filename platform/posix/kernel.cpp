// Host kernel: tasks on POSIX threads, a 1 ms tick on a real, scaled or manual
// clock, queues (binary semaphores) and critical sections. One kernel lock
// guards all kernel state; waits use one condition variable.
//
// The host is stricter than a target kernel where misuse would go unnoticed
// there: a binary semaphore given while already free, or a queue deleted while
// a task waits on it, is counted and logged; a task that allocates, frees,
// prints or blocks inside a critical section is stopped with a message (abort),
// since on the target that section masks interrupts and such a call would hang
// or corrupt the kernel.

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/kernel_ctl.h"
#include "plat/kernel.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

enum class TaskState { NotStarted, Running, Delayed, Waiting, Done };

struct Task {
    std::string name;
    TaskFunction_t code = nullptr;
    void *arg = nullptr;
    UBaseType_t priority = 0;
    uint16_t stack_depth = 0;
    TaskState state = TaskState::NotStarted;
    bool deleted = false;
    uint64_t wake_ms = 0;  // kernel ms at which a Delayed/Waiting task wakes (Waiting: 0 = never)
    uint64_t delays_done = 0;
    const void *waiting_on = nullptr;  // queue a Waiting task waits for
};

struct Queue {
    UBaseType_t length = 0;
    UBaseType_t item_size = 0;
    uint8_t type = 0;
    std::deque<std::vector<uint8_t>> items;
};

struct Kernel {
    std::mutex mu;
    std::condition_variable cv;
    std::list<std::shared_ptr<Task>> tasks;
    int live_threads = 0;
    BaseType_t sched = taskSCHEDULER_NOT_STARTED;

    jyb_clock_mode_t mode = JYB_CLOCK_REAL;
    double scale = 1.0;
    uint32_t offset = 0;
    bool env_read = false;
    SteadyClock::time_point real_start = SteadyClock::now();
    uint64_t manual_ms = 0;

    std::string fail_task_name;
    bool fail_task_any = false;
    int fail_task_count = 0;
    int fail_queue_count = 0;
    int misuse = 0;
    std::vector<Queue *> deleted_while_waited;  // freed once their waiters are gone
};

Kernel &k() {
    static Kernel *kernel = new Kernel;  // never destroyed: tasks may outlive static destruction
    return *kernel;
}

thread_local std::shared_ptr<Task> t_self;

// Test control: hand the processor on after every critical section.
std::atomic<bool> &yield_on_critical_exit() {
    static std::atomic<bool> on{false};
    return on;
}

std::recursive_mutex &critical_lock() {
    static std::recursive_mutex *m = new std::recursive_mutex;
    return *m;
}

// Critical sections the calling thread is inside (they nest).
thread_local int t_critical_depth = 0;
std::atomic<bool> g_critical_checks{true};

void read_env_locked(Kernel &kn) {
    if (kn.env_read) return;
    kn.env_read = true;
    const char *s = std::getenv("JYB_TIME_SCALE");
    if (s == nullptr || *s == '\0') return;
    char *end = nullptr;
    double v = std::strtod(s, &end);
    if (end == s || !(v > 0.0)) {
        std::fprintf(stderr, "[host kernel] ignoring JYB_TIME_SCALE=%s (must be a positive number)\n", s);
        return;
    }
    if (v != 1.0) {
        kn.mode = JYB_CLOCK_SCALED;
        kn.scale = v;
    }
}

// Milliseconds of kernel time since the scheduler started (not wrapped).
uint64_t now_ms_locked(Kernel &kn) {
    read_env_locked(kn);
    if (kn.sched == taskSCHEDULER_NOT_STARTED && kn.mode != JYB_CLOCK_MANUAL) return 0;
    switch (kn.mode) {
    case JYB_CLOCK_MANUAL:
        return kn.manual_ms;
    case JYB_CLOCK_SCALED: {
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - kn.real_start).count();
        return static_cast<uint64_t>(static_cast<double>(us) * kn.scale / 1000.0);
    }
    case JYB_CLOCK_REAL:
    default:
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - kn.real_start).count());
    }
}

// Real time point at which kernel time reaches `ms` (real and scaled clocks).
SteadyClock::time_point real_deadline(const Kernel &kn, uint64_t ms) {
    double real_us = static_cast<double>(ms) * 1000.0 / (kn.mode == JYB_CLOCK_SCALED ? kn.scale : 1.0);
    return kn.real_start + std::chrono::microseconds(static_cast<int64_t>(real_us));
}

[[noreturn]] void exit_task(std::unique_lock<std::mutex> &lk) {
    Kernel &kn = k();
    if (t_self) {
        t_self->state = TaskState::Done;
        kn.tasks.remove(t_self);
        t_self.reset();
    }
    kn.live_threads--;
    kn.cv.notify_all();
    lk.unlock();
    pthread_exit(nullptr);
}

// Every kernel call of a task passes here: a task deleted by another task ends now.
void check_deleted(std::unique_lock<std::mutex> &lk) {
    if (t_self && t_self->deleted) exit_task(lk);
}

// Blocks the calling task until `ready()` holds or kernel time reaches `until_ms`
// (0 = no deadline). Returns true when ready() held. A waker that makes a task
// ready marks it Running at once, so that an idle check never misses a task
// that has been woken but has not been scheduled by the host yet.
template <typename Pred>
bool block_until(std::unique_lock<std::mutex> &lk, TaskState st, uint64_t until_ms, const void *on, Pred ready) {
    Kernel &kn = k();
    bool ok = false;
    for (;;) {
        check_deleted(lk);
        if (ready()) { ok = true; break; }
        if (until_ms != 0 && kn.sched != taskSCHEDULER_NOT_STARTED && now_ms_locked(kn) >= until_ms) break;
        if (t_self) {
            t_self->state = st;
            t_self->wake_ms = until_ms;
            t_self->waiting_on = on;
            kn.cv.notify_all();  // an idle waiter may be watching for this
        }
        if (kn.mode == JYB_CLOCK_MANUAL || until_ms == 0) {
            kn.cv.wait(lk);
        } else {
            kn.cv.wait_until(lk, std::min(real_deadline(kn, until_ms), SteadyClock::now() + std::chrono::milliseconds(100)));
        }
    }
    if (t_self) {
        t_self->state = TaskState::Running;
        t_self->wake_ms = 0;
        t_self->waiting_on = nullptr;
    }
    return ok;
}

// Marks the tasks blocked on `q` runnable (they re-check their condition).
void wake_waiters_locked(Kernel &kn, const void *q) {
    for (auto &t : kn.tasks)
        if (t->state == TaskState::Waiting && t->waiting_on == q) t->state = TaskState::Running;
    kn.cv.notify_all();
}

void *task_trampoline(void *p) {
    auto *holder = static_cast<std::shared_ptr<Task> *>(p);
    t_self = *holder;
    delete holder;
    Kernel &kn = k();
    {
        std::unique_lock<std::mutex> lk(kn.mu);
        // Tasks created before the scheduler starts wait for it.
        block_until(lk, TaskState::NotStarted, 0, nullptr, [&] { return kn.sched != taskSCHEDULER_NOT_STARTED; });
    }
    t_self->code(t_self->arg);
    std::fprintf(stderr, "[host kernel] task %s returned from its body\n", t_self->name.c_str());
    std::unique_lock<std::mutex> lk(kn.mu);
    exit_task(lk);
}

bool all_blocked_locked(Kernel &kn) {
    for (auto &t : kn.tasks)
        if (t->state == TaskState::Running) return false;
    return true;
}

bool wait_idle_locked(std::unique_lock<std::mutex> &lk, uint32_t timeout_ms) {
    Kernel &kn = k();
    return kn.cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return all_blocked_locked(kn); });
}

}  // namespace

// ---------------------------------------------------------------- kernel API

extern "C" BaseType_t xTaskGenericCreate(TaskFunction_t pxTaskCode, const char *pcName, uint16_t usStackDepth,
                                         void *pvParameters, UBaseType_t uxPriority, TaskHandle_t *pxCreatedTask,
                                         StackType_t *, const MemoryRegion_t *) {
    jyb_host_check_not_critical("task creation");
    Kernel &kn = k();
    std::unique_lock<std::mutex> lk(kn.mu);
    const char *name = pcName ? pcName : "";
    if (pxTaskCode == nullptr) return pdFAIL;
    if (kn.fail_task_count > 0 && (kn.fail_task_any || kn.fail_task_name == name)) {
        kn.fail_task_count--;
        return pdFAIL;
    }
    auto task = std::make_shared<Task>();
    task->name = name;
    task->code = pxTaskCode;
    task->arg = pvParameters;
    task->priority = uxPriority;
    task->stack_depth = usStackDepth;
    // Created under a running scheduler, a task runs at once: an idle wait waits for it.
    if (kn.sched != taskSCHEDULER_NOT_STARTED) task->state = TaskState::Running;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    auto *holder = new std::shared_ptr<Task>(task);
    pthread_t th;
    if (pthread_create(&th, &attr, task_trampoline, holder) != 0) {
        delete holder;
        pthread_attr_destroy(&attr);
        return pdFAIL;
    }
    pthread_attr_destroy(&attr);
    kn.tasks.push_back(task);
    kn.live_threads++;
    if (pxCreatedTask) *pxCreatedTask = task.get();
    return pdPASS;
}

extern "C" void vTaskDelete(TaskHandle_t xTask) {
    jyb_host_check_not_critical("task deletion");
    Kernel &kn = k();
    std::unique_lock<std::mutex> lk(kn.mu);
    if (xTask == nullptr || (t_self && xTask == t_self.get())) {
        if (t_self) exit_task(lk);
        return;  // not a task: nothing to delete
    }
    for (auto &t : kn.tasks)
        if (t.get() == xTask) t->deleted = true;
    kn.cv.notify_all();
}

extern "C" void vTaskDelay(TickType_t xTicksToDelay) {
    jyb_host_check_not_critical("vTaskDelay");
    Kernel &kn = k();
    std::unique_lock<std::mutex> lk(kn.mu);
    check_deleted(lk);
    if (!t_self && kn.mode == JYB_CLOCK_MANUAL) {
        // A test thread sleeping on the manual clock moves the clock itself.
        lk.unlock();
        jyb_host_clock_advance(xTicksToDelay);
        return;
    }
    if (xTicksToDelay == 0) {
        lk.unlock();
        sched_yield();
        return;
    }
    if (!t_self && kn.sched == taskSCHEDULER_NOT_STARTED) {
        // Start-up code sleeping before the scheduler runs: the tick stands
        // still then, so sleep in host time instead of waiting for it.
        const double scale = kn.mode == JYB_CLOCK_SCALED ? kn.scale : 1.0;
        lk.unlock();
        std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(xTicksToDelay * 1000.0 / scale)));
        return;
    }
    uint64_t wake = now_ms_locked(kn) + xTicksToDelay;
    block_until(lk, TaskState::Delayed, wake, nullptr, [] { return false; });
    if (t_self) t_self->delays_done++;
}

extern "C" TickType_t xTaskGetTickCount(void) {
    Kernel &kn = k();
    std::lock_guard<std::mutex> lk(kn.mu);
    return static_cast<TickType_t>(kn.offset + now_ms_locked(kn));
}

extern "C" BaseType_t xTaskGetSchedulerState(void) {
    Kernel &kn = k();
    std::lock_guard<std::mutex> lk(kn.mu);
    return kn.sched;
}

extern "C" char *pcTaskGetTaskName(TaskHandle_t xTaskToQuery) {
    static char host_name[] = "host";
    Kernel &kn = k();
    std::lock_guard<std::mutex> lk(kn.mu);
    Task *t = xTaskToQuery ? static_cast<Task *>(xTaskToQuery) : t_self.get();
    if (t == nullptr) return host_name;
    for (auto &p : kn.tasks)
        if (p.get() == t) return const_cast<char *>(p->name.c_str());
    return host_name;
}

extern "C" void vTaskStartScheduler(void) {
    jyb_host_scheduler_start();
    // Like the target, this never returns while the firmware runs.
    Kernel &kn = k();
    std::unique_lock<std::mutex> lk(kn.mu);
    kn.cv.wait(lk, [&] { return kn.sched == taskSCHEDULER_NOT_STARTED; });
}

extern "C" QueueHandle_t xQueueGenericCreate(UBaseType_t uxQueueLength, UBaseType_t uxItemSize, uint8_t ucQueueType) {
    jyb_host_check_not_critical("queue creation");
    Kernel &kn = k();
    std::lock_guard<std::mutex> lk(kn.mu);
    if (kn.fail_queue_count > 0) {
        kn.fail_queue_count--;
        return nullptr;
    }
    if (uxQueueLength == 0) return nullptr;
    auto *q = new Queue;
    q->length = uxQueueLength;
    q->item_size = uxItemSize;
    q->type = ucQueueType;
    return q;
}

extern "C" BaseType_t xQueueGenericSend(QueueHandle_t xQueue, const void *pvItemToQueue, TickType_t xTicksToWait,
                                        BaseType_t) {
    if (xTicksToWait != 0) jyb_host_check_not_critical("a queue send that may wait");
    if (xQueue == nullptr) return pdFAIL;
    auto *q = static_cast<Queue *>(xQueue);
    Kernel &kn = k();
    std::unique_lock<std::mutex> lk(kn.mu);
    check_deleted(lk);
    auto has_room = [&] { return q->items.size() < q->length; };
    if (!has_room()) {
        if (q->type == queueQUEUE_TYPE_BINARY_SEMAPHORE) {
            kn.misuse++;
            std::fprintf(stderr, "[host kernel] binary semaphore %p given while free (task %s)\n", xQueue,
                         t_self ? t_self->name.c_str() : "host");
        }
        if (xTicksToWait == 0) return errQUEUE_FULL;
        uint64_t until = xTicksToWait == portMAX_DELAY ? 0 : now_ms_locked(kn) + xTicksToWait;
        if (!block_until(lk, TaskState::Waiting, until, q, has_room)) return errQUEUE_FULL;
    }
    std::vector<uint8_t> item(q->item_size);
    if (q->item_size && pvItemToQueue) std::memcpy(item.data(), pvItemToQueue, q->item_size);
    q->items.push_back(std::move(item));
    wake_waiters_locked(kn, q);
    return pdPASS;
}

extern "C" BaseType_t xQueueGenericReceive(QueueHandle_t xQueue, void *pvBuffer, TickType_t xTicksToWait,
                                           BaseType_t xJustPeeking) {
    if (xTicksToWait != 0) jyb_host_check_not_critical("a semaphore take or queue receive that may wait");
    if (xQueue == nullptr) return pdFAIL;
    auto *q = static_cast<Queue *>(xQueue);
    Kernel &kn = k();
    std::unique_lock<std::mutex> lk(kn.mu);
    check_deleted(lk);
    auto has_item = [&] { return !q->items.empty(); };
    if (!has_item()) {
        if (xTicksToWait == 0) return errQUEUE_EMPTY;
        uint64_t until = xTicksToWait == portMAX_DELAY ? 0 : now_ms_locked(kn) + xTicksToWait;
        if (!block_until(lk, TaskState::Waiting, until, q, has_item)) return errQUEUE_EMPTY;
    }
    if (q->item_size && pvBuffer) std::memcpy(pvBuffer, q->items.front().data(), q->item_size);
    if (!xJustPeeking) q->items.pop_front();
    wake_waiters_locked(kn, q);
    return pdTRUE;
}

extern "C" void vQueueDelete(QueueHandle_t xQueue) {
    jyb_host_check_not_critical("queue deletion");
    Kernel &kn = k();
    std::lock_guard<std::mutex> lk(kn.mu);
    bool waited = false;
    for (auto &t : kn.tasks) {
        if (t->state == TaskState::Waiting && t->waiting_on == xQueue) {
            kn.misuse++;
            waited = true;
            std::fprintf(stderr, "[host kernel] queue %p deleted while task %s waits on it\n", xQueue,
                         t->name.c_str());
        }
    }
    // The waiter still looks at the queue: it goes with the next kernel reset.
    if (waited) {
        kn.deleted_while_waited.push_back(static_cast<Queue *>(xQueue));
    } else {
        delete static_cast<Queue *>(xQueue);
    }
}

extern "C" void vPortEnterCritical(void) {
    critical_lock().lock();
    ++t_critical_depth;
}

extern "C" void vPortExitCritical(void) {
    if (t_critical_depth == 0) {
        std::fprintf(stderr, "[host kernel] critical section left that was never entered (task %s)\n",
                     t_self ? t_self->name.c_str() : "host");
        std::abort();
    }
    --t_critical_depth;
    critical_lock().unlock();
    if (yield_on_critical_exit().load(std::memory_order_relaxed)) std::this_thread::yield();
}

extern "C" void jyb_host_check_not_critical(const char *what) {
    if (t_critical_depth == 0 || !g_critical_checks.load(std::memory_order_relaxed)) return;
    std::fprintf(stderr, "[host kernel] %s inside a critical section (task %s)\n", what,
                 t_self ? t_self->name.c_str() : "host");
    std::fflush(stderr);
    std::abort();
}

extern "C" void jyb_host_critical_checks(int on) { g_critical_checks.store(on != 0, std::memory_order_relaxed); }

// ------------------------------------------------------------ host controls

extern "C" void jyb_host_clock_set(jyb_clock_mode_t mode, double scale, uint32_t offset) {
    Kernel &kn = k();
    std::lock_guard<std::mutex> lk(kn.mu);
    kn.env_read = true;
    kn.mode = mode;
    kn.scale = scale > 0.0 ? scale : 1.0;
    kn.offset = offset;
    kn.manual_ms = 0;
    kn.real_start = SteadyClock::now();
    kn.cv.notify_all();
}

extern "C" void jyb_host_clock_from_env(void) {
    Kernel &kn = k();
    std::lock_guard<std::mutex> lk(kn.mu);
    kn.env_read = false;
    read_env_locked(kn);
}

extern "C" jyb_clock_mode_t jyb_host_clock_mode(void) {
    Kernel &kn = k();
    std::lock_guard<std::mutex> lk(kn.mu);
    read_env_locked(kn);
    return kn.mode;
}

extern "C" void jyb_host_clock_advance(uint32_t ms) {
    Kernel &kn = k();
    std::unique_lock<std::mutex> lk(kn.mu);
    if (kn.mode != JYB_CLOCK_MANUAL) return;
    const uint64_t target = kn.manual_ms + ms;
    for (;;) {
        wait_idle_locked(lk, 2000);
        // Next wake-up of a sleeping or waiting task on the way to the target.
        uint64_t next = target;
        for (auto &t : kn.tasks)
            if ((t->state == TaskState::Delayed || t->state == TaskState::Waiting) && t->wake_ms != 0 &&
                t->wake_ms > kn.manual_ms && t->wake_ms < next)
                next = t->wake_ms;
        kn.manual_ms = next;
        for (auto &t : kn.tasks)
            if ((t->state == TaskState::Delayed || t->state == TaskState::Waiting) && t->wake_ms != 0 &&
                t->wake_ms <= next)
                t->state = TaskState::Running;
        kn.cv.notify_all();
        if (next == target) break;
    }
    wait_idle_locked(lk, 2000);
}

extern "C" void jyb_host_clock_set_tick(uint32_t tick) {
    Kernel &kn = k();
    std::lock_guard<std::mutex> lk(kn.mu);
    kn.offset = tick - static_cast<uint32_t>(kn.manual_ms);
}

extern "C" void jyb_host_scheduler_start(void) {
    Kernel &kn = k();
    std::lock_guard<std::mutex> lk(kn.mu);
    read_env_locked(kn);
    if (kn.sched != taskSCHEDULER_NOT_STARTED) return;
    kn.real_start = SteadyClock::now();
    kn.sched = taskSCHEDULER_RUNNING;
    for (auto &t : kn.tasks)
        if (t->state == TaskState::NotStarted) t->state = TaskState::Running;
    kn.cv.notify_all();
}

extern "C" void jyb_host_scheduler_suspend(int suspended) {
    Kernel &kn = k();
    std::lock_guard<std::mutex> lk(kn.mu);
    if (kn.sched == taskSCHEDULER_NOT_STARTED) return;
    kn.sched = suspended ? taskSCHEDULER_SUSPENDED : taskSCHEDULER_RUNNING;
}

extern "C" int jyb_host_wait_idle(uint32_t timeout_ms) {
    Kernel &kn = k();
    std::unique_lock<std::mutex> lk(kn.mu);
    return wait_idle_locked(lk, timeout_ms) ? 1 : 0;
}

extern "C" int jyb_host_kernel_reset(void) {
    Kernel &kn = k();
    std::unique_lock<std::mutex> lk(kn.mu);
    for (auto &t : kn.tasks) t->deleted = true;
    // Tasks that have not started yet must run to their first kernel call to end.
    if (kn.sched == taskSCHEDULER_NOT_STARTED) kn.sched = taskSCHEDULER_RUNNING;
    kn.cv.notify_all();
    bool stopped = kn.cv.wait_for(lk, std::chrono::seconds(5), [&] { return kn.live_threads == 0; });
    int left = stopped ? 0 : kn.live_threads;
    kn.tasks.clear();
    if (stopped) {
        for (Queue *q : kn.deleted_while_waited) delete q;
        kn.deleted_while_waited.clear();
    }
    kn.sched = taskSCHEDULER_NOT_STARTED;
    kn.manual_ms = 0;
    kn.offset = 0;
    kn.fail_task_count = 0;
    kn.fail_queue_count = 0;
    kn.misuse = 0;
    yield_on_critical_exit().store(false);
    kn.cv.notify_all();
    return left;
}

extern "C" int jyb_host_task_count(void) {
    Kernel &kn = k();
    std::lock_guard<std::mutex> lk(kn.mu);
    return static_cast<int>(kn.tasks.size());
}

extern "C" jyb_task_info_t jyb_host_task_info(const char *name) {
    Kernel &kn = k();
    std::lock_guard<std::mutex> lk(kn.mu);
    jyb_task_info_t info{};
    for (auto &t : kn.tasks) {
        if (name && t->name == name) {
            info.exists = 1;
            info.priority = t->priority;
            info.stack_depth = t->stack_depth;
            info.delays_done = t->delays_done;
            break;
        }
    }
    return info;
}

extern "C" void jyb_host_fail_task_create(const char *name, int count) {
    Kernel &kn = k();
    std::lock_guard<std::mutex> lk(kn.mu);
    kn.fail_task_any = (name == nullptr);
    kn.fail_task_name = name ? name : "";
    kn.fail_task_count = count;
}

extern "C" void jyb_host_fail_queue_create(int count) {
    Kernel &kn = k();
    std::lock_guard<std::mutex> lk(kn.mu);
    kn.fail_queue_count = count;
}

extern "C" void jyb_host_yield_on_critical_exit(int on) { yield_on_critical_exit().store(on != 0); }

extern "C" int jyb_host_kernel_misuse_count(void) {
    Kernel &kn = k();
    std::lock_guard<std::mutex> lk(kn.mu);
    return kn.misuse;
}
