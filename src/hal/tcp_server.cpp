// The multi-client TCP server: a list of listening servers, each with its
// client connections, served by two tasks. The accept task takes new
// connections and counts each server's lifetime; the receive task reads every
// connection and hands the bytes to the server's callback.
//
// Locks, always taken in this order: s_pTcpSvrSemaphore[0] (the accept task's
// walk), s_pTcpSvrSemaphore[1] (the receive task's walk and any removal of a
// server), then a server's own semaphore (its client list). The list of servers
// changes only under [0] and [1] together. The callback runs in the receive task
// under [1] and its server's semaphore, which is why it may not destroy servers.
#include <errno.h>
#include <string.h>

#include "core/error.h"
#include "core/heap.h"
#include "core/log.h"
#include "core/os.h"
#include "core/shared.h"
#include "core/task_lock.h"
#include "hal/socket.h"
#include "hal/internal/socket_util.h"

namespace {

constexpr char kAcceptTaskName[] = "TcpSvrAcceptTask";
constexpr char kRecvTaskName[] = "TcpSvrRecvTask";
constexpr uint16_t kTaskStack = 1024;
constexpr uint32_t kTaskPriority = 1;
constexpr uint32_t kAcceptPeriod = 100;  // ticks per accept attempt, and ms of lifetime it uses up
constexpr int kRecvBufSize = 1024;

TcpSvrHandle_t s_ptAcceptListHeader JYB_GUARDED_BY(jyb::kernel_critical) = nullptr;
jyb::AtomicField<void *> s_pTcpSvrSemaphore[2] = {};
jyb::AtomicField<uint8_t> s_acceptTaskFlag{0};
jyb::AtomicField<uint8_t> s_recvTaskFlag{0};
TaskHandle_t s_acceptTaskHandle = nullptr;
TaskHandle_t s_recvTaskHandle = nullptr;

// A take polls and sleeps between attempts; a give lets the others have a turn.
// A missing semaphore (its creation failed) is no lock at all.
void sem_take(void *sem) {
    if (sem == nullptr) return;
    while (xQueueGenericReceive(sem, nullptr, 0, pdFALSE) != pdTRUE) vTaskDelay(10);
}

void sem_give(void *sem) {
    if (sem == nullptr) return;
    xQueueGenericSend(sem, nullptr, 0, queueSEND_TO_BACK);
    vTaskDelay(10);
}

// A binary semaphore that starts free, or null.
void *sem_create() {
    QueueHandle_t q = xQueueGenericCreate(1, 0, queueQUEUE_TYPE_BINARY_SEMAPHORE);
    if (q != nullptr) xQueueGenericSend(q, nullptr, 0, queueSEND_TO_BACK);
    return q;
}

void *module_sem(int i) { return s_pTcpSvrSemaphore[i].load(std::memory_order_acquire); }

TcpSvrHandle_t list_head() {
    jyb::CriticalSection cs;
    return s_ptAcceptListHeader;
}

bool caller_is_recv_task() {
    const char *name = HAL_OS_GetTaskName(nullptr);
    return name != nullptr && strcmp(name, kRecvTaskName) == 0;
}

accept_list_t *accept_list_create(int fd, uint32_t timeout, TcpServerRecvCallback_t cb) {
    auto *e = static_cast<accept_list_t *>(pvPortMalloc(sizeof(accept_list_t)));
    if (e == nullptr) {
        JYB_LOG_MALLOC_ERROR();
        return nullptr;
    }
    e->fd = fd;
    e->timeout = timeout;
    e->recvCb = cb;
    e->next = nullptr;
    e->child = nullptr;
    e->xSemaphore = sem_create();
    if (e->xSemaphore == nullptr) jyb::log_printf("%s create semaphore failed!\r\n", __func__);
    return e;
}

connect_list_t *connect_list_create(int fd) {
    auto *c = static_cast<connect_list_t *>(pvPortMalloc(sizeof(connect_list_t)));
    if (c == nullptr) {
        JYB_LOG_MALLOC_ERROR();
        return nullptr;
    }
    c->fd = fd;
    c->next = nullptr;
    return c;
}

// Closes and frees a server's connections and the server itself; the caller
// holds [0] and [1] and has unlinked it.
void accept_list_free(accept_list_t *e) {
    for (connect_list_t *c = e->child; c != nullptr;) {
        connect_list_t *next = c->next;
        if (c->fd >= 0) lwip_close(c->fd);
        vPortFree(c);
        c = next;
    }
    if (e->xSemaphore != nullptr) vQueueDelete(e->xSemaphore);
    lwip_close(e->fd);
    vPortFree(e);
}

void accept_list_unlink(accept_list_t *e) {
    jyb::CriticalSection cs;
    for (accept_list_t **link = &s_ptAcceptListHeader; *link != nullptr; link = &(*link)->next) {
        if (*link == e) {
            *link = e->next;
            break;
        }
    }
}

// From the accept task, which already holds [0].
void accept_task_remove(accept_list_t *e) {
    sem_take(module_sem(1));
    accept_list_unlink(e);
    accept_list_free(e);
    sem_give(module_sem(1));
}

void accept_one(accept_list_t *e, int client_fd) {
    connect_list_t *c = connect_list_create(client_fd);
    if (c == nullptr) {
        lwip_close(client_fd);
        return;
    }
    // Non-blocking before the receive task can see it: a blocking read there
    // would stall every other connection.
    jyb::socket_set_nonblocking(client_fd);
    sem_take(e->xSemaphore);
    connect_list_t **link = &e->child;
    while (*link != nullptr) link = &(*link)->next;
    *link = c;
    sem_give(e->xSemaphore);
}

void tcp_svr_accept_task(void *) {
    jyb::log_printf("Enter %s...\r\n", kAcceptTaskName);
    for (;;) {
        sem_take(module_sem(0));
        accept_list_t *e = list_head();
        if (e == nullptr) {
            // Decided under [0]: a server created from now on starts a new task.
            s_acceptTaskFlag = 0;
            sem_give(module_sem(0));
            break;
        }
        while (e != nullptr) {
            accept_list_t *next = e->next;
            vTaskDelay(kAcceptPeriod);
            struct lwip_sockaddr_in peer{};
            lwip_socklen_t len = sizeof peer;
            int fd = lwip_accept(e->fd, reinterpret_cast<struct lwip_sockaddr *>(&peer), &len);
            if (fd >= 0) {
                accept_one(e, fd);
            } else if (errno != EWOULDBLOCK && errno != EAGAIN) {
                jyb::log_printf("accept error: %d\r\n", errno);
                accept_task_remove(e);
                e = next;
                continue;
            }
            // Every attempt uses up lifetime, whether a client came or not.
            if (e->timeout != 0) {
                if (e->timeout > kAcceptPeriod) {
                    e->timeout -= kAcceptPeriod;
                } else {
                    jyb::log_printf("accept <%d> timeout\r\n", e->fd);
                    accept_task_remove(e);
                }
            }
            e = next;
        }
        sem_give(module_sem(0));
    }
    jyb::log_printf("Exit %s\r\n", kAcceptTaskName);
    vTaskDelete(nullptr);
}

// One read of one connection. Returns false when the connection is gone (the
// caller unlinks and frees it).
bool recv_one(accept_list_t *e, connect_list_t *c, jyb::HeapBuf<unsigned char> &buf) {
    if (c->fd < 0) return false;  // closed from another task since the last pass
    if (!buf) {
        buf = jyb::HeapBuf<unsigned char>(kRecvBufSize);
        if (!buf) {
            jyb::log_malloc_error(__LINE__, "tcp_svr_recv_task");
            return true;
        }
    }
    int n = lwip_recv(c->fd, buf.get(), kRecvBufSize, 0);
    if (n > 0) {
        e->recvCb(c, buf.get(), n);
        return c->fd >= 0;  // the callback may have closed it
    }
    if (n == 0) {
        jyb::log_printf("connection closed by peer!!!\r\n");
        lwip_close(c->fd);
        return false;
    }
    return true;  // nothing waiting
}

void tcp_svr_recv_task(void *) {
    jyb::log_printf("Enter %s...\r\n", kRecvTaskName);
    jyb::HeapBuf<unsigned char> buf;  // made on first use, kept until the task ends
    for (;;) {
        sem_take(module_sem(1));
        accept_list_t *e = list_head();
        if (e == nullptr) {
            s_recvTaskFlag = 0;
            sem_give(module_sem(1));
            break;
        }
        for (; e != nullptr; e = e->next) {
            vTaskDelay(50);
            sem_take(e->xSemaphore);
            for (connect_list_t **link = &e->child; *link != nullptr;) {
                connect_list_t *c = *link;
                vTaskDelay(50);
                if (recv_one(e, c, buf)) {
                    link = &c->next;
                } else {
                    *link = c->next;
                    vPortFree(c);
                }
            }
            sem_give(e->xSemaphore);
        }
        sem_give(module_sem(1));
    }
    buf.reset();
    jyb::log_printf("Exit %s\r\n", kRecvTaskName);
    vTaskDelete(nullptr);
}

void ensure_module_sem(int i) {
    if (module_sem(i) != nullptr) return;
    void *fresh = sem_create();
    if (fresh == nullptr) {
        jyb::log_printf("%s create semaphore failed!\r\n", "HAL_Socket_CreateTcpServer");
        return;
    }
    void *expected = nullptr;
    if (!s_pTcpSvrSemaphore[i].compare_exchange_strong(expected, fresh, std::memory_order_acq_rel))
        vQueueDelete(fresh);  // another task made it first
}

// Runs `op` on a connection the server still has. From the receive task (the
// callback) the connection is the callback's own and the locks are held already;
// from any other task the connection is looked up under the locks, so that a
// connection the receive task has freed is never touched.
template <typename Op>
int with_connection(TcpSvrOfCliHandle_t cli, Op op) {
    if (cli == nullptr) return -JYB_EINVAL;
    if (caller_is_recv_task()) return cli->fd < 0 ? -JYB_EINVAL : op(cli);
    int r = -JYB_EINVAL;
    sem_take(module_sem(1));
    bool found = false;
    for (accept_list_t *e = list_head(); e != nullptr && !found; e = e->next) {
        sem_take(e->xSemaphore);
        for (connect_list_t *c = e->child; c != nullptr && !found; c = c->next) found = (c == cli);
        if (found && cli->fd >= 0) r = op(cli);
        sem_give(e->xSemaphore);
    }
    sem_give(module_sem(1));
    return r;
}

}  // namespace

