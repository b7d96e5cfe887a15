/*
 * Builds the gallery's content as a tree of nodes from state that GalleryView::body looks up by
 * key. Values read with get go into the nodes, while bindings and callbacks holding copies of the
 * state handles write changes back, to be read when body runs again. The sheet and the alert work
 * the same way: a button sets "renaming" or "confirm", which presents them, and their own buttons
 * change the list of volumes. RenameSheet keeps the typed text to itself and reports only the
 * outcome through its callback.
 */
#include "Apps/UIGallery/GalleryView.h"

#include "Platform/Runtime/MainActor.h"
#include "Platform/Runtime/TaskHandle.h"
#include "Platform/UI/HostAlert.h"
#include "Platform/UI/HostOpenPanel.h"
#include "Platform/UI/Nodes.h"
#include "Platform/UI/PromptRegistry.h"
#include "Platform/UI/View.h"

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace kl::ui::gallery {

namespace {

// The id ties the parts together: list rows, the selection and the rename all refer to a volume by
// it, so it has to be unique and stay the same. The name is only shown and may change.
struct Volume {
    std::string id;
    std::string name;
    std::string detail;
    std::string icon;
};

std::string count(const char* what, int number) {
    return std::string(what) + ": " + std::to_string(number);
}

// One digit after the point whatever the value, so 1111.1 and 987.6 in textColumn end in the same
// number of characters: "1111.1 MB" and "987.6 MB".
std::string megabytes(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", value);
    return text;
}

// A sheet with state of its own and the toolbar's confirmation and cancellation items.
struct RenameSheet {
    // The name before the change. It starts the text field and stays in the header while the user
    // types, since typing changes only the "typed" state.
    std::string name;
    // Gets the new name, or nullopt on Cancel. The sheet doesn't close itself; whoever passes this
    // callback has to do that, as GalleryView does by clearing "renaming".
    std::function<void(std::optional<std::string>)> done;

    Node body(Context& context) const {
        auto typed = context.state<std::string>("typed", name);
        auto remember = context.state<bool>("remember", true);
        // The button callbacks hold a copy of the function instead of `this`, because they run
        // after body has returned and must not depend on this struct still being there.
        auto finish = done;
        // Rename is disabled while the field is empty, which keeps an empty name from being passed
        // on by that button. The test reads the typed text each time body runs, so it follows the
        // typing.
        return Form(Section(TextField(Text("Name"), typed.binding()).prompt("Volume name"),
                            Toggle("Remember this name", remember.binding()))
                        .header(Text("Rename “" + name + "”"))
                        .footer(Text("The new name shows in the list at once.")))
            .toolbar(ToolbarItem(ToolbarPlacement::cancellationAction,
                                 Button("Cancel", [finish] { finish(std::nullopt); })
                                     .keyboardShortcut(KeyboardShortcut::cancelAction())),
                     ToolbarItem(ToolbarPlacement::confirmationAction,
                                 Button("Rename", [finish, typed] { finish(typed.get()); })
                                     .keyboardShortcut(KeyboardShortcut::defaultAction())
                                     .disabled(typed.get().empty())));
    }
};

// Takes no context because it keeps no state: nothing in this column reacts to the other two.
Node textColumn() {
    char self[4096] = {};
    // readlink doesn't end the text with a zero byte, so the string is built from the returned
    // length. On failure that is -1, and "/" is used instead so that FileIcon below still gets a
    // path.
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    const std::string program = length > 0 ? std::string(self, static_cast<std::size_t>(length)) : "/";
    // The two rows with numbers belong together: 1111.1 and 987.6 end in ".1" and ".6", and their
    // points line up only when all digits are equally wide, which shows what monospacedDigits
    // does.
    return Form(
        Section(
            Text("Body text in the default font"), Text("Headline").font(Font::headline),
            Text("Subheadline in the secondary style")
                .font(Font::subheadline)
                .foreground(ForegroundStyle::secondary),
            Text("Footnote").font(Font::footnote),
            Text("Red text tells of an error").foreground(ForegroundStyle::red),
            HStack(Text("Monospaced digits"), Spacer(), Text(megabytes(1111.1)).monospacedDigits()),
            HStack(Text("…and the next one"), Spacer(), Text(megabytes(987.6)).monospacedDigits()),
            Text("A line limit of two keeps this long explanation from growing past its second line, however "
                 "much more there is to say about it, and there is a lot more to say.")
                .lineLimit(2)
                .foreground(ForegroundStyle::secondary))
            .header(Text("Text"))
            .footer(Text("A section has a header and a footer.")),
        Section(Label("A label with an icon", "folder"),
                LabelLines(SystemImage("drive-harddisk").resizable().aspectFit().frame(32, 32),
                           Text("A two-line label"),
                           Text("Its second line is smaller")
                               .font(Font::footnote)
                               .foreground(ForegroundStyle::secondary)),
                HStack(SystemImage("network-server").resizable().aspectFit().frame(32, 32),
                       ApplicationIcon().resizable().aspectFit().frame(48, 48),
                       DiskIcon("Backup").resizable().aspectFit().frame(32, 32),
                       FileIcon(program).resizable().aspectFit().frame(32, 32), Spacer())
                    .spacing(14))
            .header(Text("Labels and images")),
        Section(
            HStack(Text("Leading"), Spacer(), Text("Trailing")),
            HStack(Text("Top").font(Font::headline),
                   VStack(Text("a stack"), Text("aligned at the top").foreground(ForegroundStyle::secondary))
                       .alignment(Alignment::leading)
                       .spacing(2))
                .alignment(Alignment::top),
            VStack(Text("Centred"), Text("in a vertical stack").font(Font::footnote)).maxWidthInfinity())
            .header(Text("Stacks")),
        Section(RestrictionNotice(false, true), RestrictionNotice(true, false)).header(Text("Restrictions")));
}

} // namespace

Node GalleryView::body(Context& context) const {
    // The second argument is the starting value only; after a set or a change through a binding,
    // get gives what was written.
    auto presses = context.state<int>("presses", 0);
    auto automatic = context.state<bool>("automatic", true);
    auto menuBar = context.state<bool>("menuBar", false);
    auto frequency = context.state<int>("frequency", 1);
    auto style = context.state<std::string>("style", "compact");
    auto speed = context.state<double>("speed", 40);
    auto stepped = context.state<double>("stepped", 3);
    auto name = context.state<std::string>("name", "Backup Disk");
    auto password = context.state<std::string>("password", "");
    auto volumes = context.state<std::vector<Volume>>(
        "volumes", {{"backup", "Backup Disk", "1 TB · 412 GB free", "drive-harddisk"},
                    {"archive", "Archive", "500 GB · 20 GB free", "drive-removable-media"},
                    {"nas", "Office NAS", "network share", "network-server"},
                    {"travel", "Travel Disk", "256 GB · 180 GB free", "drive-harddisk"}});
    // Holds the id of the selected row, not its position, so it still means the same volume when
    // others are added or removed. Empty means that no row is selected, which also disables the
    // Remove button.
    auto selected = context.state<std::optional<std::string>>("selected", std::string("backup"));
    // Holds the id of the volume being renamed; that it has a value is what presents the sheet.
    // With sheetAtStart it begins as "backup", which has to be the id of one of the starting
    // volumes for the title to show a name.
    auto renaming = context.state<std::optional<std::string>>(
        "renaming", sheetAtStart ? std::optional<std::string>("backup") : std::nullopt);
    auto confirm = context.state<bool>("confirm", false);
    auto dropped = context.state<std::vector<std::string>>("dropped", {});
    auto lastEvent = context.state<std::string>("lastEvent", "Nothing happened yet");
    // Fetched while the context is at hand and then copied into the buttons' callbacks, which run
    // after body has returned and can't count on the reference to the context.
    const auto withCurrentWindow = context.withCurrentWindow();

    // Works in two steps: press("Default pressed") runs while the tree is built and only returns a
    // callback, and that callback counts and records the text when the button is pressed. If
    // "presses" was 4, it becomes 5 and the footnote under the buttons shows both.
    auto press = [presses, lastEvent](std::string what) {
        return [presses, lastEvent, what] {
            presses.set(presses.get() + 1);
            lastEvent.set(what);
        };
    };

    // Apart from the buttons, the controls need no callbacks, as they write to their state through
    // a binding. The pickers store the value beside each title, so "Daily" is 1 in "frequency".
    // The disabled field has no state to write to and takes a constant binding instead. For the
    // progress views, 0.62 is a known share, and nullopt stands for progress of unknown length.
    Node controls = Form(
        Section(HStack(Button("Default", press("Default pressed"))
                           .keyboardShortcut(KeyboardShortcut::defaultAction()),
                       Button("Cancel", press("Cancel pressed"))
                           .role(ButtonRole::cancel)
                           .keyboardShortcut(KeyboardShortcut::cancelAction()),
                       Button("Delete…", press("Delete pressed")).role(ButtonRole::destructive), Spacer()),
                HStack(Button("Borderless", press("Borderless pressed")).borderless(),
                       Button(Label("Add", "list-add"), press("Add pressed")).iconOnly(),
                       Button("Reload", press("Reload pressed"))
                           .keyboardShortcut(KeyboardShortcut::character('r', kCommand)),
                       Button("Disabled", [] {}).disabled(), Spacer(), HelpButton("gallery-help")),
                Text(count("Presses", presses.get()) + " · " + lastEvent.get())
                    .font(Font::footnote)
                    .foreground(ForegroundStyle::secondary)
                    .monospacedDigits())
            .header(Text("Buttons")),
        Section(
            Toggle(LabelLines(Empty(), Text("Back up automatically"),
                              Text("A toggle's label can have a second line.")
                                  .font(Font::footnote)
                                  .foreground(ForegroundStyle::secondary)),
                   automatic.binding()),
            Toggle("Show in the menu bar", menuBar.binding()),
            Picker(Text("Frequency"), frequency.binding(), {{"Hourly", 0}, {"Daily", 1}, {"Weekly", 2}}),
            Picker(Text("Density"), style.binding(), {{"Compact", "compact"}, {"Comfortable", "comfortable"}})
                .inlineStyle())
            .header(Text("Toggles and pickers")),
        Section(Slider(Text("Speed"), speed.binding(), 0, 100),
                Slider(Text("Steps"), stepped.binding(), 0, 10).step(1),
                TextField(Text("Name"), name.binding()).prompt("Volume name"),
                SecureField(Text("Password"), password.binding()).prompt("Required"),
                TextField(Text("Disabled"), Binding<std::string>::constant("read only")).disabled())
            .header(Text("Sliders and fields")),
        Section(ProgressView(0.62), ProgressView(std::nullopt),
                Text("Determinate, then indeterminate")
                    .font(Font::footnote)
                    .foreground(ForegroundStyle::secondary))
            .header(Text("Progress")));

    // Rows are identified by the volume's id, the same kind of value that "selected" holds, which
    // is how the list matches the selection to a row.
    Node volumeList =
        List(ForEach(
                 volumes.get(), [](const Volume& volume) { return volume.id; },
                 [&](const Volume& volume) {
                     // The menu callbacks copy the id instead of referring to the volume, because
                     // they run later, when the list may already have changed.
                     return HStack(SystemImage(volume.icon).resizable().aspectFit().frame(32, 32),
                                   VStack(Text(volume.name), Text(volume.detail)
                                                                 .font(Font::subheadline)
                                                                 .foreground(ForegroundStyle::secondary)
                                                                 .monospacedDigits())
                                       .alignment(Alignment::leading)
                                       .spacing(1),
                                   Spacer())
                         .contextMenu(Button("Rename…", [renaming, id = volume.id] { renaming.set(id); }),
                                      Button("Forget…", [selected, confirm, id = volume.id] {
                                          // The alert names and removes the selected volume and
                                          // knows nothing of the row whose menu was used. So the
                                          // row is selected first; otherwise Forget on "Archive"
                                          // would act on "Backup Disk" if that was selected.
                                          selected.set(id);
                                          confirm.set(true);
                                      }));
                 }),
             selected.binding())
            .alternatingRows()
            .accessoryBar(
                Button(
                    Label("Add", "list-add"),
                    [volumes] {
                        volumes.update([](auto& list) {
                            const std::string number = std::to_string(list.size() + 1);
                            list.push_back({"new-" + number, "New Disk " + number, "2 TB", "drive-harddisk"});
                        });
                    })
                    .iconOnly()
                    .borderless(),
                Button(Label("Remove", "list-remove"), [confirm] { confirm.set(true); })
                    .iconOnly()
                    .borderless()
                    .disabled(!selected.get()));

    // The hint is a row inside the list, not a replacement for it, because the list carries the
    // drop handler and has to be there while it is still empty. Paths chosen in the open panel end
    // up here as well.
    Node dropList =
        List(dropped.get().empty()
                 ? Text("Drop files here").foreground(ForegroundStyle::secondary).maxWidthInfinity()
                 : ForEach(
                       dropped.get(), [](const std::string& path) { return path; },
                       [](const std::string& path) { return Label(path, "text-x-generic"); }))
            .onDrop([dropped](std::vector<std::shared_ptr<DropItem>> items) {
                // Loading a file's URL has to be awaited, which the drop handler can't do, so it
                // starts a task on the main actor. The state and the items go in as parameters,
                // not captures: a coroutine keeps its parameters in its own frame, while captures
                // live in the lambda object, which may be gone once the coroutine is suspended.
                spawn(
                    MainActor::shared(),
                    [](State<std::vector<std::string>> list,
                       std::vector<std::shared_ptr<DropItem>> all) -> Task<void> {
                        // The items are loaded one after another, so the paths keep the order of
                        // the drop, and a path is added as soon as it is loaded, without waiting
                        // for the rest.
                        for (const auto& item : all) {
                            const URL url = co_await item->loadFileURL();
                            list.update([&](auto& paths) { paths.push_back(url.path()); });
                        }
                    },
                    dropped, std::move(items));
                // Tells that the drop was accepted, not that it is finished; the paths may still
                // be loading.
                return true;
            });

    Node windowAlert = Button("Window Alert…", [withCurrentWindow, lastEvent] {
        withCurrentWindow([lastEvent](std::shared_ptr<Window> window) {
            // Without a window there is nothing to attach the sheet to, so the press does nothing
            // and the last event stays as it was.
            if (!window)
                return;
            HostAlert alert;
            alert.messageText = "The backup disk is almost full.";
            alert.informativeText = "Old backups are deleted as space is needed.";
            alert.addButton("OK");
            alert.addButton("Show Backups");
            alert.style = AlertStyle::informational;
            // The answer comes through the callback and not as a return value, so the callback
            // carries its own copy of the state handle. The response is shown as its plain number.
            alert.beginSheetModal(*window, [lastEvent](ModalResponse response) {
                lastEvent.set("Alert answered " + std::to_string(response));
            });
        });
    });
    Node openPanel = Button("Open Panel…", [withCurrentWindow, dropped] {
        withCurrentWindow([dropped](std::shared_ptr<Window> window) {
            if (!window)
                return;
            HostOpenPanel panel;
            panel.allowsMultipleSelection = true;
            panel.canChooseDirectories = true;
            panel.prompt = "Exclude";
            panel.beginSheetModal(*window, [dropped](ModalResponse response, std::vector<URL> urls) {
                // With any other response the list stays as it is. The chosen files are added in a
                // single update, after those already there, since the list is shared with the drop
                // target.
                if (response == kModalResponseOK)
                    dropped.update([&](auto& paths) {
                        for (const URL& url : urls)
                            paths.push_back(url.path());
                    });
            });
        });
    });
    Node authorize = Button("Authorize…", [withCurrentWindow, lastEvent] {
        withCurrentWindow([lastEvent](std::shared_ptr<Window> window) {
            // Unlike the alert and the panel, the request is also made without a window, under the
            // number 0.
            PromptRegistry::shared().add(window ? window->number() : 0, "The gallery wants to make changes.",
                                         "Allow this to continue.", [lastEvent](bool allow) {
                                             // The answer's callback doesn't change the state
                                             // itself but queues a job on the main actor that
                                             // does. It captures the handle and the answer by
                                             // value, as the job may run after the callback has
                                             // returned.
                                             MainActor::shared().enqueue(Job([lastEvent, allow] {
                                                 lastEvent.set(allow ? "Authorized" : "Not authorized");
                                             }));
                                         });
        });
    });

    // "renaming" holds an id, but the sheet's title and text field need the name, so it is looked
    // up on each run of body: "nas" gives "Office NAS". While no sheet is open the name stays
    // empty.
    std::string renamingName;
    for (const Volume& volume : volumes.get())
        if (renaming.get() && volume.id == *renaming.get())
            renamingName = volume.name;
    // The same lookup for the alert's title, by the selected id, since the alert acts on the
    // selection.
    std::string selectedName;
    for (const Volume& volume : volumes.get())
        if (selected.get() && volume.id == *selected.get())
            selectedName = volume.name;

    // The Sheet button needs an id to present anything, so with no row selected it uses "backup".
    // The Alert button only sets "confirm" and leaves the selection alone.
    Node presentation =
        Form(Section(volumeList).header(Text("List")).footer(Text("Right-click a row for its menu.")),
             Section(dropList).header(Text("Drop target")),
             Section(HStack(Button("Sheet…",
                                   [renaming, selected] { renaming.set(selected.get().value_or("backup")); }),
                            Button("Alert…", [confirm] { confirm.set(true); }), windowAlert, Spacer()),
                     HStack(openPanel, authorize, Spacer()))
                 .header(Text("Presentation")));

    // The sheet and the alert are attached to the whole row of columns and are presented through
    // their bindings, so a button in any column can open them by setting "renaming" or "confirm".
    return HStack(textColumn(), std::move(controls), std::move(presentation))
        .spacing(0)
        .sheet(
            renaming.binding(), [](const std::string& id) { return id; },
            [volumes, renaming, renamingName](const std::string& id) {
                // The sheet gets the name found in this run of body, while the callback keeps the
                // id, so the right volume is renamed even if two have the same name.
                return view(
                    RenameSheet{renamingName, [volumes, renaming, id](std::optional<std::string> newName) {
                                    // Cancel arrives as nullopt and only skips the renaming; the
                                    // sheet still has to be closed below.
                                    if (newName)
                                        volumes.update([&](auto& list) {
                                            // Searches by id in the list as it is now, not as it
                                            // was when the sheet opened. If the volume has been
                                            // removed in the meantime, nothing matches and nothing
                                            // changes.
                                            for (Volume& volume : list)
                                                if (volume.id == id)
                                                    volume.name = *newName;
                                        });
                                    // This is what closes the sheet, for Rename and Cancel alike;
                                    // without it the sheet would stay up after either button.
                                    renaming.set(std::nullopt);
                                }});
            })
        .alert("Forget “" + selectedName + "”?", confirm.binding(),
               {{"Forget", ButtonRole::destructive, KeyboardShortcut::defaultAction(),
                 [volumes, selected] {
                     // A copy of the selection, so that the id used for removal can't change while
                     // the list is being updated.
                     const auto id = selected.get();
                     volumes.update([&](auto& list) {
                         // The test of id comes first because the Alert button works without a
                         // selection: then nothing is removed and nothing empty is dereferenced.
                         // With "archive" selected, the four starting volumes become three.
                         std::erase_if(list, [&](const Volume& volume) { return id && volume.id == *id; });
                     });
                     // The id just removed no longer belongs to a row, so the selection is
                     // cleared. That also disables Remove until another row is selected.
                     selected.set(std::nullopt);
                 }},
                {"Cancel", ButtonRole::cancel, KeyboardShortcut::cancelAction(), {}}},
               "Its backups stay on the disk.");
}

} // namespace kl::ui::gallery
