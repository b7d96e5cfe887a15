#pragma once

namespace kl {

// Where a framework text is shown: texts for the status menu are shorter than the settings pane's.
enum class UIComponent { settings, menuExtra };

} // namespace kl
