#pragma once

#include "Platform/Keelson/VolumeViewModel.h"
#include "Platform/UI/Context.h"
#include "Platform/UI/Node.h"

namespace kl {

// A disk icon by its most specific name; one the framework gave no name gets the back end's disk.
ui::Node diskIconImage(const DiskIcon& icon);

// One volume on offer in the choose-destination list: its icon, its name, and under the name the server it
// is shared from or else its description.
struct VolumeView {
    VolumeViewModel volumeViewModel;

    ui::Node body(ui::Context& context) const;
    // A row equal to the last one is taken whole, so that a long offer re-renders cheaply.
    bool operator==(const VolumeView&) const = default;
};

} // namespace kl
