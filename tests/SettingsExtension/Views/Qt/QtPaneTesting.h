#pragma once

// The pane's main screen in a real Qt window on the offscreen platform, shared by the Qt tests of its
// sheets and lists: the window, a world with a configuration on it, an administrator who allows everything,
// and what a test needs to look at the window and keep its pictures.

#include "Platform/Foundation/Localization.h"
#include "Platform/Keelson/IntegratedViewModel.h"
#include "Platform/Keelson/KLConfiguration.h"
#include "Platform/Keelson/KLCorvelEvent.h"
#include "Platform/Runtime/TaskHandle.h"
#include "Platform/Services/Authorization/AuthenticatedOperation.h"
#include "Platform/Services/Preferences/WorldUserUtilities.h"
#include "Platform/Services/World/World.h"
#include "SettingsExtension/SettingsFlows/FlowAction.h"
#include "SettingsExtension/Views/MainSettingsView.h"
#include "tests/Platform/UI/Qt/QtTesting.h"
#include "tests/Support/AuthorizationFakes.h"
#include "tests/Support/RecordingFlowPerformer.h"
#include "tests/Support/TestWorld.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kl::test {

// What the pane controller publishes, as the test pane's state, and the screen it renders.
struct Published {
    ui::State<std::optional<IntegratedViewModel>> snapshot;
    ui::State<std::optional<KLCorvelEvent>> event;
    ui::State<std::optional<MainSettingsView::DeepLinkAnchorKey>> anchor;
    std::shared_ptr<MainSettingsView> screen;
};

// Shows the main screen attached here, so that the test keeps the performer that flows act on.
struct Pane {
    std::shared_ptr<KLConfiguration> configuration;
    std::optional<IntegratedViewModel> initialSnapshot;
    std::shared_ptr<Published> published;

    ui::Node body(ui::Context& context) const {
        published->snapshot = context.state<std::optional<IntegratedViewModel>>("snapshot", initialSnapshot);
        published->event = context.state<std::optional<KLCorvelEvent>>("event", std::nullopt);
        published->anchor =
            context.state<std::optional<MainSettingsView::DeepLinkAnchorKey>>("anchor", std::nullopt);
        MainSettingsView main(configuration, published->snapshot.binding(), published->event.binding(),
                              published->anchor.binding());
        published->screen = main.attached(context);
        return published->screen->content();
    }
};

struct Blank {
    ui::Node body(ui::Context&) const { return ui::Empty(); }
};

// Where the pictures go: KL_SCREENSHOT_DIR (./dev screenshots points it at docs/), else the build tree's
// screenshot folder, else here outside ctest.
inline std::filesystem::path screenshotPath(const std::string& name) {
    const char* chosen = std::getenv("KL_SCREENSHOT_DIR");
    const char* binary = std::getenv("KL_BINARY_DIR");
    const std::filesystem::path folder = chosen != nullptr && *chosen != '\0' ? std::filesystem::path(chosen)
                                         : binary != nullptr && *binary != '\0'
                                             ? std::filesystem::path(binary) / "tests" / "screenshots"
                                             : std::filesystem::current_path();
    std::filesystem::create_directories(folder);
    return folder / name;
}

// A text of the pane in the language of the run, for finding it on screen whatever the language.
inline QString localized(const char* key, const char* comment) {
    return QString::fromStdString(KLLocalizedString(key, comment));
}

// What a screen reader would find unnamed on a top-level widget: every control in its accessibility tree
// (buttons, toggles, choices, fields, sliders, lists) that is on screen and has no name. `named` counts
// the others, so that a walk that finds nothing does not pass.
inline std::vector<std::string> unnamedControls(QWidget* top, int* named = nullptr) {
    std::vector<std::string> unnamed;
    int found = 0;
    std::function<void(QAccessibleInterface*, int)> walk = [&](QAccessibleInterface* node, int depth) {
        if (node == nullptr || depth > 64 || node->state().invisible)
            return;
        switch (node->role()) {
        case QAccessible::PushButton:
        case QAccessible::CheckBox:
        case QAccessible::RadioButton:
        case QAccessible::ComboBox:
        case QAccessible::Slider:
        case QAccessible::EditableText:
        case QAccessible::List:
        case QAccessible::SpinBox:
            ++found;
            if (node->text(QAccessible::Name).trimmed().isEmpty()) {
                QObject* object = node->object();
                unnamed.push_back((QString::fromLatin1(object ? object->metaObject()->className() : "?") +
                                   " role " + QString::number(node->role()) + " “" +
                                   node->text(QAccessible::Description) + "”")
                                      .toStdString());
            }
            break;
        default:
            break;
        }
        for (int i = 0; i < node->childCount(); ++i)
            walk(node->child(i), depth + 1);
    };
    walk(QAccessible::queryAccessibleInterface(top), 0);
    if (named != nullptr)
        *named = found - static_cast<int>(unnamed.size());
    return unnamed;
}

