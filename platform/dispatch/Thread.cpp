/*
 * Tells whether the caller is the initial thread, and names the calling thread.
 */
#include "platform/dispatch/Thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

namespace dispatch {

bool isMainThread() {
    // The initial thread's kernel id equals the process id. The answer is cached per thread.
    thread_local const bool isMain = ::syscall(SYS_gettid) == ::getpid();
    return isMain;
}

void setCurrentThreadName(const char* name) {
    char buf[16];
    std::strncpy(buf, name, sizeof buf - 1);
    buf[sizeof buf - 1] = 0;
    pthread_setname_np(pthread_self(), buf);
}

}  // namespace dispatch
