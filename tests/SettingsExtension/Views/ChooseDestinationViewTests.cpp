// The choose-destination sheet as a user meets it: the offer, the selection, the two buttons and their keys.
#include "Platform/Services/Workspace/IconService.h"
#include "SettingsExtension/Views/ChooseDestinationView.h"
#include "SettingsExtension/Views/VolumeView.h"
#include "tests/SettingsExtension/Views/MainSettingsTesting.h"

namespace kl::test {
namespace {

using Settings::FlowAction;
using Settings::FlowResponse;
using ui::InspectorError;
using ui::Node;
using Answers = std::shared_ptr<std::vector<std::optional<FlowResponse>>>;

// Spelled with the single character “…” rather than three full stops; the tests find the
// confirming button by this string, so a changed label is corrected here once.
constexpr char kSetUp[] = "Set Up Disk…";
// findText compares whole strings, so this title and the hint below it must equal the text nodes
// character for character, the hint's full stop included.
constexpr char kNoVolumes[] = "No Available Keelson Destinations";
constexpr char kConnectHint[] = "Connect a suitable external drive or network storage device.";

// Starts from localVolume and then overrides the description and the icon, so what localVolume
// puts in those two fields never reaches a test. The default description serves the tests that do
// not look at it.
VolumeViewModel externalDisk(std::string id, std::string name, std::string description = "500 GB") {
    VolumeViewModel volume = localVolume(std::move(id), std::move(name));
    volume.volumeDescription = std::move(description);
    volume.icon = IconService::diskIcon(DiskIconKind::External);
    return volume;
}

// A server of std::nullopt is the case in which the row has to fall back to the description; the
// VolumeViewTest cases below use both forms.
VolumeViewModel share(std::string name, std::optional<std::string> server) {
    VolumeViewModel volume = VolumeViewModel::network(
        NetworkVolumeInfo{parsedURL("smb://nas.local/" + escaped(name)), std::nullopt});
    // The URL and the id both need the name, so they are built before the next line moves it away.
    volume.id = "smb://nas.local/" + escaped(name);
    volume.name = std::move(name);
    volume.volumeDescription = "Shared folder";
    volume.serverName = std::move(server);
    volume.icon = IconService::serverIcon(ServerIconKind::Share);
    return volume;
}

// Works on its own copy, so the caller's volume keeps its icon. The default DiskIcon is expected
// to reach the image node as an empty icon name.
VolumeViewModel withoutIcon(VolumeViewModel volume) {
    volume.icon = DiskIcon{};
    return volume;
}

// What the sheet's presenter keeps: the offer, which a test refreshes as a new snapshot would.
struct Offer {
    // Holds nothing usable until OfferingHost::body has run once and bound it, so a test calls
    // show() before refresh().
    ui::State<std::vector<VolumeViewModel>> volumes;
};

// The host itself is handed over to the screen, so the fixture keeps its access through the two
// shared pointers: it writes to the offer and reads the answers.
struct OfferingHost {
    // Only the starting value of the state. Once a refresh has set another offer, later renders
    // read that one; otherwise they would undo the refresh.
    std::vector<VolumeViewModel> initial;
    std::shared_ptr<Offer> offer;
    Answers answers;