extern "C" TcpSvrHandle_t HAL_Socket_CreateTcpServer(const char *hostname, uint16_t Port, uint32_t timeout,
                                                     TcpServerRecvCallback_t Cb) {
    if (Cb == nullptr) {
        jyb::set_error(JYB_EINVAL);
        return nullptr;
    }
    P_SocketHandle sock = HAL_Socket_Open(hostname, Port, SOCKET_SERVER, SOCKET_TCP);
    if (sock == nullptr) return nullptr;
    ensure_module_sem(0);
    ensure_module_sem(1);

    accept_list_t *e = accept_list_create(sock->tSocParams.fd, timeout, Cb);
    if (e == nullptr) {
        HAL_Socket_Close(sock);
        jyb::set_error(JYB_ENOMEM);
        return nullptr;
    }
    vPortFree(sock);  // only the socket number lives on, in the entry

    sem_take(module_sem(0));
    sem_take(module_sem(1));
    {
        jyb::CriticalSection cs;
        accept_list_t **link = &s_ptAcceptListHeader;
        while (*link != nullptr) link = &(*link)->next;
        *link = e;
    }
    // Claimed under both locks: a task that is about to end has already seen
    // the list empty and cleared its flag, so this server never goes unserved.
    const bool start_accept = s_acceptTaskFlag.exchange(1) == 0;
    const bool start_recv = s_recvTaskFlag.exchange(1) == 0;
    sem_give(module_sem(0));
    sem_give(module_sem(1));

    // A claimed task that cannot be made leaves its flag clear again.
    bool failed = false;
    if (start_accept &&
        HAL_OS_CreatTask(tcp_svr_accept_task, kAcceptTaskName, kTaskStack, kTaskPriority, &s_acceptTaskHandle) != 0) {
        s_acceptTaskFlag = 0;
        failed = true;
    }
    if (start_recv && (failed || HAL_OS_CreatTask(tcp_svr_recv_task, kRecvTaskName, kTaskStack, kTaskPriority,
                                                  &s_recvTaskHandle) != 0)) {
        s_recvTaskFlag = 0;
        failed = true;
    }
    if (failed) {
        HAL_Socket_DestroyTcpServer(nullptr);
        e = nullptr;
        jyb::set_error(JYB_EFAIL);
    }
    jyb::log_printf("Handle is %snull.\r\n", e != nullptr ? "not " : "");
    return e;
}

