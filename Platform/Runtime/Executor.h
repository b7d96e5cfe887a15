#pragma once

#include "Platform/Runtime/Job.h"

#include <string_view>

namespace kl {

// Where jobs run. Tasks hold a plain pointer to their executor, so an executor outlives every task bound
// to it (the main actor and the shared pool live for the whole process).
class Executor {
public:
    virtual ~Executor() = default;

    // Runs the job later on this executor; safe from any thread. Never runs it inline.
    virtual void enqueue(Job job) = 0;

    // Whether the calling code is running as one of this executor's jobs.
    virtual bool isCurrent() const = 0;

    virtual std::string_view name() const = 0;
};

} // namespace kl