    Node body(ui::Context& context) const {
        // Storing the state handle in the shared Offer is what lets refresh() change the volumes
        // from outside the render.
        offer->volumes = context.state<std::vector<VolumeViewModel>>("offer", initial);
        // The callback captures this local pointer instead of the host, so it keeps the vector
        // alive and does not depend on how long the host object lives.
        auto recorded = answers;
        return ui::view(
            ChooseDestinationView{offer->volumes.get(), [recorded](std::optional<FlowResponse> response) {
                                      // A cancel is recorded as an entry holding std::nullopt,
                                      // which keeps it distinct from no answer at all, an empty
                                      // vector.
                                      recorded->push_back(std::move(response));
                                  }});
    }
};

// Looks at the node itself, then depth first through its children, and returns the first match or
// null. The result points into the tree passed in and must not outlive it.
const Node* findText(const Node& node, std::string_view text) {
    if (node.kind == ui::NodeKind::text && node.text == text)
        return &node;
    for (const Node& child : node.children)
        if (const Node* found = findText(child, text))
            return found;
    return nullptr;
}

// show() and refresh() both wait until the screen is idle, so the checks that follow them see the
// finished render. GoogleTest builds a new fixture for each test, so no offer or answer carries
// over.
class ChooseDestinationViewTest : public ui::testing::HeadlessTest {
protected:
    void show(std::vector<VolumeViewModel> volumes) {
        screen->show(OfferingHost{std::move(volumes), offer, answers});
        screen->waitUntilIdle();
    }
    // Goes through the state that the shown view reads, so the view stays on screen and keeps its
    // selection; calling show() again would not test that.
    void refresh(std::vector<VolumeViewModel> volumes) {
        offer->volumes.set(std::move(volumes));
        screen->waitUntilIdle();
    }
    // Searches only the last layer of the screen. The reference points into the current tree, so
    // read it before anything causes another render.
    const Node& shown(std::string_view text) {
        const Node* node = findText(screen->screen().layers.back().root, text);
        // Throwing with a dump makes a missing text fail with the screen's contents instead of a
        // null dereference in the test.
        if (node == nullptr)
            throw InspectorError("no text " + std::string(text) + "\n" + screen->dump());
        return *node;
    }

