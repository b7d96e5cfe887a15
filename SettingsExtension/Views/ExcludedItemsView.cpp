/*
 * Shows the items excluded from backups, either for one destination or for all of them, and runs
 * the file picker for adding more. Nothing is changed in the model here: adding, removing and
 * dropping become OptionsViewAction values for the handler, sent once authenticateUIOperation has
 * let the operation run. The selection is a set of absolute URL strings, the same keys that
 * identify the rows, and the list, the drop and the Remove button share it. The picker functions
 * translate the host panel's response into events, and a confirmed choice with at least one URL
 * reaches the exclude callback.
 */
#include "SettingsExtension/Views/ExcludedItemsView.h"

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Localization.h"
#include "Platform/Keelson/KLConfiguration.h"
#include "Platform/Keelson/KLDisk.h"
#include "Platform/Log/KLLog.h"
#include "Platform/Log/StringFormat.h"
#include "Platform/Runtime/MainActor.h"
#include "Platform/Runtime/TaskHandle.h"
#include "Platform/UI/Nodes.h"
#include "Platform/UI/State.h"
#include "Platform/UI/View.h"
#include "SettingsExtension/Views/Authenticatable.h"

#include <algorithm>
#include <set>
#include <utility>

namespace kl {

using namespace ui;

namespace {

constexpr char kLogTag[] = "ExcludedItemsView";

using Selection = std::set<std::string>;

// Calling an empty std::function throws, so the check is made once here and the closures below can
// call the handler without one.
std::function<void(OptionsViewAction)> safeHandler(std::function<void(OptionsViewAction)> handler) {
    return [handler = std::move(handler)](OptionsViewAction action) {
        if (handler)
            handler(std::move(action));
    };
}

// Runs `operation` once an administrator authorized it for the view's window; a refusal is logged where it
// is refused and leaves everything as it was.
template <class Operation>
void runAuthenticated(CurrentWindowAction withCurrentWindow, Operation operation) {
    // The values are passed as parameters and not captured, because a coroutine keeps its
    // parameters in its own frame, while a lambda's captures belong to the closure object, which
    // may be gone after the first suspension.
    spawn(
        MainActor::shared(),
        [](CurrentWindowAction withCurrentWindow, Operation operation) -> Task<void> {
            // Made outside the co_await: g++ 12 destroys a temporary made inside one twice.
            auto authenticated = authenticateUIOperation(std::move(withCurrentWindow), std::move(operation));
            // A refusal arrives as an exception; it is caught so that it does not leave the
            // spawned task.
            try {
                co_await std::move(authenticated);
            } catch (...) {
            }
        },
        std::move(withCurrentWindow), std::move(operation));
}

// Loads every dropped item; one that fails ends the drop with nothing added. The rest is one authenticated
// request, after which the new rows show selected.
Task<void> acceptDrop(std::vector<std::shared_ptr<DropItem>> items,
                      std::function<void(OptionsViewAction)> handler, State<Selection> selectedURLs,
                      CurrentWindowAction withCurrentWindow) {
    // Nothing is sent until the whole drop has been loaded, so a failure halfway has nothing to
    // undo.
    std::vector<URL> urls;
    for (const auto& item : items) {
        std::optional<URL> url;
        std::optional<Error> failure;
        // A null item skips the load and ends in the same error path as one that yields no URL.
        if (item) {
            try {
                url = co_await item->loadFileURL();
            } catch (...) {
                // Kept for the log line below, which also handles the case without an exception.
                failure = currentExceptionError();
            }
        }
        if (!url) {
            // An item without a URL and without an error is as unusable as one that failed.
            KLLog::error(kLogTag, "Failed to load a dropped item, error: " +
                                      (failure ? failure->description() : std::string("none")));
            co_return;
        }
        // A URL dropped twice is sent once, at its first position: A, B, A becomes A, B.
        if (std::find(urls.begin(), urls.end(), *url) == urls.end())
            urls.push_back(std::move(*url));
    }
    // An empty drop ends here, before the administrator is asked for anything.
    if (urls.empty())
        co_return;
    // Runs after the authorization, so it holds its own copies of the handler and the URLs.
    auto send = [handler = std::move(handler), selectedURLs, urls] {
        handler({OptionsViewAction::AddExcludedURLs{urls}});
        // The new selection replaces the old one. Its keys must be formed like the row identifiers
        // in body(), or the added rows would not show as selected.
        Selection added;
        for (const URL& url : urls)
            added.insert(url.absoluteString());
        selectedURLs.set(std::move(added));
    };
    // Made outside the co_await: g++ 12 destroys a temporary made inside one twice.
    auto authenticated = authenticateUIOperation(std::move(withCurrentWindow), std::move(send));
    try {
        // If this throws because of a refusal, neither the request nor the new selection has been
        // made.
        co_await std::move(authenticated);
    } catch (...) {
    }
}

Node placeholder(std::string text) {
    return Text(std::move(text)).foreground(ForegroundStyle::secondary).maxWidthInfinity();
}

} // namespace

// --- The list ---

const std::string& ExcludedItemsView::Kind::name() const {
    // Static, because the method returns a reference and a local string would be gone on return.
    static const std::string none;
    return _destination ? _destination->name : none;
}

const std::string& ExcludedItemsView::Kind::uuid() const {
    static const std::string none;
    return _destination ? _destination->uuid : none;
}

// The view for all destinations lists the items that carry no destination, and the view for one
// destination lists those with its UUID. An exclusion that applies everywhere is therefore not
// repeated under a single destination.
bool ExcludedItemsView::Kind::shows(const ExcludedItemViewModel& item) const {
    if (!_destination)
        return !item.destinationUUID.has_value();
    // An item without a destination UUID compares unequal here, since an empty optional does not
    // equal a value.
    return item.destinationUUID == _destination->uuid;
}

// Empty optional and empty list differ: the first means the items have not arrived, the second
// that none belongs to this kind. body() shows a different placeholder for each.
std::optional<std::vector<ExcludedItemViewModel>> ExcludedItemsView::shownItems() const {
    if (!excludedItemViewModels)
        return std::nullopt;
    std::vector<ExcludedItemViewModel> shown;
    for (const auto& item : *excludedItemViewModels)
        if (kind.shows(item))
            shown.push_back(item);
    // Items that compare equal keep the order they have in the model, so they do not change places
    // between renders.
    std::stable_sort(shown.begin(), shown.end());
    return shown;
}

Node ExcludedItemsView::body(Context& context) const {
    const State<Selection> selectedURLs = context.state<Selection>("selectedURLs", {});
    const CurrentWindowAction withCurrentWindow = context.withCurrentWindow();
    // Restricted settings disable both buttons and turn drops away, while the list stays readable.
    const bool locked = restrictedSettings.contains(RestrictedSettingsOptions::kExclusions);
    const auto items = shownItems();
    const auto handler = safeHandler(actionHandler);

    std::string header = KLLocalizedString("Exclude from Backups", "");
    if (!kind.isAllDestinations())
        header = stringWithFormat(KLLocalizedString("Exclude from Backups to \"%@\"", ""), kind.name());

    Node content;
    if (!items)
        content = placeholder(KLLocalizedString("Loading Excluded Items…", ""));
    else if (items->empty())
        content = placeholder(KLLocalizedString("No Excluded Items", ""));
    else
        content = ForEach(
            *items, [](const ExcludedItemViewModel& item) { return item.url.absoluteString(); },
            [](const ExcludedItemViewModel& item) { return view(ExclusionCell{item}); });

    // The loop goes over the shown items and not over the selection, so a key left over from a row
    // that is gone does not enable Remove.
    bool canRemove = false;
    if (items)
        for (const auto& item : *items)
            if (item.eligibleForBackup && selectedURLs->contains(item.url.absoluteString()))
                canRemove = true;

    // One immutable list shared by the closures, so copying a closure does not copy the items. It
    // is empty while they are still loading.
    auto shown = std::make_shared<const std::vector<ExcludedItemViewModel>>(
        items.value_or(std::vector<ExcludedItemViewModel>{}));
    return Section(
               List(std::move(content), selectedURLs.binding())
                   .alternatingRows()
                   .onDrop([locked, handler, selectedURLs,
                            withCurrentWindow](std::vector<std::shared_ptr<DropItem>> dropped) {
                       if (locked)
                           return false;
                       // The drop is accepted at once, while loading and authorization go on in
                       // the task; true therefore means that the items were taken, not that they
                       // were added.
                       spawn(MainActor::shared(), &acceptDrop, std::move(dropped), handler, selectedURLs,
                             withCurrentWindow);
                       return true;
                   })
                   .accessoryBar(
                       Button(Label(KLLocalizedString("Add", "Add an exclusion button in options sheet"),
                                    "list-add"),
                              [handler, withCurrentWindow] {
                                  // Authorization comes before the picker is requested, so a
                                  // refusal means that no picker is asked for.
                                  runAuthenticated(withCurrentWindow, [handler] {
                                      handler({OptionsViewAction::ShowOpenPanel{}});
                                  });
                              })
                           .disabled(locked),
                       Button(
                           Label(KLLocalizedString("Remove", "Remove an exclusion button in options sheet"),
                                 "list-remove"),
                           [handler, withCurrentWindow, selectedURLs, shown] {
                               runAuthenticated(withCurrentWindow, [handler, selectedURLs, shown] {
                                   // The selection when the administrator allowed it, not when pressed;
                                   // selected rows that are no longer shown are skipped.
                                   const Selection selected = selectedURLs.get();
                                   // A second set, because erasing from the one being looped over
                                   // would invalidate the loop's iterator. With a, b and c
                                   // selected and b no longer shown, a and c are requested for
                                   // removal and b stays selected.
                                   Selection remaining = selected;
                                   for (const auto& key : selected) {
                                       auto item = std::find_if(shown->begin(), shown->end(),
                                                                [&key](const ExcludedItemViewModel& each) {
                                                                    return each.url.absoluteString() == key;
                                                                });
                                       if (item == shown->end())
                                           continue;
                                       handler({OptionsViewAction::RemoveExcludedItemViewModel{*item}});
                                       remaining.erase(key);
                                   }
                                   // Set once after the loop, so the list sees one change of
                                   // selection and not one for every removed item.
                                   selectedURLs.set(std::move(remaining));
                               });
                           })
                           .disabled(locked || !canRemove)))
        .header(Text(std::move(header)));
}

// --- One row ---

Node ExclusionCell::body(Context&) const {
    // An image without names counts as no image, which keeps name() from being asked when there is
    // none to give.
    Node image = Empty();
    if (excludedItemViewModel.image && !excludedItemViewModel.image->names.empty())
        image = SystemImage(excludedItemViewModel.image->name()).resizable().frame(16, 16);
    return HStack(std::move(image), Text(excludedItemViewModel.displayName)).alignment(Alignment::center);
}

// --- The file picker ---

HostOpenPanel OpenPanel::panel() const {
    // Builds the host's panel from the options without showing it; present() does that.
    HostOpenPanel panel;
    panel.allowsMultipleSelection = options.contains(Options::kMultipleSelection);
    panel.canChooseDirectories = options.contains(Options::kChooseDirectories);
    panel.canChooseFiles = options.contains(Options::kChooseFiles);
    panel.resolvesAliases = options.contains(Options::kResolveAliases);
    panel.shouldEnableURL = isIncluded;
    panel.prompt = prompt;
    return panel;
}

void OpenPanel::present(const std::shared_ptr<Window>& window) const {
    // Returns before the first event, so a receiver is not told of a sheet that does not open.
    if (!window)
        return;
    // Copied because the answer comes after present() has returned, and showExclusionOpenPanel()
    // lets its panel object go right after that call.
    auto handler = eventHandler;
    auto send = [handler](Event::Kind kind, std::vector<URL> urls = {}) {
        if (handler)
            handler(Event{kind, std::move(urls)});
    };
    const HostOpenPanel shown = panel();
    // Sent before the sheet opens, so the receiver gets this event ahead of the one that reports
    // the result.
    send(Event::Kind::willBeginSheetModal);
    // The toolkit has ordered the panel out when it calls back.
    shown.beginSheetModal(*window, [send](ModalResponse response, std::vector<URL> urls) {
        switch (response) {
        case kModalResponseOK:
            // This is the one outcome that carries URLs; the others send an empty list.
            send(Event::Kind::ok, std::move(urls));
            return;
        case kModalResponseCancel:
            send(Event::Kind::cancel);
            return;
        case kModalResponseStop:
            send(Event::Kind::stop);
            return;
        case kModalResponseAbort:
            send(Event::Kind::abort);
            return;
        case kModalResponseContinue:
            send(Event::Kind::continue_);
            return;
        default:
            // An unknown response is reported as a cancel, so the receiver still learns that the
            // sheet has ended and excludes nothing.
            KLLog::error(kLogTag, "Unexpected modal response!");
            send(Event::Kind::cancel);
            return;
        }
    });
}

OpenPanel exclusionOpenPanel(std::function<void(OpenPanel::Event)> eventHandler,
                             std::function<bool(const URL&)> isIncluded) {
    OpenPanel panel;
    panel.prompt = KLLocalizedString("Exclude", "Prompt for exclusion file picker");
    // kResolveAliases is left out, so panel() sets resolvesAliases to false and a chosen alias
    // stands for itself and not for its target.
    panel.options.rawValue = OpenPanel::Options::kMultipleSelection | OpenPanel::Options::kChooseDirectories |
                             OpenPanel::Options::kChooseFiles;
    panel.eventHandler = std::move(eventHandler);
    panel.isIncluded = std::move(isIncluded);
    return panel;
}

std::function<bool(const URL&)> exclusionPanelFilter(std::shared_ptr<const KLConfiguration> configuration) {
    // True keeps a URL selectable. A read-only system volume passes first, whatever its exclusion
    // status, and without a configuration the other URLs pass too. The closure shares ownership of
    // the configuration, which therefore lives as long as the panel can ask.
    return [configuration = std::move(configuration)](const URL& url) {
        if (url.isFileURL())
            if (const KLDiskRef disk = KLDisk::initWithMountPoint(url);
                disk && disk->isReadOnlySystemVolume())
                return true;
        // 1: excluded already.
        return !configuration || configuration->exclusionStatusForURL(url) != 1;
    };
}

void showExclusionOpenPanel(CurrentWindowAction withCurrentWindow, std::function<bool(const URL&)> isIncluded,
                            std::function<void(std::vector<URL>)> exclude) {
    spawn(
        MainActor::shared(),
        [](CurrentWindowAction withCurrentWindow, std::function<bool(const URL&)> isIncluded,
           std::function<void(std::vector<URL>)> exclude) -> Task<void> {
            // The window is looked up when the task runs, and the lookup may suspend.
            std::shared_ptr<Window> window = co_await currentSheetOrWindow(std::move(withCurrentWindow));
            // Without a window the task ends here and exclude is not called.
            if (!window) {
                KLLog::error(kLogTag, "No window to show the file picker on");
                co_return;
            }
            OpenPanel panel = exclusionOpenPanel(
                [exclude](OpenPanel::Event event) {
                    // The opening event and the other ways of closing end here without effect, as
                    // does a confirmation with no URLs.
                    if (event.kind == OpenPanel::Event::Kind::ok && !event.urls.empty() && exclude)
                        exclude(std::move(event.urls));
                },
                std::move(isIncluded));
            panel.present(window);
        },
        std::move(withCurrentWindow), std::move(isIncluded), std::move(exclude));
}

} // namespace kl
