#pragma once

#include "Platform/Foundation/URL.h"
#include "Platform/Keelson/ExcludedItemViewModel.h"

#include <variant>
#include <vector>

namespace kl {

// What the options sheet asks of the main screen.
struct OptionsViewAction {
    // Exclude these items from every destination.
    struct AddExcludedURLs {
        std::vector<URL> urls;
    };
    struct RemoveExcludedItemViewModel {
        ExcludedItemViewModel item;
    };
    // Let the user pick items to exclude.
    struct ShowOpenPanel {};
    struct Dismiss {};
    // Write the options as the sheet shows them.
    struct Save {};

    using Payload = std::variant<AddExcludedURLs, RemoveExcludedItemViewModel, ShowOpenPanel, Dismiss, Save>;
    Payload payload;
};

} // namespace kl
