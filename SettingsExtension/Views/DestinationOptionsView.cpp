#include "SettingsExtension/Views/DestinationOptionsView.h"

#include "Platform/Foundation/Localization.h"
#include "Platform/Log/KLLog.h"
#include "Platform/Log/SourceLocation.h"
#include "Platform/UI/Nodes.h"

namespace kl {

using namespace ui;

Node PreparationProgressView::body(Context&) const {
    Node cancel = Empty();
    if (cancelHandler) {
        // The press is logged as coming from here, the view that draws the button.
        const SourceLocation where = SourceLocation::current();
        auto handler = cancelHandler;
        // Not disabled after a press: the coordinator decides what a second one means.
        cancel = Button(Label(KLLocalizedString("Cancel", "Cancel disk preparation"), "process-stop"),
                        [handler, where] {
                            KLLog::info("PreparationProgressView", "Cancel button pressed!", std::nullopt,
                                        std::nullopt, where);
                            handler();
                        })
                     .iconOnly()
                     .borderless()
                     .role(ButtonRole::cancel);
    }
    return VStack(Text(message), HStack(ProgressView(fractionDone, 1.0), when(bool(cancelHandler), Spacer()),
                                        std::move(cancel))
                                     .alignment(Alignment::center))
        .alignment(Alignment::leading)
        .frameWidth(500)
        .padding();
}

} // namespace kl
