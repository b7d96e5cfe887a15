#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kl::ui {

// Titles as a script or a test names them. The typographic characters of a title may be typed plainly:
// "..." for "…", straight quotes for curly ones (“ ” „ ‘ ’ ‚), a space for a no-break space. An exact match
// always wins over one as typed.

// The plain form of a title: what a user types for it.
std::string typedTitle(std::string_view title);
// Whether `wanted` names `shown`, exactly or as typed.
bool titleMatches(std::string_view shown, std::string_view wanted);
// The index of the title that `wanted` names: the first exact match, else the first as typed.
std::optional<std::size_t> findTitle(const std::vector<std::string>& titles, std::string_view wanted);
// Up to `count` of `titles`, nearest to `wanted` first (by the longest common subsequence of their plain
// lower-case forms; one that holds the other counts as nearest). Empty titles and repeats are left out.
std::vector<std::string> closestTitles(const std::vector<std::string>& titles, std::string_view wanted,
                                       std::size_t count = 3);
// “A”, “B”, “C”; empty titles left out.
std::string quotedList(const std::vector<std::string>& titles);

} // namespace kl::ui
