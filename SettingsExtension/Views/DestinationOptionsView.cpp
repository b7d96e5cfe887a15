/*
 * Draws the sheet that collects the options for a backup destination, its volume and quota
 * sections, and the progress view used while a destination is prepared. The main body gathers the
 * context's states into one shared OptionsSheet; the fields write to those states through
 * bindings, and submit() reads them back, checks them and passes a response to the action handler.
 * Warnings first appear on an attempt to submit; after that, typing re-checks the form while a
 * related warning is visible. The quota is an optional byte count, empty for no limit, and the
 * slider works on it as a fraction of the capacity.
 */
#include "SettingsExtension/Views/DestinationOptionsView.h"

#include "Platform/Foundation/ByteCountFormatter.h"
#include "Platform/Foundation/Localization.h"
#include "Platform/Keelson/DiskNotRecommendedStrings.h"
#include "Platform/Keelson/KLConfiguration.h"
#include "Platform/Keelson/KLFileSizeString.h"
#include "Platform/Log/KLLog.h"
#include "Platform/Log/SourceLocation.h"
#include "Platform/Log/StringFormat.h"
#include "Platform/UI/Nodes.h"
#include "Platform/UI/View.h"
#include "SettingsExtension/Views/VolumeNotRecommendedSection.h"
#include "SettingsExtension/Views/VolumeView.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace kl {

using namespace ui;
using Settings::FlowResponse;

namespace {

// The smallest limit the slider offers, as a part of the volume.
constexpr double kLowestQuotaFraction = 0.05;

// The sheet's state and what acts on it, shared by the closures of one render. The states are read when a
// closure runs, not when the sheet was drawn.
struct OptionsSheet {
    // body() fills this aggregate by position, so the members must stay in the order of the
    // initializers there. Several neighbours have the same type, and swapping two of them would
    // still compile.
    State<bool> shouldEncrypt;
    State<std::string> password1;
    State<std::string> password2;
    State<std::string> hint;
    State<bool> showMissingPasswordWarning;
    State<bool> showPasswordMismatchWarning;
    State<bool> showMissingHintWarning;
    State<bool> showMatchingHintWarning;
    // Set by the first accepted submit, so that a second press of Done or Return sends no second
    // response.
    State<bool> alreadyDone;
    // Bytes, or none for no limit; it starts from the view's own quota and is changed by the quota
    // section through a binding.
    State<std::optional<int64_t>> quota;
    bool requireHint = false;
    bool hasExistingPassword = false;
    std::function<void(std::optional<FlowResponse>)> actionHandler;

    // Shows the warnings that apply to what is entered now and hides the others; true when one is shown.
    // The password of an existing backup is checked against that backup later, not here.
    bool validate() const {
        // The four warning states are left untouched here. They start as false, and the fields
        // that would show them are not drawn for an existing backup.
        if (hasExistingPassword)
            return false;
        const bool encrypt = shouldEncrypt.get();
        const std::string& password = password1.get();
        // Two empty passwords give the missing warning alone, because they are equal; "abc" and
        // "abd" give the mismatch alone. Since each condition includes encrypt, a validation after
        // encryption was switched off clears all four.
        showMissingPasswordWarning.set(encrypt && password.empty());
        showPasswordMismatchWarning.set(encrypt && password != password2.get());
        showMissingHintWarning.set(encrypt && requireHint && hint.get().empty());
        // Without the test for an empty password, leaving both password and hint empty would count
        // as a match and show two hint warnings at once.
        showMatchingHintWarning.set(encrypt && requireHint && !password.empty() && password == hint.get());
        // Reads back the states set just above, so this relies on get() returning the new value at
        // once and not after the next render.
        return showMissingPasswordWarning.get() || showPasswordMismatchWarning.get() ||
               showMissingHintWarning.get() || showMatchingHintWarning.get();
    }

