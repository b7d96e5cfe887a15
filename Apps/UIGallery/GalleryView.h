#pragma once

#include "Platform/UI/Context.h"
#include "Platform/UI/Node.h"

namespace kl::ui::gallery {

// Every kind of node the toolkit has, in three columns: text and images, controls, lists and what a
// window presents (sheets, alerts, the open panel, an authorization prompt).
struct GalleryView {
    bool sheetAtStart = false; // for screenshots: the window with a sheet over it

    Node body(Context& context) const;
};

} // namespace kl::ui::gallery
