#pragma once

#include "Platform/UI/Backend.h"

#include <memory>
#include <vector>

namespace kl::ui::testing {

// Keeps a copy of every screen it is given, so that tests can look at renders one by one.
class RecordingBackend final : public Backend {
public:
    void present(const Screen& screen) override { screens.push_back(screen); }
    std::shared_ptr<Window> windowForLayer(NodeId) override { return nullptr; }

    const Screen& last() const { return screens.back(); }
    std::vector<Screen> screens;
};

} // namespace kl::ui::testing