    // Done or Return: answers once, and only with valid options.
    void submit() const {
        // validate() comes first, so the warnings are brought up to date even when the sheet has
        // already answered.
        if (validate() || alreadyDone.get())
            return;
        // Set before the handler is called, so that a handler leading back into submit() finds the
        // answer already given.
        alreadyDone.set(true);
        std::optional<std::string> password;
        // Text typed before encryption was switched off stays in the state but is not sent: no
        // password in the response means no encryption was chosen.
        if (shouldEncrypt.get())
            password = password1.get();
        std::optional<std::string> hintText;
        // An empty hint is sent as none and not as an empty string, which also covers the forms
        // that draw no hint field.
        if (!hint.get().empty())
            hintText = hint.get();
        if (actionHandler)
            actionHandler(
                FlowResponse::choseDestinationOptions(quota.get(), std::move(password), std::move(hintText)));
    }

    // An empty optional differs from a response whose quota, password and hint are all empty: the
    // latter is a valid choice of no limit and no encryption.
    void cancel() const {
        if (actionHandler)
            actionHandler(std::nullopt);
    }
};

// Why the volume is too small for what is backed up: its capacity, or the limit it already has, is below
// the recommended capacity. None without a recommendation or a known capacity.
std::optional<std::string> capacityWarning(const VolumeViewModel& volume,
                                           const std::optional<uint64_t>& recommended) {
    // Both numbers are needed for a comparison; when one is unknown the volume is not judged.
    if (!recommended || !volume.maxQuota)
        return std::nullopt;
    const uint64_t least = *recommended;
    // Compared unsigned: a recommendation beyond the largest signed count must not turn negative.
    auto tooSmall = [least](int64_t bytes) { return bytes < 0 || static_cast<uint64_t>(bytes) < least; };
    // With 500 GB recommended, a 1 TB volume limited to 200 GB passes the first test and fails the
    // second, so it gets the warning. The comparison is strict: a volume of exactly the
    // recommended size passes.
    if (!tooSmall(*volume.maxQuota) && !(volume.quota && tooSmall(*volume.quota)))
        return std::nullopt;
    // The text names the recommended size, so it is the same whether the capacity or the existing
    // limit was too small.
    return stringWithFormat(
        KLLocalizedString("A disk larger than %@ is recommended for backing up this Varnet.",
                          "disk too small warning"),
        KLFileSizeString(least));
}

Node redLine(std::string text) {
    return Text(std::move(text)).foreground(ForegroundStyle::red);
}

// Takes one of three forms: the toggle alone when encryption is off, a single password field for
// an existing encrypted backup, or a new password typed twice with a hint if one is required. The
// closures hold the sheet by shared pointer, because they run after this function has returned.
Node encryptionSection(const std::shared_ptr<const OptionsSheet>& sheet) {
    auto submit = [sheet] { sheet->submit(); };
    const bool encrypt = sheet->shouldEncrypt.get();

    // For an existing backup there is no toggle to change shouldEncrypt, which starts as true, so
    // the single password field below is what appears.
    Node toggle = Empty();
    if (!sheet->hasExistingPassword)
        toggle = Toggle(LabelLines(Empty(), Text(KLLocalizedString("Encrypt Backup", "")),
                                   when(encrypt, Text(KLLocalizedString(
                                                     "You can't restore your data without this password.",
                                                     "Warning about forgetting password")))),
                        sheet->shouldEncrypt.binding());

    Node fields = Empty();
    if (encrypt && sheet->hasExistingPassword) {
        // Writes to password1, the same state as the new password, so submit() needs no separate
        // case for an existing backup.
        fields = SecureField(LabelLines(Empty(), Text(KLLocalizedString("Encryption Password", "")),
                                        Text(KLLocalizedString(
                                            "Enter the password for the existing encrypted backup.", ""))),
                             sheet->password1.binding())
                     .romanInputOnly()
                     .onSubmit(submit);
    } else if (encrypt) {
        const std::string& password = sheet->password1.get();
        Node hintField = Empty();
        if (sheet->requireHint)
            hintField =
                TextField(LabelLines(Empty(), Text(KLLocalizedString("Hint", "")),
                                     when(sheet->showMatchingHintWarning.get(),
                                          redLine(KLLocalizedString(
                                              "The hint must be different than the password.",
                                              "User tried to provide a hint that matched the password"))),
                                     when(sheet->showMissingHintWarning.get(),
                                          redLine(KLLocalizedString("A password hint is required.", "")))),
                          sheet->hint.binding())
                    .onSubmit(submit)
                    // A shown matching-hint warning alone waits for the next submit.
                    .onChange(sheet->hint.get(), [sheet](const std::string&) {
                        // Typing is left alone until a submit has shown the missing-hint warning.
                        // From then on a change validates the whole form, so the first character
                        // typed clears this warning and refreshes the other three as well.
                        if (sheet->showMissingHintWarning.get())
                            sheet->validate();
                    });
        fields = GroupOf(
            SecureField(LabelLines(Empty(), Text(KLLocalizedString("New Password", "")),
                                   when(sheet->showMissingPasswordWarning.get(),
                                        redLine(KLLocalizedString("A password is required.",
                                                                  "User did not enter a password")))),
                        sheet->password1.binding())
                .romanInputOnly()
                .onSubmit(submit)
                .onChange(password,
                          [sheet](const std::string&) {
                              // The first field affects both warnings. After a submit with "abc"
                              // and "abd", correcting the first to "abd" makes the two equal and
                              // the mismatch disappears without another submit.
                              if (sheet->showMissingPasswordWarning.get() ||
                                  sheet->showPasswordMismatchWarning.get())
                                  sheet->validate();
                          }),
            SecureField(LabelLines(Empty(), Text(KLLocalizedString("Re-enter Password", "")),
                                   when(sheet->showPasswordMismatchWarning.get(),
                                        redLine(KLLocalizedString("Passwords do not match!",
                                                                  "User re-entered password but it did not "
                                                                  "match the original entered password")))),
                        sheet->password2.binding())
                .disabled(password.empty())
                .romanInputOnly()
                .onSubmit(submit)
                .onChange(sheet->password2.get(),
                          [sheet](const std::string&) {
                              // The second password takes part in the mismatch test alone, so the
                              // other warnings are no reason to validate here.
                              if (sheet->showPasswordMismatchWarning.get())
                                  sheet->validate();
                          }),
            std::move(hintField));
    }
    return Section(std::move(toggle), std::move(fields));
}

// Where the slider stands for a limit: its part of the volume, kept within the slider's range (a stored
// limit may be larger than the volume, or negative).
double sliderValue(const std::optional<int64_t>& quota, int64_t maxQuota) {
    // No limit stands at the right end of the slider, the same place as a limit equal to the
    // capacity.
    if (!quota)
        return 1.0;
    // The capacity must be positive, which QuotaSection::body() ensures before it builds the
    // slider; zero would be a division by zero. For a capacity of 1000, a limit of 250 gives 0.25,
    // 10 is raised from 0.01 to 0.05, and 1500 is lowered to 1.0.
    return std::clamp(static_cast<double>(*quota) / static_cast<double>(maxQuota), kLowestQuotaFraction, 1.0);
}

// The limit for a slider position, truncated to whole bytes; none for a position that is no number.
std::optional<int64_t> quotaForSliderValue(double value, int64_t maxQuota) {
    // std::clamp passes a NaN through, since both of its comparisons are false, and converting a
    // NaN to an integer is undefined.
    if (std::isnan(value))
        return std::nullopt;
    // For a capacity of 1000, position 0.3333 gives 333.3 and ends as 333 bytes, while 0.01 is
    // first raised to 0.05 and gives 50.
    const double bytes = std::clamp(value, kLowestQuotaFraction, 1.0) * static_cast<double>(maxQuota);
    // As a double a capacity near the largest count rounds up, and converting that back would overflow.
    if (bytes >= static_cast<double>(maxQuota))
        return maxQuota;
    // Here bytes lies below the capacity as a double, so the conversion stays within the range of
    // int64_t.
    return static_cast<int64_t>(bytes);
}

} // namespace

