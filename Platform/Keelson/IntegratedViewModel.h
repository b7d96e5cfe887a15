#pragma once

#include "Platform/Keelson/ConfigurationViewModel.h"
#include "Platform/Keelson/DestinationViewModel.h"
#include "Platform/Keelson/ExcludedItemViewModel.h"
#include "Platform/Keelson/SortedDictionary.h"
#include "Platform/Keelson/UIComponent.h"
#include "Platform/Keelson/VolumeViewModel.h"
#include "Platform/Runtime/AsyncStream.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kl {

class KLConfiguration;

namespace world {
class World;
}

// One snapshot of everything the pane shows: the configuration's options, the destinations with the
// daemon's status, the exclusions, and the volumes that could become destinations.
struct IntegratedViewModel {
    ConfigurationViewModel configurationViewModel;
    // By destination ID, in display order (the order the destinations were added in).
    SortedDictionary<std::string, DestinationViewModel> destinationViewModels;
    // Exclusions of all destinations and of each one, in display order.
    std::optional<std::vector<ExcludedItemViewModel>> excludedItemViewModels;
    // Mounted local volumes not being backed up, shares of the world's file servers and base-station disks,
    // in display order (local volumes by name, then servers by name).
    std::optional<std::vector<VolumeViewModel>> availableVolumeViewModels;
    // The least a new destination should hold: twice the size of what is backed up, in bytes.
    std::optional<uint64_t> recommendedDestinationCapacity;
    // Files of the world or of the configuration that cannot be read, each a sentence that names the file:
    // what the pane shows instead of an empty list, which would read as "nothing there".
    std::vector<std::string> damage;

    // The volume on offer with that ID, if any.
    std::optional<VolumeViewModel> availableVolumeViewModel(std::string_view volumeID) const;

    // Endless snapshots: the first at once, then one after each change of the configuration (this process's
    // or another's), of the volumes on offer (the world's disks, servers and mounts) or of the daemon's
    // status; a burst of changes gives one snapshot, and an unchanged snapshot is not sent again. It ends
    // when its consumer goes away or the consuming task is cancelled; it fails only when the world cannot
    // be had at all. The stream keeps the configuration alive.
    // Fault points of the world (service "Keelson"): "viewModelStream" makes a running stream fail with
    // the POSIX error of the fault's number, once per count; "firstSnapshot.hold" holds a new stream's first
    // snapshot for the fault's number of milliseconds.
    static AsyncThrowingStream<IntegratedViewModel>
    integratedViewModels(std::shared_ptr<KLConfiguration> configuration,
                         std::optional<UIComponent> uiComponent = std::nullopt);

    // One snapshot, now, of the configuration in the world (null: the current world).
    static IntegratedViewModel make(const KLConfiguration& configuration,
                                    const std::shared_ptr<world::World>& world = nullptr);

    // How many streams are still watching (their producers end shortly after their consumers go).
    static int64_t activeStreamCount();
    // Stops every stream's producer and waits for them, at most `limit`: a producer still reading files while
    // the process tears down what they use would crash it. Done at exit too, for a program that does not.
    static void stopStreams(std::chrono::milliseconds limit);

    // A new member is compared in showsTheSame too (IntegratedViewModel.cpp), which a stream uses instead.
    bool operator==(const IntegratedViewModel&) const = default;
    std::string description() const;
};

} // namespace kl
