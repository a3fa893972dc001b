// Thin operating-system layer: tasks, mutexes, binary semaphores, System V
// message queues of 512-byte messages, one-shot timers on a 100 ms tick,
// monotonic clocks, random numbers, MD5 and MAC text parsing.
#pragma once
#include <stddef.h>
#include <stdint.h>

struct OsalTask;
struct OsalMutex;
struct OsalSem;
struct OsalMsgq;
struct OsalTimer;

static const int OSAL_MSG_SIZE = 512;

typedef void (*OsalTaskEntry)(void* arg);
typedef void (*OsalTimerCallback)(void* arg);

int osal_task_create(OsalTask** out, const char* name, OsalTaskEntry entry, void* arg);

int osal_mutex_create(OsalMutex** out);
void osal_mutex_lock(OsalMutex* m);
void osal_mutex_unlock(OsalMutex* m);

// Scoped holder of an osal mutex (a null mutex is skipped).
class OsalLock {
public:
    explicit OsalLock(OsalMutex* m) : m_(m) { if (m_) osal_mutex_lock(m_); }
    ~OsalLock() { if (m_) osal_mutex_unlock(m_); }
    OsalLock(const OsalLock&) = delete;
    OsalLock& operator=(const OsalLock&) = delete;
private:
    OsalMutex* m_;
};

int osal_sem_create(OsalSem** out);
void osal_sem_post(OsalSem* s);
void osal_sem_wait(OsalSem* s);

int osal_msgq_create(OsalMsgq** out);
int osal_msgq_send(OsalMsgq* q, const void* data, int len);       // 0, or -1 when full
int osal_msgq_send_wait(OsalMsgq* q, const void* data, int len);  // waits for room
int osal_msgq_recv(OsalMsgq* q, void* buf, int len, int timeout_ms);  // 1 received, -1 not
int osal_msgq_id(const OsalMsgq* q);   // kernel queue id, -1 once removed
// Removes every System V queue this process created (exit and fatal signals).
void osal_msgq_remove_all();
// Installs handlers so that normal exit and catchable termination signals
// remove the process's message queues.
void osal_install_exit_cleanup();

int osal_timer_service_start();   // starts os_timer_worker_thread
int osal_timer_create(OsalTimer** out, OsalTimerCallback cb, void* arg);
void osal_timer_start(OsalTimer* t, uint32_t delay_ms);
void osal_timer_stop(OsalTimer* t);

// Monotonic clocks and sleeping on the board's time base (which a simulated
// board may run faster than real time).  osal_real_ms converts a wait in
// those milliseconds into real ones for waits handed to the kernel (select,
// poll, socket and condition-variable time-outs); at least 1 when ms > 0.
uint64_t osal_time_ms();
uint64_t osal_time_sec();
void osal_sleep_ms(uint32_t ms);
uint32_t osal_real_ms(uint32_t ms);

void* osal_malloc(size_t n);
void osal_free(void* p);
int osal_random();
void osal_srandom(unsigned seed);

int parse_mac_text(const char* text, uint8_t out[6]);
// The byte of the two hex digits at p (either case), or -1.  p[1] is read
// only when p[0] is a hex digit, so a short text is never read past its end.
int parse_hex_byte(const char* p);

// MD5 (RFC 1321)
struct Md5Context;
Md5Context* md5_create();
void md5_update(Md5Context* ctx, const void* data, size_t len);
void md5_finish(Md5Context* ctx, uint8_t digest[16]);   // also frees ctx
void md5_digest(const void* data, size_t len, uint8_t digest[16]);