    std::shared_ptr<Offer> offer = std::make_shared<Offer>();
    Answers answers = std::make_shared<std::vector<std::optional<FlowResponse>>>();
};

TEST_F(ChooseDestinationViewTest, AnEmptyOfferExplainsItselfAndOnlyCancelAnswers) {
    show({});
    const Node& title = shown(kNoVolumes);
    EXPECT_EQ(title.style, ui::ForegroundStyle::secondary);
    EXPECT_TRUE(title.has(ui::kMaxWidthInfinity));
    const Node& hint = shown(kConnectHint);
    EXPECT_EQ(hint.style, ui::ForegroundStyle::secondary);
    EXPECT_EQ(hint.textFont, ui::Font::footnote);

    EXPECT_FALSE(screen->button(kSetUp).isEnabled());
    // The key is refused with an exception instead of being ignored, and the empty answers below
    // confirm that nothing was sent.
    EXPECT_THROW(screen->pressKey("return"), InspectorError) << "Return finds the button disabled";
    EXPECT_TRUE(answers->empty());

    // Answering does not take the view off the screen here, so Escape still works after the button
    // and a second std::nullopt is recorded.
    screen->button("Cancel").press();
    screen->pressKey("escape");
    EXPECT_EQ(*answers, (std::vector<std::optional<FlowResponse>>{std::nullopt, std::nullopt}))
        << "every press answers; the flow decides what a second one means";
}

TEST_F(ChooseDestinationViewTest, ALoneVolumeIsPreselectedSoReturnSetsItUp) {
    const VolumeViewModel backups = externalDisk("V1", "Backups");
    show({backups});
    EXPECT_TRUE(screen->row("Backups").isSelected());
    EXPECT_TRUE(screen->button(kSetUp).isEnabled());
    screen->pressKey("return");
    EXPECT_EQ(*answers,
              (std::vector<std::optional<FlowResponse>>{FlowResponse::choseVolumeToSetUp(backups)}));
}

TEST_F(ChooseDestinationViewTest, OfSeveralNoneIsPreselectedAndTheChosenOneIsSetUp) {
    const VolumeViewModel spare = externalDisk("V2", "Spare");
    // The order V2, V1 is deliberate: sorting by id or by name (Backups before Spare) would both
    // put V1 first, so the check on the keys below would notice either.
    show({spare, externalDisk("V1", "Backups")});
    EXPECT_FALSE(screen->row("Spare").isSelected());
    EXPECT_FALSE(screen->row("Backups").isSelected());
    EXPECT_FALSE(screen->button(kSetUp).isEnabled());

    // The backup core's order, not sorted here.
    std::vector<std::string> keys;
    // A std::function because the lambda calls itself for the children. In each list it keeps the
    // child keys that are neither empty nor start with '#', which leaves the volume ids.
    std::function<void(const Node&)> collect = [&](const Node& node) {
        if (node.kind == ui::NodeKind::list) {
            EXPECT_TRUE(node.has(ui::kSingleSelection));
            EXPECT_TRUE(node.has(ui::kAlternatingRows));
            for (const Node& row : node.children)
                if (!row.key.empty() && row.key[0] != '#')
                    keys.push_back(row.key);
        }
        for (const Node& child : node.children)
            collect(child);
    };
    collect(screen->screen().layers.back().root);
    EXPECT_EQ(keys, (std::vector<std::string>{"V2", "V1"}));

    screen->row("Spare").select();
    ASSERT_TRUE(screen->button(kSetUp).isEnabled());
    screen->button(kSetUp).press();
    EXPECT_EQ(*answers, (std::vector<std::optional<FlowResponse>>{FlowResponse::choseVolumeToSetUp(spare)}));
}

TEST_F(ChooseDestinationViewTest, ASelectionThatLeavesTheOfferDisablesSetUpUntilItReturns) {
    const VolumeViewModel spare = externalDisk("V2", "Spare");
    const VolumeViewModel backups = externalDisk("V1", "Backups");
    show({backups, spare});
    screen->row("Spare").select();

    // Takes away V2 while it is selected. The one volume left is not selected in its place, so
    // Return cannot set up a disk the user did not choose.
    refresh({backups});
    EXPECT_FALSE(screen->row("Backups").isSelected()) << "the list stayed on screen: nothing is preselected";
    EXPECT_FALSE(screen->button(kSetUp).isEnabled());
    EXPECT_THROW(screen->pressKey("return"), InspectorError);
    EXPECT_TRUE(answers->empty());

    // The selection still names the volume that went, so it is selected again when it comes back.
    refresh({backups, spare});
    EXPECT_TRUE(screen->row("Spare").isSelected());
    screen->pressKey("return");
    EXPECT_EQ(*answers, (std::vector<std::optional<FlowResponse>>{FlowResponse::choseVolumeToSetUp(spare)}));
}

TEST_F(ChooseDestinationViewTest, AVolumeArrivingInAnEmptyOfferIsPreselected) {
    show({});
    const VolumeViewModel backups = externalDisk("V1", "Backups");
    // Unlike the refresh in the test above, no list was on screen before this one, so the rule for
    // a lone volume applies.
    refresh({backups});
    EXPECT_FALSE(screen->shows(kNoVolumes));
    EXPECT_TRUE(screen->row("Backups").isSelected()) << "the list came on screen with one volume";
    screen->pressKey("return");
    EXPECT_EQ(*answers,
              (std::vector<std::optional<FlowResponse>>{FlowResponse::choseVolumeToSetUp(backups)}));
}

// --- One row ---

struct RowCase {
    // GoogleTest uses this as the suffix of the test's name, so it must be unique among the cases
    // and free of spaces and punctuation.
    const char* name;
    VolumeViewModel volume;
    std::string detail; // the secondary line
    std::string hidden; // what the row does not show
    // The expected icon name, compared with the text of the image node; empty for a volume without
    // an icon.
    std::string icon;
    // GoogleTest finds this by argument-dependent lookup and prints the case's name in messages,
    // where it would otherwise dump the bytes of the struct.
    friend void PrintTo(const RowCase& row, std::ostream* out) { *out << row.name; }
};

class VolumeViewTest : public ui::testing::HeadlessTest, public ::testing::WithParamInterface<RowCase> {};

TEST_P(VolumeViewTest, ShowsTheNameOverTheServerOrTheDescription) {
    const RowCase& row = GetParam();
    screen->show(VolumeView{row.volume});
    EXPECT_TRUE(screen->shows(row.volume.name));
    EXPECT_TRUE(screen->shows(row.detail)) << screen->dump();
    EXPECT_FALSE(screen->shows(row.hidden));
    const Node& root = screen->screen().layers.back().root;
    // These two checks are ASSERTs because the lines after them index into the children: the image
    // must come first, followed by one node for the texts.
    ASSERT_EQ(root.kind, ui::NodeKind::hstack) << screen->dump();
    EXPECT_EQ(root.align, ui::Alignment::top);
    ASSERT_EQ(root.children.size(), 2u);
    const Node& image = root.children[0];
    EXPECT_EQ(image.imageSource, ui::ImageSource::diskIcon);
    EXPECT_EQ(image.text, row.icon);
    EXPECT_TRUE(image.has(ui::kResizable) && image.has(ui::kAspectFit));
    EXPECT_EQ(image.width, 32);
    EXPECT_EQ(image.height, 32);
    const Node* detail = findText(root, row.detail);
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->style, ui::ForegroundStyle::secondary);
    EXPECT_NE(findText(root, row.volume.name)->style, ui::ForegroundStyle::secondary);
}

// The server wins over the description: with server “NAS” the line reads “on “NAS”” and “Shared
// folder” is hidden. Without a server the description returns, and “on “”” must not appear, which
// would mean that an empty server name was drawn.
INSTANTIATE_TEST_SUITE_P(
    Volumes, VolumeViewTest,
    ::testing::Values(
        RowCase{"LocalDisk", externalDisk("V1", "Backups", "500 GB, external disk"), "500 GB, external disk",
                "on “nas.local”", "drive-harddisk-usb"},
        RowCase{"ShareWithAServer", share("Archive", "NAS"), "on “NAS”", "Shared folder", "folder-remote"},
        RowCase{"ShareWithoutAServer", share("Archive", std::nullopt), "Shared folder", "on “”",
                "folder-remote"},
        // A volume the framework gave no icon still draws as a disk.
        RowCase{"NoIcon", withoutIcon(externalDisk("V9", "Bare", "1 TB")), "1 TB", "on “”", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// --- On the main screen ---

TEST_F(MainSettingsTest, TheChooseSheetOffersTheSnapshotsVolumesAndAnswersTheFlow) {
    const VolumeViewModel spare = externalDisk("V2", "Spare");
    show(snapshotWith({}, 0, {externalDisk("V1", "Backups"), spare}));
    // The handle stands for the running flow step: it stays unfinished while the sheet is open,
    // and wait() returns what the sheet answered.
    auto handle = perform(FlowAction::chooseDestinationVolume());
    screen->row("Spare").select();

    // A new snapshot updates the sheet in place: the selection stays.
    published->snapshot.set(
        snapshotWith({}, 0, {externalDisk("V1", "Backups"), spare, externalDisk("V3", "New")}));
    screen->waitUntilIdle();
    EXPECT_TRUE(screen->row("New").exists());
    EXPECT_TRUE(screen->row("Spare").isSelected());
    EXPECT_FALSE(handle.isFinished());

    screen->button(kSetUp).press();
    EXPECT_EQ(handle.wait(), FlowResponse::choseVolumeToSetUp(spare));
}

TEST_F(MainSettingsTest, TheChooseSheetOfASnapshotWithoutAnOfferIsEmpty) {
    IntegratedViewModel snapshot = snapshotWith();
    // Makes the offer absent instead of an empty list; the sheet has to treat both alike.
    snapshot.availableVolumeViewModels.reset();
    show(snapshot);
    auto handle = perform(FlowAction::chooseDestinationVolume());
    EXPECT_TRUE(screen->shows(kNoVolumes));
    screen->pressKey("escape");
    EXPECT_EQ(handle.wait(), std::nullopt);
}

} // namespace
} // namespace kl::test
