#pragma once

// What the in-process journeys of the pane on the machine share: the headless pane, its scripts, and
// waiting while the disk service, the network and the daemon go on.

#include "Platform/UI/Headless/HeadlessScreen.h"
#include "Platform/UI/Headless/ScriptRunner.h"
#include "SettingsExtension/Extension/SettingsPaneController.h"
#include "SettingsExtension/Extension/SettingsPaneView.h"
#include "tests/Support/SecretServiceSession.h"

#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace kl::test {

// The user's keychain for the whole program: the keychain client keeps its first connection.
inline SecretServiceSession* userKeychain(std::string* problem) {
    static std::string why;
    static const std::unique_ptr<SecretServiceSession> session = SecretServiceSession::start(&why);
    *problem = why;
    return session.get();
}

class MachinePaneTest : public ::testing::Test {
protected:
    void showPane() {
        screen = std::make_unique<ui::HeadlessScreen>();
        screen->show(SettingsPaneView{SettingsPaneController::make()});
        screen->waitUntilIdle();
    }

    // Runs script lines as the headless journeys do; the report on failure names the line and the screen.
    void run(const std::string& lines) {
        ui::ScriptRunner runner(*screen);
        std::istringstream script(lines);
        std::ostringstream output, errors;
        EXPECT_EQ(runner.run(script, output, errors), 0) << errors.str() << output.str() << screen->dump();
    }

    // Steps the main actor until the condition holds; the disk work, the network and the daemon go on
    // meanwhile.
    bool eventually(const std::function<bool()>& condition,
                    std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (screen)
                screen->waitUntilIdle();
            if (condition())
                return true;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Whether the chooser offers the volume or share, once the snapshot stream has heard of it.
    bool eventuallyOffered(const std::string& name) {
        return eventually([&] {
            screen->button("Add Backup Disk…").press();
            screen->waitUntilIdle();
            const bool offered = screen->shows(name);
            screen->button("Cancel").press();
            screen->waitUntilIdle();
            return offered;
        });
    }

    std::unique_ptr<ui::HeadlessScreen> screen;
};

} // namespace kl::test