extern "C" int HAL_Socket_TcpServerSend(TcpSvrOfCliHandle_t cli_hdl, unsigned char *pdata, int len) {
    if (pdata == nullptr || len < 1) return -JYB_EINVAL;
    return with_connection(cli_hdl, [&](connect_list_t *c) { return lwip_send(c->fd, pdata, static_cast<size_t>(len), 0); });
}

extern "C" int HAL_Socket_TcpServerClose(TcpSvrOfCliHandle_t cli_hdl) {
    return with_connection(cli_hdl, [](connect_list_t *c) {
        int fd = c->fd;
        c->fd = -1;  // the receive task unlinks it on its next look
        return lwip_close(fd);
    });
}

extern "C" int HAL_Socket_DestroyTcpServer(TcpSvrHandle_t hdl) {
    const char *name = HAL_OS_GetTaskName(nullptr);
    if (caller_is_recv_task()) {
        jyb::log_printf("[DestroyTcpServer] Not allowed destroy server by client peer!!!\r\n");
        return jyb::fail(JYB_EREFUSED);
    }
    if (name != nullptr) {
        jyb::log_printf("[DestroyTcpServer] %s\r\n", name);
    } else {
        jyb::log_printf("[DestroyTcpServer] null\r\n");
    }
    sem_take(module_sem(0));
    sem_take(module_sem(1));
    for (accept_list_t *e = list_head(); e != nullptr;) {
        accept_list_t *next = e->next;
        if (hdl == nullptr || e == hdl) {
            accept_list_unlink(e);
            accept_list_free(e);
        }
        e = next;
    }
    sem_give(module_sem(0));
    sem_give(module_sem(1));
    vTaskDelay(10);
    return jyb::ok();
}

void jyb::tcp_server_reset() {
    // The server's tasks are gone by now (the kernel was reset first); a
    // semaphore one of them held would never be given again, so both go.
    while (TcpSvrHandle_t e = list_head()) {
        accept_list_unlink(e);
        accept_list_free(e);
    }
    for (auto &sem : s_pTcpSvrSemaphore)
        if (void *s = sem.exchange(nullptr)) vQueueDelete(s);
    s_acceptTaskFlag.store(0);
    s_recvTaskFlag.store(0);
    s_acceptTaskHandle = nullptr;
    s_recvTaskHandle = nullptr;
}
