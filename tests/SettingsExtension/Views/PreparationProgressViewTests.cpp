// The preparation progress sheet: the message, the bar, and the cancel button only while a step can stop.
#include "Platform/Log/LogRecord.h"
#include "SettingsExtension/Views/DestinationOptionsView.h"
#include "tests/Platform/UI/Headless/HeadlessTesting.h"

#include <cmath>

namespace kl {
namespace {

using ui::InspectorError;
using ui::Node;
using ui::NodeKind;

class PreparationProgressViewTest : public ui::testing::HeadlessTest {
protected:
    // The view's row: the bar and what follows it.
    const Node& progressRow() {
        const Node& root = screen->screen().layers.back().root;
        // Guards the index below: a changed layout fails with the dump instead of handing back the
        // wrong node.
        if (root.kind != NodeKind::vstack || root.children.size() != 2)
            throw InspectorError("not the progress layout:\n" + screen->dump());
        return root.children[1];
    }
};

struct FractionCase {
    const char* name;
    std::optional<double> fractionDone;
    bool determinate;
    // GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its
    // raw bytes.
    friend void PrintTo(const FractionCase& row, std::ostream* out) { *out << row.name; }
};

class ProgressFractionTest : public PreparationProgressViewTest,
                             public ::testing::WithParamInterface<FractionCase> {};

TEST_P(ProgressFractionTest, TheBarIsIndeterminateOnlyWithoutAFraction) {
    const FractionCase& row = GetParam();
    screen->show(PreparationProgressView{"Erasing “Backups”…", row.fractionDone, nullptr});
    // at() throws on an empty row, where an index would be undefined behavior.
    const Node& bar = progressRow().children.at(0);
    ASSERT_EQ(bar.kind, NodeKind::progress) << screen->dump();
    EXPECT_EQ(bar.has(ui::kDeterminate), row.determinate);
    // `fractionDone` is dereferenced only here, so a case may set `determinate` only together with
    // a value.
    if (row.determinate) {
        EXPECT_EQ(bar.value, *row.fractionDone);
        EXPECT_EQ(bar.upper, 1.0);
    }
}

// The last argument turns each case's name into the test's suffix, such as "/Half". Names must
// therefore be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Fractions, ProgressFractionTest,
                         ::testing::Values(FractionCase{"Absent", std::nullopt, false},
                                           // Nothing done yet is still measured progress: an empty bar.
                                           FractionCase{"Zero", 0.0, true}, FractionCase{"Half", 0.5, true},
                                           FractionCase{"Done", 1.0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PreparationProgressViewTest, WithoutACancelHandlerTheBarHasTheRowToItself) {
    // The null handler alone removes the button; the fraction is there to show that a measured
    // step gets none either.
    screen->show(PreparationProgressView{"Creating a disk image…", 0.25, nullptr});
    EXPECT_TRUE(screen->shows("Creating a disk image…"));
    const Node& row = progressRow();
    ASSERT_EQ(row.kind, NodeKind::hstack);
    // Stops the test before the index below could run past the end.
    ASSERT_EQ(row.children.size(), 1u) << "no spacer, no button\n" << screen->dump();
    EXPECT_EQ(row.children[0].kind, NodeKind::progress);
    EXPECT_THROW(screen->control("Cancel"), InspectorError);

    const Node& root = screen->screen().layers.back().root;
    EXPECT_EQ(root.align, ui::Alignment::leading);
    EXPECT_EQ(root.width, 500);
    // NaN equals nothing, itself included, so EXPECT_EQ could not check this.
    EXPECT_TRUE(std::isnan(root.height));
    EXPECT_TRUE(root.has(ui::kHasPadding));
}

TEST_F(PreparationProgressViewTest, ACancellableStepShowsAnIconOnlyCancelButtonAfterASpacer) {
    // An empty lambda is enough, since having a handler is what brings the button. The missing
    // fraction shows that the button does not depend on measured progress.
    screen->show(PreparationProgressView{"Mounting “Archive”…", std::nullopt, [] {}});
    const Node& row = progressRow();
    ASSERT_EQ(row.children.size(), 3u) << screen->dump();
    EXPECT_EQ(row.children[0].kind, NodeKind::progress);
    EXPECT_EQ(row.children[1].kind, NodeKind::spacer);
    const Node& button = screen->button("Cancel").node();
    // Ties the button found by its title to the third place in the row; matching kinds alone would
    // not prove that they are the same node.
    EXPECT_EQ(button.nodeID, row.children[2].nodeID);
    EXPECT_EQ(button.buttonRole, ui::ButtonRole::cancel);
    EXPECT_TRUE(button.has(ui::kBorderless));
    const Node* label = button.labelNode();
    ASSERT_NE(label, nullptr);
    // The lookup by "Cancel" above still works, so the title stays in the tree although only the
    // icon is drawn.
    EXPECT_TRUE(label->has(ui::kIconOnly));
    const Node* icon = label->slot(NodeKind::icon);
    // Covers both a missing icon slot and an empty one, either of which would break front() below.
    ASSERT_TRUE(icon && !icon->children.empty());
    EXPECT_EQ(icon->children.front().text, "process-stop");
}

TEST_F(PreparationProgressViewTest, EveryCancelPressCallsTheHandlerAndIsLogged) {
    log::ScopedCapture capture;
    // How many press lines were logged when the handler ran: each is written before its call.
    auto loggedAtCall = std::make_shared<std::vector<size_t>>();
    // Good only while `capture` lives; the handler runs just for the two presses below, inside
    // that scope.
    log::CaptureSink* sink = &*capture;
    // The vector is shared, so the handler's copy of the pointer and the test see the same counts.
    screen->show(PreparationProgressView{"Erasing “Backups”…", 0.1, [loggedAtCall, sink] {
                                             loggedAtCall->push_back(sink->count("Cancel button pressed!"));
                                         }});
    screen->button("Cancel").press();
    EXPECT_TRUE(screen->button("Cancel").isEnabled()) << "the view does not disable it after a press";
    screen->button("Cancel").press();
    // The first press logs one line and then calls the handler, which counts 1; the second counts
    // 2. Calling before logging would give 0 and 1.
    EXPECT_EQ(*loggedAtCall, (std::vector<size_t>{1, 2}));

    const auto records = capture->recordsWithTag("PreparationProgressView");
    ASSERT_EQ(records.size(), 2u);
    for (const auto& record : records) {
        EXPECT_EQ(record.message, "Cancel button pressed!");
        EXPECT_EQ(record.level, log::Level::Info);
        // Only the end is compared, because the leading folders depend on where the build ran.
        EXPECT_TRUE(record.file.ends_with("SettingsExtension/Views/DestinationOptionsView.cpp"))
            << record.file;
        // A substring, since compilers spell the full function name differently.
        EXPECT_NE(record.function.find("body"), std::string::npos) << record.function;
    }
    EXPECT_TRUE(screen->shows("Erasing “Backups”…")) << "pressing does not close anything by itself";
}

} // namespace
} // namespace kl
