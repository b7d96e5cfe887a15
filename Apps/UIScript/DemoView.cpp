/*
 * Builds a settings form from values that the context keeps under string keys. The body reads them
 * to decide what to show, then hands the same state handles to the actions that change them. The
 * disk list, the rename sheet and the forget alert meet only through those values: a button sets
 * the state that the sheet or alert is bound to, and their own callbacks do the work on the list.
 * Two coroutines, for dropped files and for the selection details, wait first and write their
 * result into state as the last step.
 */
#include "Apps/UIScript/DemoView.h"

#include "Platform/Runtime/MainActor.h"
#include "Platform/Runtime/Sleep.h"
#include "Platform/Runtime/TaskHandle.h"
#include "Platform/UI/HostAlert.h"
#include "Platform/UI/HostOpenPanel.h"
#include "Platform/UI/Nodes.h"
#include "Platform/UI/PromptRegistry.h"
#include "Platform/UI/View.h"

#include <algorithm>

namespace kl::ui::demo {

namespace {

// The id is what rows, selection, renaming and forgetting go by, so the name can change freely.
// The detail is shown as text, but the value "network" also picks the row's icon and adds a menu
// item. Equality covers all three fields, so a renamed disk differs from its earlier copy although
// the id is the same.
struct Disk {
    std::string id;
    std::string name;
    std::string detail;
    bool operator==(const Disk&) const = default;
};

// The rename sheet keeps what is typed in state of its own; a new snapshot of the same disk keeps it.
struct RenameSheet {
    Disk disk;
    // Gets the typed name on confirmation and an empty optional on cancel. The sheet does not
    // close itself, so the callback has to do that in both cases.
    std::function<void(std::optional<std::string>)> done;