// Clicks a check box or radio button next to its indicator: a click in the middle of a stretched one misses.
inline void clickIndicator(QAbstractButton* button) {
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(8, button->height() / 2));
}

// A 680×560 window of the computer "Studio" with the main screen on it, shown on the snapshot that
// `initialSnapshot` makes once `furnish` has added to the world.
class QtPaneTest : public ui::testing::QtScreenTest {
protected:
    void SetUp() override {
        QtScreenTest::SetUp();
        screen->setTitle("Keelson");
        screen->resize(680, 560);
        world = std::make_unique<TestWorld>(computerNamed("Studio"));
        configuration = std::make_shared<KLConfiguration>(
            std::make_shared<WorldUserUtilities>(world->shared()), world->shared());
        AuthenticatedOperation::setBackend(authorization);
        furnish();
        show(Pane{configuration, initialSnapshot(), published});
    }
    void TearDown() override {
        // Taking the screen away ends every flow still waiting on one of its sheets.
        show(Blank{});
        published.reset();
        QtScreenTest::TearDown();
        AuthenticatedOperation::setBackend(nullptr);
        configuration.reset();
        world.reset();
    }

    // More of the world, added before the window shows it.
    virtual void furnish() {}
    // What the pane shows first: by default what the world and the configuration hold.
    virtual std::optional<IntegratedViewModel> initialSnapshot() {
        return IntegratedViewModel::make(*configuration, world->shared());
    }

    // Drives the window until `done` holds or a few seconds pass: work off the main actor (a mount, the
    // daemon's answer) reports back a moment later.
    bool waitUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        settle();
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            QTest::qWait(5);
            settle();
        }
        return true;
    }

    // Sends an action as a flow would, from a main-actor task.
    TaskHandle<std::optional<Settings::FlowResponse>> perform(Settings::FlowAction action) {
        return kl::test::perform(*published->screen, std::move(action));
    }

    std::string sheetID() const {
        const auto shown = published->screen->presentedSheet();
        return shown ? std::string(shown->id()) : std::string("none");
    }
    // The dialog of the one sheet shown over the window.
    QDialog* sheetDialog() const {
        const auto& layers = screen->screen().layers;
        if (layers.size() < 2)
            return nullptr;
        return qobject_cast<QDialog*>(screen->layerWidget(layers[1].id));
    }

    // Nothing on the sheet hangs over its edge or is cut short: a user reads every line in full.
    static void expectEverythingFits(QWidget* top) {
        ASSERT_NE(top, nullptr);
        for (QWidget* widget : top->findChildren<QWidget*>()) {
            if (!widget->isVisibleTo(top) || widget->size().isEmpty())
                continue;
            const QString what = QString::fromLatin1(widget->metaObject()->className()) + " “" +
                                 ui::testing::QtScreenTest::textOf(widget) + "”";
            const QRect inTop(widget->mapTo(top, QPoint(0, 0)), widget->size());
            EXPECT_TRUE(top->rect().contains(inTop))
                << what.toStdString() << " at " << inTop.x() << "," << inTop.y() << " " << inTop.width()
                << "×" << inTop.height() << " outside " << top->width() << "×" << top->height();
            if (auto* label = qobject_cast<QLabel*>(widget); label && !label->text().isEmpty()) {
                if (label->wordWrap()) {
                    EXPECT_GE(label->height(), label->heightForWidth(label->width())) << what.toStdString();
                } else {
                    EXPECT_GE(label->width(), label->sizeHint().width()) << what.toStdString();
                }
            }
            if (auto* button = qobject_cast<QPushButton*>(widget)) {
                EXPECT_GE(button->width(), button->sizeHint().width()) << what.toStdString();
            }
        }
    }

    void saveShot(const std::string& name) {
        const std::filesystem::path path = screenshotPath(name);
        std::string error;
        ASSERT_TRUE(screen->saveScreenshot(path.string(), &error)) << error;
        const QImage image(QString::fromStdString(path.string()));
        ASSERT_FALSE(image.isNull());
        EXPECT_GE(image.width(), screen->windowWidget()->width());
        EXPECT_GE(image.height(), screen->windowWidget()->height());
    }

    std::unique_ptr<TestWorld> world;
    std::shared_ptr<KLConfiguration> configuration;
    std::shared_ptr<AllowingAuthorization> authorization = std::make_shared<AllowingAuthorization>();
    std::shared_ptr<Published> published = std::make_shared<Published>();
};

} // namespace kl::test
