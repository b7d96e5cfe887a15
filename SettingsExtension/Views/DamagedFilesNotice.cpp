/*
 * Stacks an icon and headline above one secondary text per damage sentence, in the given order,
 * inside a section with a fixed id; an empty list would still give the headline, so callers decide
 * whether to show it.
 */
#include "SettingsExtension/Views/DamagedFilesNotice.h"

#include "Platform/Foundation/Localization.h"
#include "Platform/UI/Nodes.h"

namespace kl {

using namespace ui;

Node DamagedFilesNotice::body(Context&) const {
    Node notice =
        LabelLines(SystemImage("dialog-error").multicolor(),
                   Text(KLLocalizedString("Some Backup Files Cannot Be Read",
                                          "Title of the notice that names damaged world or settings files"))
                       .font(Font::headline));
    for (const std::string& sentence : damage)
        notice.children.push_back(Text(sentence).foreground(ForegroundStyle::secondary));
    return Section(std::move(notice)).id("damagedFilesNotice");
}

} // namespace kl
