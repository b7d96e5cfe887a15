#pragma once

#include "Platform/Foundation/URL.h"
#include "Platform/Keelson/ExcludedItemViewModel.h"
#include "Platform/Keelson/RestrictedSettingsOptions.h"
#include "Platform/UI/Context.h"
#include "Platform/UI/Environment.h"
#include "Platform/UI/HostOpenPanel.h"
#include "Platform/UI/Node.h"
#include "Platform/UI/Window.h"
#include "SettingsExtension/Views/OptionsViewAction.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kl {

class KLConfiguration;

// The items excluded from backups, for every destination or for one. Items are added by dropping files on
// the list or through the file picker its owner shows, and removed with the remove button; the list
// changes nothing itself but reports each request to its owner. Adding and removing ask an administrator
// first, once per press or drop.
struct ExcludedItemsView {
    class Kind {
    public:
        static Kind allDestinations() { return Kind(); }
        static Kind singleDestination(std::string name, std::string uuid) {
            Kind kind;
            kind._destination = Destination{std::move(name), std::move(uuid)};
            return kind;
        }
        bool isAllDestinations() const { return !_destination.has_value(); }
        // The destination's display name and ID; empty for allDestinations.
        const std::string& name() const;
        const std::string& uuid() const;
        // Whether the item belongs in this list.
        bool shows(const ExcludedItemViewModel& item) const;
        bool operator==(const Kind&) const = default;

    private:
        struct Destination {
            std::string name;
            std::string uuid;
            bool operator==(const Destination&) const = default;
        };
        std::optional<Destination> _destination;
    };

    Kind kind;
    // Every exclusion known; none while loading.
    std::optional<std::vector<ExcludedItemViewModel>> excludedItemViewModels;
    RestrictedSettingsOptions restrictedSettings;
    std::function<void(OptionsViewAction)> actionHandler;

    // The items of this kind, in display order; none while loading.
    std::optional<std::vector<ExcludedItemViewModel>> shownItems() const;
    ui::Node body(ui::Context& context) const;
};

// One row: the item's icon, when it has one, and its name.
struct ExclusionCell {
    ExcludedItemViewModel excludedItemViewModel;

    ui::Node body(ui::Context& context) const;
    bool operator==(const ExclusionCell&) const = default;
};

// The window toolkit's open panel, shown as a sheet, with its life reported as events.
struct OpenPanel {
    struct Options {
        int64_t rawValue = 0;
        static constexpr int64_t kMultipleSelection = 1;
        static constexpr int64_t kChooseDirectories = 2;
        static constexpr int64_t kChooseFiles = 4;
        static constexpr int64_t kResolveAliases = 8;
        bool contains(int64_t option) const { return (rawValue & option) == option; }
    };
    struct Event {
        enum class Kind { ok, willBeginSheetModal, cancel, stop, abort, continue_ };
        Kind kind = Kind::cancel;
        std::vector<URL> urls; // ok only, in the panel's order
    };

    std::string prompt;
    Options options;
    std::function<void(Event)> eventHandler;
    // The panel's delegate: whether an item can be chosen; none enables every item.
    std::function<bool(const URL&)> isIncluded;

    // The panel as configured, before it is shown.
    ui::HostOpenPanel panel() const;
    // Shows the panel as a sheet on `window`; without a window nothing happens.
    void present(const std::shared_ptr<ui::Window>& window) const;
};

// The owners' exclusion picker: prompt "Exclude", several files and folders, links chosen as themselves.
OpenPanel exclusionOpenPanel(std::function<void(OpenPanel::Event)> eventHandler,
                             std::function<bool(const URL&)> isIncluded = nullptr);
// The options sheet's filter: the read-only system volume can be chosen, as can any item the configuration
// does not exclude already.
std::function<bool(const URL&)> exclusionPanelFilter(std::shared_ptr<const KLConfiguration> configuration);
// Shows the exclusion picker on the current sheet or window and hands what is chosen to `exclude`.
void showExclusionOpenPanel(ui::CurrentWindowAction withCurrentWindow,
                            std::function<bool(const URL&)> isIncluded,
                            std::function<void(std::vector<URL>)> exclude);

} // namespace kl
