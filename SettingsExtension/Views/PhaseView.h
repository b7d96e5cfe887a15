#pragma once

#include "Platform/Keelson/BackupPhase.h"
#include "Platform/UI/Context.h"
#include "Platform/UI/Node.h"

namespace kl {

// Under a destination's name while an activity runs on it: its progress, a button that stops it, and the
// framework's text for the phase.
struct PhaseView {
    BackupPhase phase;

    ui::Node body(ui::Context& context) const;
    bool operator==(const PhaseView&) const = default;
};

} // namespace kl
