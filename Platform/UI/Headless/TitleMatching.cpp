/*
 * Folds typographic characters to plain ones so that a title typed by hand can be compared with
 * the one shown. Matching and lookup try the raw bytes first and the folded forms second. Ranking
 * also lowers the case, then scores each candidate by its common subsequence with the wanted text.
 * Nothing is kept between calls.
 */
#include "Platform/UI/Headless/TitleMatching.h"

#include <algorithm>
#include <tuple>

namespace kl::ui {

namespace {

struct Plain {
    std::string_view typographic; // UTF-8
    std::string_view typed;
};

// Each key starts with a byte of 0x80 or above, which typedTitle relies on, and none is a prefix
// of another, so their order is free.
constexpr Plain kPlain[] = {
    {"\u2026", "..."}, {"\u201C", "\""}, {"\u201D", "\""}, {"\u201E", "\""},
    {"\u201F", "\""},  {"\u2018", "'"},  {"\u2019", "'"},  {"\u201A", "'"},
    {"\u201B", "'"},   {"\u00A0", " "},  {"\u202F", " "},
};

// Changes ASCII letters only; the bytes of multi-byte characters pass through, so "É" and "é" stay
// different.
std::string lowerCase(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Long texts (a header's paragraph) are compared by their start: enough to rank them, and bounded.
constexpr std::size_t kComparedBytes = 200;

// How much of the two texts is the same, in order: 0 for nothing, 1 for the same text. A user who types a
// title from memory leaves words out or gets a few letters wrong; the common subsequence sees both.
double likeness(std::string_view a, std::string_view b) {
    // The cut may split a UTF-8 character; the comparison is by byte and needs no whole ones.
    a = a.substr(0, kComparedBytes);
    b = b.substr(0, kComparedBytes);
    // Two empty texts would otherwise divide zero by zero below.
    if (a.empty() && b.empty())
        return 1;
    // Two rows of the subsequence table are enough; column 0 stays 0 in both.
    std::vector<std::size_t> previous(b.size() + 1, 0), current(b.size() + 1, 0);
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j)
            current[j] = a[i - 1] == b[j - 1] ? previous[j - 1] + 1 : std::max(previous[j], current[j - 1]);
        // The finished row is now in `previous`, which is why the result is read from there.
        std::swap(previous, current);
    }
    // "abc" and "abd" share 2 bytes: 2 * 2 / 6 = 0.67.
    return 2.0 * static_cast<double>(previous[b.size()]) / static_cast<double>(a.size() + b.size());
}

} // namespace

std::string typedTitle(std::string_view title) {
    std::string typed;
    typed.reserve(title.size());
    std::size_t i = 0;
    while (i < title.size()) {
        bool replaced = false;
        if (static_cast<unsigned char>(title[i]) >= 0x80)
            for (const Plain& plain : kPlain)
                if (title.substr(i, plain.typographic.size()) == plain.typographic) {
                    typed += plain.typed;
                    i += plain.typographic.size();
                    replaced = true;
                    break;
                }
        if (!replaced)
            typed += title[i++];
    }
    return typed;
}

bool titleMatches(std::string_view shown, std::string_view wanted) {
    return shown == wanted || typedTitle(shown) == typedTitle(wanted);
}

std::optional<std::size_t> findTitle(const std::vector<std::string>& titles, std::string_view wanted) {
    for (std::size_t i = 0; i < titles.size(); ++i)
        if (titles[i] == wanted)
            return i;
    // Folding waits until no exact match is left: "Open…" in {"Open...", "Open…"} gives 1, not 0.
    const std::string typed = typedTitle(wanted);
    for (std::size_t i = 0; i < titles.size(); ++i)
        if (typedTitle(titles[i]) == typed)
            return i;
    return std::nullopt;
}

std::vector<std::string> closestTitles(const std::vector<std::string>& titles, std::string_view wanted,
                                       std::size_t count) {
    const std::string target = lowerCase(typedTitle(wanted));
    // Sorts ascending, so nested titles lead and the index keeps ties in list order. For "save",
    // "Save As…" (nested, 0.43) comes before "Safe" (0.25).
    std::vector<std::tuple<bool, double, std::size_t>> ranked; // not nested, unlikeness, index
    std::vector<std::string> seen;
    for (std::size_t i = 0; i < titles.size(); ++i) {
        // Repeats are judged by raw bytes: "Open…" and "Open..." both stay.
        if (titles[i].empty() || std::find(seen.begin(), seen.end(), titles[i]) != seen.end())
            continue;
        seen.push_back(titles[i]);
        const std::string candidate = lowerCase(typedTitle(titles[i]));
        // An empty target is found in every string, so it counts as nested in none.
        const bool nested = !target.empty() && (candidate.find(target) != std::string::npos ||
                                                target.find(candidate) != std::string::npos);
        ranked.emplace_back(!nested, 1 - likeness(candidate, target), i);
    }
    std::sort(ranked.begin(), ranked.end());
    std::vector<std::string> closest;
    for (const auto& [notNested, unlikeness, index] : ranked) {
        if (closest.size() == count)
            break;
        closest.push_back(titles[index]);
    }
    return closest;
}

std::string quotedList(const std::vector<std::string>& titles) {
    std::string list;
    // The separator depends on `list`, not the position, so a skipped leading title leaves no
    // comma.
    for (const std::string& title : titles)
        if (!title.empty())
            list += (list.empty() ? "“" : ", “") + title + "”";
    return list;
}

} // namespace kl::ui