Node DestinationOptionsView::body(Context& context) const {
    // The object is made anew for a render, while what the user entered lives in the context's
    // states, looked up by these names. The second argument is the value a state starts with.
    const auto sheet = std::make_shared<const OptionsSheet>(OptionsSheet{
        context.state<bool>("shouldEncrypt", true),
        context.state<std::string>("password1", {}),
        context.state<std::string>("password2", {}),
        context.state<std::string>("hint", {}),
        context.state<bool>("showMissingPasswordWarning", false),
        context.state<bool>("showPasswordMismatchWarning", false),
        context.state<bool>("showMissingHintWarning", false),
        context.state<bool>("showMatchingHintWarning", false),
        context.state<bool>("alreadyDone", false),
        context.state<std::optional<int64_t>>("quota", quota),
        requireHint,
        hasExistingPassword,
        actionHandler,
    });

    Node warning = Empty();
    if (volumeViewModel && !hasExistingPassword) {
        std::string title = DiskNotRecommendedStrings::oneDiskNotRecommendedTitle();
        std::optional<std::string> kindWarning;
        // Without a configuration the kind of volume is not judged, but the capacity check below
        // still runs.
        if (configuration)
            kindWarning = VolumeNotRecommendedSection::volumeKindWarning(*volumeViewModel, *configuration);
        // The kind of volume takes precedence: a volume that is both of a poor kind and too small
        // shows the kind warning alone, with a support link that the capacity warning does not
        // have.
        if (kindWarning) {
            warning = view(VolumeNotRecommendedSection{std::move(title), std::move(*kindWarning),
                                                       DiskNotRecommendedStrings::supportURL()});
        } else {
            std::optional<uint64_t> recommended;
            // While no snapshot is there, the recommendation stays empty and capacityWarning()
            // returns none.
            if (const std::optional<IntegratedViewModel> snapshot = integratedViewModel.get())
                recommended = snapshot->recommendedDestinationCapacity;
            if (auto message = capacityWarning(*volumeViewModel, recommended))
                warning =
                    view(VolumeNotRecommendedSection{std::move(title), std::move(*message), std::nullopt});
        }
    }

    // A volume without a positive capacity offers no part of it to limit backups to.
    Node limit = Empty();
    if (volumeViewModel && volumeViewModel->maxQuota && *volumeViewModel->maxQuota > 0 &&
        !hasExistingPassword)
        limit = view(QuotaSection{sheet->quota.binding(), *volumeViewModel->maxQuota});

    // Parts that do not apply are Empty nodes, so the order of the form stays fixed. Return can
    // reach submit() through the default button as well as through a field's onSubmit; both end in
    // the same sheet object and its alreadyDone state.
    return Form(volumeViewModel ? view(VolumeInfoSection{*volumeViewModel}) : Empty(), std::move(warning),
                encryptionSection(sheet), std::move(limit))
        .toolbar(
            ToolbarItem(ToolbarPlacement::confirmationAction,
                        Button(KLLocalizedString("Done", "Button on destination set up sheet"),
                               [sheet] { sheet->submit(); })
                            .keyboardShortcut(KeyboardShortcut::defaultAction())),
            ToolbarItem(
                ToolbarPlacement::cancellationAction,
                Button(KLLocalizedString("Cancel", "Cancel button on destination set up sheet"), [sheet] {
                    sheet->cancel();
                }).keyboardShortcut(KeyboardShortcut::cancelAction())));
}

