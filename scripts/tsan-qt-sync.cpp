// Tells ThreadSanitizer about synchronisation that happens inside Qt, for test runs against
// Debian's Qt, which is not built with ThreadSanitizer. scripts/tsan.sh builds this file into a
// small library and preloads it into the test run; nothing else uses it.
//
// Each Qt function defined below takes the place of the real one for calls from our
// (instrumented) code, tells ThreadSanitizer what the real function does for synchronisation,
// and calls it. Nothing else changes.
//
// - QWaitCondition::wait(QMutex*): Qt's inline QMutex::lock()/unlock() announce themselves to
//   ThreadSanitizer (qtsan_impl.h), but the unlock and relock inside the uninstrumented wait()
//   do not. Without this, ThreadSanitizer believes the waiting thread still holds the mutex
//   ("double lock of a mutex" when another thread takes it) and misses the hand-over of
//   everything written under the mutex.
// - QSemaphore::release()/acquire()/tryAcquire(): Qt's semaphore is built on futexes, which
//   ThreadSanitizer cannot see; release now publishes, a successful acquire now receives.
// - QCoreApplication::postEvent(): Qt's event queue is guarded by Qt's own (uninstrumented)
//   mutex, so ThreadSanitizer does not see that an event built on one thread is handed to the
//   thread that handles it. Posting now publishes the event, and an application-wide event
//   filter, installed when the application object is created, receives it on the main thread
//   before the receiver sees it. (Application event filters see only objects of the main
//   thread, which is where our posted events go.)
// - QMetaObject::invokeMethod() with a function and a queued connection: Qt posts the call
//   from inside its own library, which does not pass through the postEvent() above (Qt binds
//   its own calls directly), so the call object our code built and filled is not published.
//   The hand-over is announced on the receiving object instead: invoking publishes everything
//   written before it to the receiver, and the event filter receives it before the receiver
//   handles its next event.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QMutex>
#include <QObject>
#include <QSemaphore>
#include <QWaitCondition>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

// ThreadSanitizer's annotation interface. Weak, so that the library can also be preloaded into
// the uninstrumented programs of a test run (ctest, socat, python), which lack it.
extern "C" {
void __tsan_acquire(void* addr) __attribute__((weak));
void __tsan_release(void* addr) __attribute__((weak));
void __tsan_mutex_pre_lock(void* addr, unsigned flags) __attribute__((weak));
void __tsan_mutex_post_lock(void* addr, unsigned flags, int recursion) __attribute__((weak));
void __tsan_mutex_pre_unlock(void* addr, unsigned flags) __attribute__((weak));
void __tsan_mutex_post_unlock(void* addr, unsigned flags) __attribute__((weak));
}

namespace {

bool underTsan()
{
    return __tsan_acquire != nullptr;
}

template<typename Fn>
Fn realFunction(const char* mangled)
{
    void* f = dlsym(RTLD_NEXT, mangled);
    if (!f) {
        std::fprintf(stderr, "tsan-qt-sync: %s not found in Qt\n", mangled);
        std::abort();
    }
    return reinterpret_cast<Fn>(f);
}

void tsanAcquire(void* addr)
{
    if (underTsan())
        __tsan_acquire(addr);
}

void tsanRelease(void* addr)
{
    if (underTsan())
        __tsan_release(addr);
}

void announceUnlock(QMutex* m)
{
    if (!underTsan())
        return;
    __tsan_mutex_pre_unlock(m, 0);
    __tsan_mutex_post_unlock(m, 0);
}

void announceLock(QMutex* m)
{
    if (!underTsan())
        return;
    __tsan_mutex_pre_lock(m, 0);
    __tsan_mutex_post_lock(m, 0, 0);
}

// Sees every event for an object of the main thread before the object does.
class ReceiveAnnouncer : public QObject
{
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        tsanAcquire(event);
        tsanAcquire(watched);
        return QObject::eventFilter(watched, event);
    }
};

void installReceiveAnnouncer()
{
    if (!underTsan())
        return;
    QCoreApplication* app = QCoreApplication::instance();
    app->installEventFilter(new ReceiveAnnouncer(app));
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(installReceiveAnnouncer)

bool QWaitCondition::wait(QMutex* lockedMutex, QDeadlineTimer deadline)
{
    using Fn = bool (*)(QWaitCondition*, QMutex*, QDeadlineTimer);
    static const Fn real = realFunction<Fn>("_ZN14QWaitCondition4waitEP6QMutex14QDeadlineTimer");
    announceUnlock(lockedMutex);
    const bool woken = real(this, lockedMutex, deadline);
    announceLock(lockedMutex);
    return woken;
}

bool QWaitCondition::wait(QMutex* lockedMutex, unsigned long time)
{
    using Fn = bool (*)(QWaitCondition*, QMutex*, unsigned long);
    static const Fn real = realFunction<Fn>("_ZN14QWaitCondition4waitEP6QMutexm");
    announceUnlock(lockedMutex);
    const bool woken = real(this, lockedMutex, time);
    announceLock(lockedMutex);
    return woken;
}

void QSemaphore::release(int n)
{
    using Fn = void (*)(QSemaphore*, int);
    static const Fn real = realFunction<Fn>("_ZN10QSemaphore7releaseEi");
    tsanRelease(this);
    real(this, n);
}

void QSemaphore::acquire(int n)
{
    using Fn = void (*)(QSemaphore*, int);
    static const Fn real = realFunction<Fn>("_ZN10QSemaphore7acquireEi");
    real(this, n);
    tsanAcquire(this);
}

bool QSemaphore::tryAcquire(int n)
{
    using Fn = bool (*)(QSemaphore*, int);
    static const Fn real = realFunction<Fn>("_ZN10QSemaphore10tryAcquireEi");
    const bool ok = real(this, n);
    if (ok)
        tsanAcquire(this);
    return ok;
}

bool QSemaphore::tryAcquire(int n, int timeout)
{
    using Fn = bool (*)(QSemaphore*, int, int);
    static const Fn real = realFunction<Fn>("_ZN10QSemaphore10tryAcquireEii");
    const bool ok = real(this, n, timeout);
    if (ok)
        tsanAcquire(this);
    return ok;
}

void QCoreApplication::postEvent(QObject* receiver, QEvent* event, int priority)
{
    using Fn = void (*)(QObject*, QEvent*, int);
    static const Fn real = realFunction<Fn>("_ZN16QCoreApplication9postEventEP7QObjectP6QEventi");
    tsanRelease(event);
    real(receiver, event, priority);
}

bool QMetaObject::invokeMethodImpl(QObject* object, QtPrivate::QSlotObjectBase* slot, Qt::ConnectionType type,
                                   void* ret)
{
    using Fn = bool (*)(QObject*, QtPrivate::QSlotObjectBase*, Qt::ConnectionType, void*);
    static const Fn real =
        realFunction<Fn>("_ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPv");
    tsanRelease(object);
    return real(object, slot, type, ret);
}