    Node body(Context& context) const {
        auto name = context.state<std::string>("name", disk.name);
        // A local copy lets the handlers hold the callback itself instead of a pointer to this
        // sheet, which need not outlive the call.
        auto finish = done;
        return Form(Section(
                        TextField(Text("Name"), name.binding()).prompt("Disk name").onSubmit([finish, name] {
                            finish(name.get());
                        }))
                        .header(Text("Rename “" + disk.name + "”")))
            .toolbar(ToolbarItem(ToolbarPlacement::confirmationAction,
                                 Button("Done", [finish, name] { finish(name.get()); })
                                     .keyboardShortcut(KeyboardShortcut::defaultAction())
                                     .disabled(name.get().empty())),
                     ToolbarItem(ToolbarPlacement::cancellationAction,
                                 Button("Cancel", [finish] {
                                     finish(std::nullopt);
                                 }).keyboardShortcut(KeyboardShortcut::cancelAction())));
    }
};

// Both arguments are taken by value because the coroutine goes on after its caller has returned;
// references could dangle at the first co_await.
Task<void> addDropped(State<std::vector<std::string>> excluded,
                      std::vector<std::shared_ptr<DropItem>> items) {
    // Paths are gathered first and added in a single update. The duplicate check therefore runs
    // against the list as it is after the waiting, not as it was at the drop. With /a listed,
    // dropping /a, /b and /b leaves /a, /b, since each added path is seen by the next search.
    std::vector<std::string> paths;
    for (const auto& item : items) {
        // Files load one after another, which keeps the order of the drop. A load that throws ends
        // the task before the list is touched.
        URL url = co_await item->loadFileURL();
        paths.push_back(url.path());
    }
    excluded.update([&](auto& list) {
        for (auto& path : paths)
            if (std::find(list.begin(), list.end(), path) == list.end())
                list.push_back(path);
    });
}

// Waits a moment after the selection changes before it shows the details, as a slow lookup would.
Task<void> loadDetails(State<std::string> details, std::optional<Disk> disk) {
    co_await kl::sleep(0.01);
    // The first disk gives “Selected: Backup Disk (1 TB)”. With no disk the text is the same as
    // the initial value of the details state.
    details.set(disk ? "Selected: " + disk->name + " (" + disk->detail + ")" : "Nothing selected");
}

} // namespace

Node DemoView::body(Context& context) const {
    auto disks = context.state<std::vector<Disk>>("disks", {{"disk-1", "Backup Disk", "1 TB"},
                                                            {"disk-2", "Archive", "500 GB"},
                                                            {"nas", "Office NAS", "network"}});
    auto selected = context.state<std::optional<std::string>>("selected", std::nullopt);
    // Holds a copy of the disk whose sheet is open; empty means that no sheet is wanted.
    auto renaming = context.state<std::optional<Disk>>("renaming", std::nullopt);
    auto confirmForget = context.state<bool>("confirmForget", false);
    auto encrypt = context.state<bool>("encrypt", true);
    auto password = context.state<std::string>("password", "");
    auto missingPassword = context.state<bool>("missingPassword", false);
    auto saved = context.state<bool>("saved", false);
    // The value is in seconds, and empty stands for “Manually”. The initial 3600.0 equals one of
    // the picker's options below, so the two have to change together.
    auto frequency = context.state<std::optional<double>>("frequency", 3600.0);
    auto excluded = context.state<std::vector<std::string>>("excluded", {});
    auto details = context.state<std::string>("details", "Nothing selected");
    auto unlocked = context.state<bool>("unlocked", false);
    // Counts additions and is not lowered when a disk is forgotten, so the ids made from it are
    // not used twice.
    auto added = context.state<int>("added", 0);
    // Fetched while the context is at hand, so that the button handlers can keep a copy and need
    // no reference to the context.
    const auto withCurrentWindow = context.withCurrentWindow();

    // Turns the selected id into the disk itself. It stays empty when nothing is selected or the
    // id is no longer in the list, and that disables the Remove button.
    std::optional<Disk> selectedDisk;
    for (const Disk& disk : disks.get())
        if (selected.get() && disk.id == *selected.get())
            selectedDisk = disk;

    // Works on the selection, not on a disk passed in, so whoever opens the alert must have set
    // the selection first.
    auto forget = [disks, selected] {
        // With no selection the id is empty and the predicate below matches no disk.
        const auto id = selected.get();
        disks.update(
            [&](auto& list) { std::erase_if(list, [&](const Disk& disk) { return id && disk.id == *id; }); });
        // Cleared after the removal so that the selection does not keep the id of a disk that is
        // gone.
        selected.set(std::nullopt);
    };

    Node diskList =
        List(ForEach(
                 disks.get(), [](const Disk& disk) { return disk.id; },
                 [&](const Disk& disk) {
                     return HStack(SystemImage(disk.detail == "network" ? "network-server" : "drive-harddisk")
                                       .resizable()
                                       .aspectFit()
                                       .frame(32, 32),
                                   VStack(Text(disk.name), Text(disk.detail)
                                                               .font(Font::subheadline)
                                                               .foreground(ForegroundStyle::secondary)
                                                               .monospacedDigits())
                                       .alignment(Alignment::leading)
                                       .spacing(2))
                         .alignment(Alignment::top)
                         .rectangleHitShape()
                         .contextMenu(Button("Rename…", [renaming, disk] { renaming.set(disk); }),
                                      Button("Forget…",
                                             [selected, confirmForget, id = disk.id] {
                                                 // The menu can be opened on a row that is not
                                                 // selected. The selection moves to that row first,
                                                 // because the alert's title and the forget action
                                                 // both go by it.
                                                 selected.set(id);
                                                 confirmForget.set(true);
                                             }),
                                      when(disk.detail == "network",
                                           Button("Verify Backups", [] {}).disabled(!unlocked.get())));
                 }),
             selected.binding())
            .alternatingRows()
            .accessoryBar(Button(Label("Add", "list-add"),
                                 [disks, added] {
                                     // The first press makes “new-1”, shown as “New Disk 1”. If
                                     // that disk is then forgotten, the next press still makes
                                     // “new-2”.
                                     const int number = added.get() + 1;
                                     added.set(number);
                                     disks.update([&](auto& list) {
                                         list.push_back({"new-" + std::to_string(number),
                                                         "New Disk " + std::to_string(number), "2 TB"});
                                     });
                                 })
                              .iconOnly(),
                          Button(Label("Remove", "list-remove"), [confirmForget] { confirmForget.set(true); })
                              .iconOnly()
                              .disabled(!selectedDisk));

    // The placeholder stands in only while there are no paths. The drop handler belongs to the
    // list around it, so files can be dropped on an empty list too.
    Node exclusionList =
        List(excluded.get().empty()
                 ? Text("No Excluded Items").foreground(ForegroundStyle::secondary).maxWidthInfinity()
                 : ForEach(
                       excluded.get(), [](const std::string& path) { return path; },
                       [](const std::string& path) { return Label(path, "text-x-generic"); }))
            .alternatingRows()
            .onDrop([excluded](std::vector<std::shared_ptr<DropItem>> items) {
                // The handler answers at once, while the URLs are loaded later by a task on the
                // main actor. True therefore means that the drop was taken, not that its paths are
                // in the list yet.
                spawn(MainActor::shared(), addDropped, excluded, std::move(items));
                return true;
            });

    // The window arrives through a callback and may be null; without one there is nothing to
    // attach the sheet to and the press has no effect.
    Node chooseFiles = Button("Choose Files…", [withCurrentWindow, excluded] {
        withCurrentWindow([excluded](std::shared_ptr<Window> window) {
            if (!window)
                return;
            HostOpenPanel panel;
            panel.allowsMultipleSelection = true;
            panel.canChooseDirectories = true;
            panel.canChooseFiles = true;
            panel.resolvesAliases = false;
            panel.prompt = "Exclude";
            panel.beginSheetModal(*window, [excluded](ModalResponse response, std::vector<URL> urls) {
                // Any answer other than OK leaves the exclusions as they were.
                if (response != kModalResponseOK)
                    return;
                excluded.update([&](auto& list) {
                    for (const URL& url : urls)
                        list.push_back(url.path());
                });
            });
        });
    });

    Node showError = Button("Show Error", [withCurrentWindow] {
        withCurrentWindow([](std::shared_ptr<Window> window) {
            if (!window)
                return;
            // The two entries give the error its own message and advice, in place of a text
            // derived from the domain and code.
            Dictionary info;
            info.set(kLocalizedDescriptionKey, "The backup disk could not be prepared.");
            info.set(kLocalizedRecoverySuggestionKey, "Connect the disk again and retry.");
            HostAlert alert = HostAlert::forError(Error("KLDemoErrorDomain", 7, std::move(info)));
            alert.style = AlertStyle::critical;
            alert.beginSheetModal(*window, [](ModalResponse) {});
        });
    });

    // The title follows the state at the time of building, while the handler reads the state again
    // when pressed. Locking needs no prompt; only unlocking asks.
    Node unlock = Button(unlocked.get() ? "Lock" : "Unlock…", [withCurrentWindow, unlocked] {
        if (unlocked.get()) {
            unlocked.set(false);
            return;
        }
        // Unlike the two buttons above, this one goes on without a window and files the prompt
        // under number 0.
        withCurrentWindow([unlocked](std::shared_ptr<Window> window) {
            PromptRegistry::shared().add(
                window ? window->number() : 0, "Keelson wants to make changes.",
                "Enter an administrator's name and password to allow this.", [unlocked](bool allow) {
                    // The answer is passed to the main actor's queue, so the state is written
                    // there wherever the prompt calls back from. A refusal writes false, which
                    // keeps the lock.
                    MainActor::shared().enqueue(Job([unlocked, allow] { unlocked.set(allow); }));
                });
        });
    });

    // Shared by the Apply button and the password field's submit. After it runs exactly one of the
    // two flags is set: encryption on with an empty password shows the red text, and encryption
    // off shows “Saved.” whatever the password holds.
    auto apply = [encrypt, password, missingPassword, saved] {
        const bool missing = encrypt.get() && password.get().empty();
        missingPassword.set(missing);
        saved.set(!missing);
    };

    // Without a selected disk the name part is empty, which keeps this line from reading an empty
    // optional.
    const std::string forgetTitle =
        "Are you sure you want to forget “" + (selectedDisk ? selectedDisk->name : "") + "”?";

    return Form(Section(diskList).header(Text("Backup Disks")),
                Section(Text(details.get()).foreground(ForegroundStyle::secondary)),
                Section(Toggle(LabelLines(Empty(), Text("Encrypt Backup"),
                                          when(encrypt.get(),
                                               Text("You can't restore your data without this password.")
                                                   .font(Font::footnote)
                                                   .foreground(ForegroundStyle::secondary))),
                               encrypt.binding()),
                        when(encrypt.get(), SecureField(Text("Password"), password.binding().afterWrite(
                                                                              [saved](const std::string&) {
                                                                                  // Editing the password takes back “Saved.”, since
                                                                                  // the field may no longer hold what was applied.
                                                                                  saved.set(false);
                                                                              }))
                                                .romanInputOnly()
                                                .onSubmit(apply)),
                        when(missingPassword.get(),
                             Text("A password is required.").foreground(ForegroundStyle::red)),
                        Picker(Text("Backup Frequency"), frequency.binding(),
                               {{"Manually", std::nullopt}, {"Every Hour", 3600.0}, {"Every Day", 86400.0}}),
                        HStack(Button("Apply", apply), when(saved.get(), Text("Saved."))))
                    .header(Text("Options")),
                Section(exclusionList, chooseFiles).header(Text("Excluded Items")),
                Section(HStack(showError, unlock, Text(unlocked.get() ? "Unlocked" : "Locked"), Spacer(),
                               HelpButton("demo-help"))))
        .task(selectedDisk, TaskPriority::userInitiated,
              [details, selectedDisk] { return loadDetails(details, selectedDisk); })
        .sheet(
            renaming.binding(), [](const Disk& disk) { return disk.id; },
            [disks, renaming](const Disk& disk) {
                return view(
                    RenameSheet{disk, [disks, renaming, id = disk.id](std::optional<std::string> name) {
                                    // An empty optional is a cancel and changes no disk. The entry
                                    // is looked up by id at this moment, so a disk removed
                                    // meanwhile is simply not found.
                                    if (name)
                                        disks.update([&](auto& list) {
                                            for (Disk& entry : list)
                                                if (entry.id == id)
                                                    entry.name = *name;
                                        });
                                    // Runs for Done and Cancel alike; clearing the bound state is
                                    // what dismisses the sheet.
                                    renaming.set(std::nullopt);
                                }});
            })
        .alert(
            forgetTitle, confirmForget.binding(), selectedDisk,
            [forget](const Disk&) {
                // Only the first action carries a handler. Cancel has none, so the disks and the
                // selection stay as they are.
                return std::vector<AlertAction>{{"Forget Destination", ButtonRole::destructive,
                                                 KeyboardShortcut::character('r', kControl), forget},
                                                {"Cancel", ButtonRole::cancel, {}, {}}};
            },
            [](const Disk&) { return std::string("Existing backups will not be deleted."); });
}

} // namespace kl::ui::demo