Node VolumeInfoSection::body(Context&) const {
    const VolumeViewModel& volume = volumeViewModel;
    Node server = Empty();
    // A volume without a server name leaves this line Empty and shows its name and description
    // alone.
    if (volume.serverName)
        server = Text(stringWithFormat(KLLocalizedString("on “%@”", "on <SERVER NAME>"), *volume.serverName));
    return Section(LabelLines(diskIconImage(volume.icon).resizable().aspectFit().frame(32, 32),
                              Text(volume.name), std::move(server), Text(volume.volumeDescription.text())))
        .hiddenBackground();
}

Node QuotaSection::body(Context& context) const {
    // Holds the limit that was in force when "None" was chosen, because the quota binding is
    // emptied then and cannot carry it.
    auto stashedQuota = context.state<std::optional<int64_t>>("stashedQuota", std::nullopt);
    // Keeps a zero or negative capacity away from the division in sliderValue().
    if (maxQuota <= 0)
        return Empty();
    // The closures below can run after this call, so they capture copies and not the view's
    // members.
    const int64_t capacity = maxQuota;
    auto limit = quota;

    Binding<bool> custom([limit] { return limit.get().has_value(); },
                         [limit, stashedQuota, capacity](bool isCustom) {
                             const std::optional<int64_t> current = limit.get();
                             // Choosing what is chosen already must not overwrite the kept value.
                             if (isCustom == current.has_value())
                                 return;
                             if (isCustom) {
                                 // With nothing kept, as when the sheet opened without a limit, a
                                 // custom limit starts at the full capacity and the slider at its
                                 // right end.
                                 limit.set(stashedQuota.get().value_or(capacity));
                             } else {
                                 // With a limit of 300, "None" stores 300 and empties the limit,
                                 // and "Custom" later finds 300 here. Choosing "None" twice would
                                 // store an empty value over it if the check above did not return.
                                 stashedQuota.set(current);
                                 limit.set(std::nullopt);
                             }
                         });
    Binding<double> fraction([limit, capacity] { return sliderValue(limit.get(), capacity); },
                             [limit, capacity](double value) {
                                 // A position that gives no byte count leaves the limit as it was.
                                 // Clearing it would turn the picker to "None" and take the slider
                                 // away.
                                 if (auto bytes = quotaForSliderValue(value, capacity))
                                     limit.set(*bytes);
                             });

    ByteCountFormatter formatter;
    formatter.setZeroPadsFractionDigits(true);
    // The presence of a limit decides both what the picker shows and whether the slider is drawn,
    // so the two cannot disagree.
    const std::optional<int64_t> current = quota.get();
    const std::string sliderTitle =
        KLLocalizedString("Limit Space Used for Backups", "Label for quota slider");
    // The left label shows capacity / 20, which is the 5 % of kLowestQuotaFraction; the two must
    // be changed together, or the label no longer matches the slider's lower end.
    Node customLimit = Empty();
    if (current)
        customLimit =
            VStack(HStack(Text(sliderTitle), Spacer(), Text(formatter.stringFromByteCount(*current))),
                   Slider(Text(sliderTitle), fraction, kLowestQuotaFraction, 1.0).labelHidden(),
                   HStack(Text(formatter.stringFromByteCount(capacity / 20))
                              .font(Font::footnote)
                              .foreground(ForegroundStyle::secondary),
                          Spacer(),
                          Text(formatter.stringFromByteCount(capacity))
                              .font(Font::footnote)
                              .foreground(ForegroundStyle::secondary)))
                .alignment(Alignment::leading);

    // The options' values are what the custom binding receives: false empties the limit and true
    // restores or creates one.
    return Section(Picker(Text(KLLocalizedString("Disk Usage Limit", "quota picker title")), custom,
                          {{KLLocalizedString("None", "quota picker option"), false},
                           {KLLocalizedString("Custom", "quota picker option"), true}})
                       .inlineStyle(),
                   std::move(customLimit));
}

Node PreparationProgressView::body(Context&) const {
    Node cancel = Empty();
    // Without a handler the button is left out altogether and not drawn disabled.
    if (cancelHandler) {
        // The press is logged as coming from here, the view that draws the button.
        const SourceLocation where = SourceLocation::current();
        // A copy for the closure, which must not depend on this view: the next progress report
        // replaces it with a new value.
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
    // An unknown fraction is passed on as none and not as 0, which would claim that nothing has
    // been done yet. The spacer comes with the button and pushes it to the far end of the row.
    return VStack(Text(message), HStack(ProgressView(fractionDone, 1.0), when(bool(cancelHandler), Spacer()),
                                        std::move(cancel))
                                     .alignment(Alignment::center))
        .alignment(Alignment::leading)
        .frameWidth(500)
        .padding();
}

} // namespace kl
