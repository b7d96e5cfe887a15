#pragma once

#include "Platform/Runtime/MainActor.h"
#include "Platform/Runtime/ManualMainQueue.h"
#include "Platform/UI/Headless/HeadlessScreen.h"
#include "Platform/UI/Nodes.h"
#include "Platform/UI/View.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kl::ui::testing {

// Every test owns a fresh manual main queue and a headless screen, and leaves the runtime quiet.
class HeadlessTest : public ::testing::Test {
protected:
    void SetUp() override {
        queue = MainActor::installManualQueue();
        screen = std::make_unique<HeadlessScreen>();
    }
    void TearDown() override {
        screen.reset();
        MainActor::runUntilQuiescent();
    }

    std::shared_ptr<ManualMainQueue> queue;
    std::unique_ptr<HeadlessScreen> screen;
};

// What lifecycle handlers did, in order.
using Log = std::shared_ptr<std::vector<std::string>>;
inline Log makeLog() {
    return std::make_shared<std::vector<std::string>>();
}

} // namespace kl::ui::testing
