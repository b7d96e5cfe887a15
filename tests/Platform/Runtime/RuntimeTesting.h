/*
 * Shared support for the runtime tests: a fixture that installs a hand-driven main queue before
 * each test, and helpers that let a test be written once and run against either executor.
 */
#pragma once

#include "Platform/Runtime/ConcurrentPool.h"
#include "Platform/Runtime/MainActor.h"
#include "Platform/Runtime/ManualMainQueue.h"

#include <memory>

#include <gtest/gtest.h>

namespace kl::testing {

// Every runtime test owns a fresh manual main queue and leaves the runtime quiet behind it.
class RuntimeTest : public ::testing::Test {
protected:
    void SetUp() override { mainQueue = MainActor::installManualQueue(); }
    void TearDown() override {
        // Settles outstanding work first; a job still on the pool could otherwise queue something
        // after the check.
        MainActor::runUntilQuiescent();
        EXPECT_EQ(mainQueue->pendingCount(), 0u);
    }

    static Executor& mainActor() { return MainActor::shared(); }
    static Executor& pool() { return ConcurrentPool::shared(); }

    std::shared_ptr<ManualMainQueue> mainQueue;
};

enum class Where { mainActor, pool };

inline Executor& executorFor(Where where) {
    // The cast gives both branches a common type, since the two executors are of different
    // classes.
    return where == Where::mainActor ? static_cast<Executor&>(MainActor::shared()) : ConcurrentPool::shared();
}

inline Executor& otherThan(Where where) {
    return executorFor(where == Where::mainActor ? Where::pool : Where::mainActor);
}

inline const char* nameOf(Where where) {
    return where == Where::mainActor ? "MainActor" : "Pool";
}

} // namespace kl::testing
