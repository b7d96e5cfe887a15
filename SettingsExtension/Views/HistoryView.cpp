#include "SettingsExtension/Views/HistoryView.h"

#include "Platform/Foundation/DateFormatter.h"
#include "Platform/Foundation/Localization.h"
#include "Platform/Log/StringFormat.h"
#include "Platform/UI/Nodes.h"

#include <optional>
#include <string>

namespace kl {

using namespace ui;

namespace {

// What backups the destination holds. Two backups whose texts read alike (the same minute) read as one.
std::string historyLine(const DestinationViewModel& destination) {
    // Follows the current locale and time zone; relative days ("Today") count from now.
    DateFormatter formatter;
    formatter.setDateStyle(DateFormatter::Style::Short);
    formatter.setTimeStyle(DateFormatter::Style::Short);
    formatter.setDoesRelativeDateFormatting(true);
    auto formatted = [&formatter](const std::optional<Date>& date) -> std::optional<std::string> {
        if (!date)
            return std::nullopt;
        return formatter.stringFromDate(*date);
    };
    const std::optional<std::string> oldest = formatted(destination.oldestBackupDate);
    const std::optional<std::string> newest = formatted(destination.newestBackupDate);

    if (!oldest && !newest)
        return destination.lastBackupResultCode == 0
                   ? KLLocalizedString("Waiting to back up.", "")
                   : KLLocalizedString("Waiting to complete first backup.", "");
    if (oldest && newest && *oldest != *newest)
        return stringWithFormat(KLLocalizedString("Backups: %@ – %@", ""), *oldest, *newest);
    return stringWithFormat(KLLocalizedString("Only backup: %@", ""), oldest ? *oldest : *newest);
}

} // namespace

Node HistoryView::body(Context&) const {
    const std::string nextBackup =
        NextBackup::localizedDescription(destinationViewModel.nextBackup, UIComponent::settings);
    Node lines = VStack(Text(historyLine(destinationViewModel))
                            .font(Font::subheadline)
                            .foreground(ForegroundStyle::secondary),
                        Text(stringWithFormat(KLLocalizedString("Next backup: %@", ""), nextBackup))
                            .font(Font::subheadline)
                            .foreground(ForegroundStyle::secondary)
                            .monospacedDigits())
                     .alignment(Alignment::leading)
                     .spacing(2);

    const bool hasError = destinationViewModel.userVisibleError.has_value();
    auto handler = actionHandler;
    Node errorInfo =
        Button(Label(KLLocalizedString("Error info", "Label for error info button"), "dialog-information"),
               [handler] {
                   if (handler)
                       handler({ConfiguredDestinationViewAction::ShowErrorDetails{}});
               })
            .iconOnly()
            .borderless()
            .foreground(ForegroundStyle::red);
    return HStack(std::move(lines), when(hasError, Spacer()), when(hasError, std::move(errorInfo)))
        .alignment(Alignment::firstTextBaseline);
}

bool HistoryView::operator==(const HistoryView& other) const {
    // The whole destination, not only the fields shown: a reused view keeps the error button of the last
    // render, and the row's handler may act on the destination it was made for.
    return destinationViewModel == other.destinationViewModel;
}

} // namespace kl
