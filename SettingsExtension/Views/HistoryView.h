#pragma once

#include "Platform/Keelson/DestinationViewModel.h"
#include "Platform/UI/Context.h"
#include "Platform/UI/Node.h"
#include "SettingsExtension/Views/ConfiguredDestinationViewAction.h"

#include <functional>

namespace kl {

// Under a destination's name while nothing runs on it: what backups it holds, when the next one happens,
// and, while its last attempt left an error, a button that explains it.
struct HistoryView {
    DestinationViewModel destinationViewModel;
    // The row's handler; this view sends it only ShowErrorDetails.
    std::function<void(ConfiguredDestinationViewAction)> actionHandler;

    ui::Node body(ui::Context& context) const;
    // Over the whole destination; the handler is the row's and does the same for every render.
    bool operator==(const HistoryView& other) const;
};

} // namespace kl
