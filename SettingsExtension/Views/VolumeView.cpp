/*
 * Lays out one volume as a row, the icon beside two lines of text, and gives disk icons a shared
 * way to become image nodes.
 */
#include "SettingsExtension/Views/VolumeView.h"

#include "Platform/Foundation/Localization.h"
#include "Platform/Log/StringFormat.h"
#include "Platform/UI/Nodes.h"

namespace kl {

using namespace ui;

Node diskIconImage(const kl::DiskIcon& icon) {
    // The icon is asked for its name only when its list of names has one.
    return ui::DiskIcon(icon.names.empty() ? std::string() : icon.name());
}

Node VolumeView::body(Context&) const {
    // A server name, when present, takes the place of the description: for “nas” the second line
    // reads on “nas”.
    Node detail = volumeViewModel.serverName
                      ? Text(stringWithFormat(KLLocalizedString("on “%@”", "on <SERVER NAME>"),
                                              *volumeViewModel.serverName))
                      : Text(volumeViewModel.volumeDescription.text());
    return HStack(diskIconImage(volumeViewModel.icon).resizable().aspectFit().frame(32, 32),
                  VStack(Text(volumeViewModel.name), std::move(detail).foreground(ForegroundStyle::secondary))
                      .alignment(Alignment::leading))
        .alignment(Alignment::top);
}

} // namespace kl
