#include "SettingsExtension/Views/DamagedFilesNotice.h"

#include "Platform/Foundation/Localization.h"
#include "Platform/UI/Nodes.h"

namespace kl {

using namespace ui;

Node DamagedFilesNotice::body(Context&) const {
    std::vector<Node> lines;
    lines.push_back(Text(KLLocalizedString("Some Backup Files Cannot Be Read",
                                           "Title of the notice that names damaged world or settings files"))
                        .font(Font::headline));
    for (const std::string& sentence : damage)
        lines.push_back(Text(sentence).foreground(ForegroundStyle::secondary));
    return Section(HStack(SystemImage("dialog-error").multicolor(), VStack(Group(std::move(lines))))
                       .alignment(Alignment::firstTextBaseline))
        .id("damagedFilesNotice");
}

} // namespace kl
