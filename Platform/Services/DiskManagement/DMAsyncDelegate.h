#pragma once

#include "Platform/Foundation/Value.h"
#include "Platform/Services/DiskManagement/DiskSession.h"

#include <cstdint>
#include <optional>
#include <string>

// What a manager tells about its asynchronous operations, on the run loop its session is scheduled on (a
// worker thread when unscheduled). For each operation: one started callback (see DMBramble for the two
// operations whose caller announces the start itself), progress callbacks over time, messages, and exactly
// one finished callback, last.
class DMAsyncDelegate {
public:
    virtual ~DMAsyncDelegate() = default;

    virtual void dmAsyncStartedForDisk(const DSDiskRef& disk) = 0;
    // barberPole: no measurable progress yet; else percent from 0 to 100.
    virtual void dmAsyncProgressForDisk(const DSDiskRef& disk, bool barberPole, float percent) = 0;
    virtual void dmAsyncMessageForDisk(const DSDiskRef& disk, const std::string& string,
                                       const kl::Dictionary& dictionary) = 0;
    // mainError 0 is success; detailError is an errno when the world's files failed (else 0); the
    // dictionary holds the operation's result keys (none after a failure).
    virtual void dmAsyncFinishedForDisk(const DSDiskRef& disk, int32_t mainError, int32_t detailError,
                                        const std::optional<kl::Dictionary>& dictionary) = 0;
};
