#pragma once
// The loop every process waits in: callbacks for descriptors becoming
// readable or writable, for times coming, and for deferred signals.

#include "foundation/ZnCallback.h"
#include "foundation/ZnIList.h"
#include "foundation/ZnISparseArray.h"
#include "foundation/ZnTimeVal.h"
#include "system/ZnFDSet.h"

class ZnUnixProcess;

// One pending timeout; belongs to the loop, its callback does not.
class ZnEventTimeout {
public:
    ZnEventTimeout(ZnCallback<ZnEvent::cbdispatch>* callback, const ZnTimeVal& due)
        : callback(callback), due(due) {}

    // 1 when this one is due later than other, -1 when earlier, 0 when equal.
    int SortFunction(const ZnEventTimeout& other) const;

    ZnCallback<ZnEvent::cbdispatch>* callback;
    ZnTimeVal due;
};

// One descriptor registration in one direction; belongs to the loop.
class ZnEventFile {
public:
    explicit ZnEventFile(ZnCallback<ZnEvent::cbdispatch>* callback) : callback(callback) {}

    ZnCallback<ZnEvent::cbdispatch>* callback;
};

// What objects living in a loop know of it.
class ZnEventLoopBase {
public:
    ZnEventLoopBase() = default;
    ZnEventLoopBase(const ZnEventLoopBase&) = delete;
    ZnEventLoopBase& operator=(const ZnEventLoopBase&) = delete;

    // Runs until told to stop; returns the exit value.
    virtual int EnterEventLoop() = 0;
    virtual void ExitEventLoop(int value);
    // The due time is absolute. Returns 1.
    virtual int AddTimeoutEvent(const ZnTimeVal& due, ZnCallback<ZnEvent::cbdispatch>* callback) = 0;
    // Replaces an earlier registration of the descriptor and direction.
    virtual int AddFileEvent(unsigned int descriptor, bool read, bool write,
                             ZnCallback<ZnEvent::cbdispatch>* callback) = 0;
    // By descriptor and direction; the callback is not compared.
    virtual int RemoveFileEvent(unsigned int descriptor, bool read, bool write,
                                ZnCallback<ZnEvent::cbdispatch>* callback) = 0;
    // Dispatches the matching timeout with 1 and drops it; 0 when none matched.
    virtual int RemoveTimeoutEvent(const ZnTimeVal& due, ZnCallback<ZnEvent::cbdispatch>* callback) = 0;
    virtual ~ZnEventLoopBase();
};

// The select-based loop. Registrations still present when it is destroyed
// are dropped without a dispatch.
class ZnEventLoop : public ZnEventLoopBase {
public:
    // The loop runs the deferred signals of process (which may be null).
    explicit ZnEventLoop(ZnUnixProcess* process);
    ~ZnEventLoop() override;

    int EnterEventLoop() override;
    void ExitEventLoop(int value) override;
    int AddTimeoutEvent(const ZnTimeVal& due, ZnCallback<ZnEvent::cbdispatch>* callback) override;
    int AddFileEvent(unsigned int descriptor, bool read, bool write,
                     ZnCallback<ZnEvent::cbdispatch>* callback) override;
    int RemoveFileEvent(unsigned int descriptor, bool read, bool write,
                        ZnCallback<ZnEvent::cbdispatch>* callback) override;
    int RemoveTimeoutEvent(const ZnTimeVal& due, ZnCallback<ZnEvent::cbdispatch>* callback) override;
    virtual bool ShouldContinue() const;

private:
    ZnEventTimeout* FirstTimeout();
    void FireFirstTimeout();
    void DispatchReady(ZnFDSet& ready, ZnISparseArray<ZnEventFile>& table, int& count, int wake);
    void Fatal(int width, const struct timeval* wait);
    void remove_bad_fds();

    int exitValue;
    bool continueFlag;
    ZnUnixProcess* process;
    ZnISortedList<ZnEventTimeout> timeouts;
    ZnISparseArray<ZnEventFile> readCallbacks;
    ZnISparseArray<ZnEventFile> writeCallbacks;
    ZnFDSet readSet;
    ZnFDSet writeSet;
    // Cleared when the signal wake-up descriptor was found closed.
    bool watchWake;
};
