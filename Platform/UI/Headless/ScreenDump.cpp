// The outline that HeadlessScreen::dump prints: one line per node, children indented under it.
#include "Platform/UI/Headless/HeadlessScreen.h"
#include "Platform/UI/PromptRegistry.h"

#include <cmath>
#include <sstream>

namespace kl::ui {

namespace {

// Wraps text in double quotes so that it stays on one line and its end is clear. A quote or
// backslash gets a backslash before it and a line feed becomes a backslash and an n, so say "hi"
// comes out as "say \"hi\"". Other characters, tabs included, pass through unchanged.
// ScriptRunner::split undoes these same escapes, so a quoted text can be copied from a dump into a
// script.
std::string quote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        // The two visible characters replace the line feed. The continue skips the append below,
        // which would otherwise also add the raw line feed and split the node over two lines.
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

// Uses the stream's default format: six significant digits and no trailing zeros. So 20.0 prints
// as 20, 0.5 as 0.5 and 1234567 as 1.23457e+06.
std::string number(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

const char* alignmentName(Alignment alignment) {
    switch (alignment) {
    case Alignment::center:
        return "center";
    case Alignment::leading:
        return "leading";
    case Alignment::trailing:
        return "trailing";
    case Alignment::top:
        return "top";
    case Alignment::bottom:
        return "bottom";
    case Alignment::firstTextBaseline:
        return "first-baseline";
    }
    return "";
}

// Null stands for a font that the outline does not mention. The caller must test for it, since
// building a std::string from a null pointer is undefined.
const char* fontName(Font font) {
    switch (font) {
    case Font::headline:
        return "headline";
    case Font::subheadline:
        return "subheadline";
    case Font::footnote:
        return "footnote";
    default:
        return nullptr;
    }
}

// Follows the same rule as fontName: null means that the style gets no word in the outline.
const char* styleName(ForegroundStyle style) {
    switch (style) {
    case ForegroundStyle::secondary:
        return "secondary";
    case ForegroundStyle::red:
        return "red";
    default:
        return nullptr;
    }
}

// Unlike fontName this never returns null, because describe builds a std::string straight from the
// result.
const char* imageSourceName(ImageSource source) {
    switch (source) {
    case ImageSource::systemName:
        return "system";
    case ImageSource::applicationIcon:
        return "application";
    case ImageSource::diskIcon:
        return "disk";
    case ImageSource::fileIcon:
        return "file";
    case ImageSource::none:
        return "none";
    }
    return "";
}

// Collects the outline text in one stream. node walks a tree and prints a line for each node it
// does not fold, describe composes the words of such a line, and collapsed decides which children
// are already told in their parent's line. The describe and collapsed rules must agree: a child
// folded by one but not printed by the other vanishes from the dump, and the reverse prints it
// twice.
class Outline {
public:
    std::ostringstream out;

    // Indents by two spaces per level, so depth 0 starts at the margin and depth 2 after four
    // spaces. The depth must not be negative, as the cast would turn it into a huge length.
    void line(int depth, const std::string& text) {
        out << std::string(static_cast<std::size_t>(depth) * 2, ' ') << text << '\n';
    }

    // Prints this node before its children, then recurses one level deeper. A list row is
    // introduced by its key, as in: row "a" hstack.
    void node(const Node& node, int depth, bool isRow) {
        std::string text = isRow ? "row " + quote(node.key) + " " : "";
        text += describe(node);
        line(depth, text);
        // Headers first and footers last, where a user sees them.
        for (int pass = 0; pass < 3; ++pass)
            for (const Node& child : node.children) {
                // Maps each child to the pass that prints it: 0 for a header, 2 for a footer, 1
                // for the rest. Children stored as footer, text, header come out as header, text,
                // footer. Within one pass the stored order is kept.
                const int wanted = child.kind == NodeKind::header   ? 0
                                   : child.kind == NodeKind::footer ? 2
                                                                    : 1;
                // A collapsed child is skipped along with its whole subtree, not just its own
                // line.
                if (wanted != pass || collapsed(node, child))
                    continue;
                // Only direct children of a list count as rows, and keys that start with '#', such
                // as "#label", do not. The emptiness test has to come first because the next one
                // reads the first character.
                const bool childIsRow =
                    node.kind == NodeKind::list && !child.key.empty() && child.key[0] != '#';
                // The parameter named node hides the method of the same name, so the recursive
                // call needs this->.
                this->node(child, depth + 1, childIsRow);
            }
    }

private:
    // A control's label and an icon-only label's parts are printed in the control's own line.
    static bool collapsed(const Node& parent, const Node& child) {
        // For controls, the label and a picker's options are folded into the control's line, while
        // other children still get lines of their own. A label folds either all its children or
        // none, depending on isSimpleLabel.
        switch (parent.kind) {
        case NodeKind::button:
        case NodeKind::toggle:
        case NodeKind::picker:
        case NodeKind::slider:
        case NodeKind::textField:
        case NodeKind::secureField:
            return child.key == "#label" || child.kind == NodeKind::option;
        case NodeKind::label:
            return isSimpleLabel(parent);
        default:
            return false;
        }
    }

    // True when the label holds nothing but text and icon children, and also when it has no
    // children. describe and collapsed both ask this, so a label is either summed up in one line
    // or spelled out below it, never both.
    static bool isSimpleLabel(const Node& label) {
        for (const Node& child : label.children)
            if (child.kind != NodeKind::text && child.kind != NodeKind::icon)
                return false;
        return true;
    }

    // Sums up what a control or label shows. A text gives its quoted string, and a node that is
    // neither text nor label gives its title. A label joins its texts and adds its icon, so texts
    // Save and All with an icon named disk give: "Save" / "All" icon=disk.
    static std::string labelSummary(const Node& label) {
        if (label.kind == NodeKind::text)
            return quote(label.text);
        if (label.kind != NodeKind::label)
            return quote(titleOf(label));
        std::string text;
        for (const Node& child : label.children) {
            // The separator test works even when the first text is empty, because quote has
            // already turned it into two quote marks and the summary is no longer empty.
            if (child.kind == NodeKind::text) {
                if (!text.empty())
                    text += " / ";
                text += quote(child.text);
            }
        }
        // Only the first child of the icon slot is named. An icon slot without children is left
        // out, since front() on an empty container is undefined.
        if (const Node* icon = label.slot(NodeKind::icon); icon && !icon->children.empty())
            text += " icon=" + icon->children.front().text;
        if (label.has(kIconOnly))
            text += " icon-only";
        return text;
    }

    // Builds one line without indentation: the kind's name, then the details that belong to that
    // kind, then the attributes shared by many kinds, in a fixed order. Mostly what differs from a
    // default is mentioned, which keeps plain nodes short. Changing a word or the order changes
    // the output for whoever compares dumps.
    static std::string describe(const Node& node) {
        std::string text(nodeKindName(node.kind));
        auto add = [&](const std::string& part) { text += " " + part; };
        switch (node.kind) {
        case NodeKind::text:
            add(quote(node.text));
            break;
        case NodeKind::label:
            // A label with richer content prints as just its kind here, and node then lists its
            // children below.
            if (isSimpleLabel(node))
                add(labelSummary(node));
            break;
        case NodeKind::image:
            add(std::string(imageSourceName(node.imageSource)) + " " + quote(node.text));
            break;
        case NodeKind::button:
            if (const Node* label = node.labelNode())
                add(labelSummary(*label));
            break;
        case NodeKind::toggle:
            if (const Node* label = node.labelNode())
                add(labelSummary(*label));
            add(node.has(kOn) ? "on" : "off");
            break;
        case NodeKind::picker: {
            if (const Node* label = node.labelNode())
                add(labelSummary(*label));
            std::string options;
            // Counts the options only, as the picker's value is a position among them and not
            // among all children. With value 1 and options A, B and C the line reads: = "B" (A | B
            // | C). When no option has that position, chosen stays empty and prints as "".
            long index = 0;
            std::string chosen;
            for (const Node& child : node.children)
                if (child.kind == NodeKind::option) {
                    if (index == static_cast<long>(node.value))
                        chosen = child.text;
                    // The comparison above must use the index before it is raised here. The
                    // postfix increment yields the old value, so the first option, at 0, gets no
                    // separator.
                    options += (index++ ? " | " : "") + child.text;
                }
            add("= " + quote(chosen));
            add("(" + options + ")");
            if (node.has(kInlineStyle))
                add("inline");
            break;
        }
        case NodeKind::slider:
            // A slider whose label has no title leaves the label out instead of printing an empty
            // pair of quotes.
            if (const Node* label = node.labelNode(); label && !titleOf(*label).empty())
                add(labelSummary(*label));
            add("= " + number(node.value) + " in " + number(node.lower) + "…" + number(node.upper));
            // A step of zero or less prints nothing, so a line without the word step means that no
            // positive step was set.
            if (node.stepSize > 0)
                add("step " + number(node.stepSize));
            break;
        case NodeKind::textField:
        case NodeKind::secureField:
            if (const Node* label = node.labelNode())
                add(labelSummary(*label));
            // A secure field never shows what was typed, not even its length.
            add("= " + quote(node.kind == NodeKind::secureField ? (node.text.empty() ? "" : "********")
                                                                : node.text));
            if (!node.detail.empty())
                add("prompt " + quote(node.detail));
            break;
        case NodeKind::progress:
            add(node.has(kDeterminate) ? number(node.value) + " of " + number(node.upper) : "indeterminate");
            break;
        case NodeKind::list:
            if (node.has(kSingleSelection))
                add("single-selection");
            if (node.has(kMultipleSelection))
                add("multiple-selection");
            if (node.has(kAlternatingRows))
                add("alternating");
            break;
        case NodeKind::helpButton:
            add("anchor " + quote(node.text));
            break;
        case NodeKind::restrictionNotice:
            add(quote(node.text));
            break;
        case NodeKind::toolbarItem:
            // Every placement other than confirmation and cancellation prints as automatic.
            add(node.placement == ToolbarPlacement::confirmationAction   ? "confirmation"
                : node.placement == ToolbarPlacement::cancellationAction ? "cancellation"
                                                                         : "automatic");
            break;
        case NodeKind::form:
            if (node.has(kGrouped))
                add("grouped");
            break;
        case NodeKind::vstack:
        case NodeKind::hstack:
            // Stacks mention their alignment only when it is not center, and their spacing only
            // when it is a number. NaN marks a spacing that was not given, and needs isnan because
            // NaN compares unequal even to itself.
            if (node.align != Alignment::center)
                add(alignmentName(node.align));
            if (!std::isnan(node.stackSpacing))
                add("spacing " + number(node.stackSpacing));
            break;
        default:
            break;
        }
        // Font and style are printed for these three kinds only, so a font or style held by a
        // container does not show in its line.
        if (node.kind == NodeKind::text || node.kind == NodeKind::label || node.kind == NodeKind::button) {
            if (const char* font = fontName(node.textFont))
                add(font);
            if (const char* style = styleName(node.style))
                add(style);
        }
        if (node.has(kMonospacedDigits))
            add("monospaced-digits");
        if (node.maxLines > 0)
            add("lines " + std::to_string(node.maxLines));
        if (node.has(kFixedVertical))
            add("fixed-height");
        if (node.has(kFixedHorizontal))
            add("fixed-width");
        // One given dimension is enough to print the frame, and the missing one becomes a dash: a
        // width of 200 without a height prints as frame 200x-.
        if (!std::isnan(node.width) || !std::isnan(node.height))
            add("frame " + (std::isnan(node.width) ? std::string("-") : number(node.width)) + "x" +
                (std::isnan(node.height) ? std::string("-") : number(node.height)));
        if (node.has(kMaxWidthInfinity))
            add("fill-width");
        // The four insets are printed in the order top, leading, bottom, trailing.
        if (node.has(kHasPadding))
            add("padding " + number(node.insets.top) + "," + number(node.insets.leading) + "," +
                number(node.insets.bottom) + "," + number(node.insets.trailing));
        if (node.has(kResizable))
            add("resizable");
        if (node.has(kAspectFit))
            add("fit");
        if (node.has(kHiddenBackground))
            add("no-background");
        if (node.has(kBorderless))
            add("borderless");
        if (node.buttonRole == ButtonRole::destructive)
            add("destructive");
        if (node.buttonRole == ButtonRole::cancel)
            add("cancel");
        if (node.shortcut)
            add("key " + node.shortcut.description());
        if (node.has(kLabelHidden))
            add("label-hidden");
        if (node.has(kDropTarget))
            add("drop-target");
        if (node.has(kSelected))
            add("selected");
        // The flag is printed only for kinds that a user can operate. On other nodes, such as a
        // text or a stack, it is left out of the line.
        if (node.has(kDisabled) && (node.kind == NodeKind::button || node.kind == NodeKind::toggle ||
                                    node.kind == NodeKind::picker || node.kind == NodeKind::slider ||
                                    node.kind == NodeKind::textField || node.kind == NodeKind::secureField ||
                                    node.kind == NodeKind::list))
            add("disabled");
        return text;
    }
};

std::string alertStyleName(AlertStyle style) {
    switch (style) {
    case AlertStyle::warning:
        return "warning";
    case AlertStyle::informational:
        return "informational";
    case AlertStyle::critical:
        return "critical";
    }
    return "";
}

} // namespace

// Prints the levels from bottom to top, so the last block is what the user sees in front. settle
// comes first, because each Level holds bare pointers to layers and modals that must stay valid
// for the whole loop. Nothing in the loop should therefore let the screen render again.
std::string HeadlessScreen::dump() {
    settle();
    Outline outline;
    for (const Level& level : levels()) {
        if (level.kind == Level::Kind::layer) {
            const Layer& layer = *level.layer;
            switch (layer.kind) {
            case Layer::Kind::window:
                outline.line(0, "window " + std::to_string(windowNumberOf(layer.id)));
                outline.node(layer.root, 1, false);
                break;
            case Layer::Kind::sheet:
                // A sheet has a window number of its own besides that of the window it hangs on,
                // as in: sheet window 2 on window 1.
                outline.line(0, "sheet window " + std::to_string(windowNumberOf(layer.id)) + " on window " +
                                    std::to_string(windowNumberOf(layer.parent)));
                outline.node(layer.root, 1, false);
                break;
            case Layer::Kind::alert:
                // An alert layer is reported under its parent's window number only. Its message
                // and buttons are printed here by hand, since this case uses no node tree.
                outline.line(0, "alert on window " + std::to_string(windowNumberOf(layer.parent)) + " " +
                                    quote(layer.title));
                if (!layer.message.empty())
                    outline.line(1, "message " + quote(layer.message));
                for (const AlertAction& action : layer.actions) {
                    std::string text = "button " + quote(action.title);
                    if (action.role == ButtonRole::destructive)
                        text += " destructive";
                    if (action.role == ButtonRole::cancel)
                        text += " cancel";
                    if (action.shortcut)
                        text += " key " + action.shortcut.description();
                    outline.line(1, text);
                }
                break;
            }
        } else if (level.kind == Level::Kind::modal) {
            const Modal& modal = *level.modal;
            // The modal holds its window weakly, so the window may already be gone. Number 0 then
            // stands in for it; the screen's counter for window numbers starts at 1.
            auto window = modal.window.lock();
            const std::string on = " on window " + std::to_string(window ? window->number() : 0);
            if (modal.kind == Modal::Kind::alert) {
                std::string text = "alert sheet" + on + " " + quote(modal.alert.messageText) + " " +
                                   alertStyleName(modal.alert.style);
                if (!modal.alert.iconName.empty())
                    text += " icon=" + modal.alert.iconName;
                outline.line(0, text);
                if (!modal.alert.informativeText.empty())
                    outline.line(1, "informative " + quote(modal.alert.informativeText));
                // The same index picks the button and its key equivalent, so both must be read
                // from this one list in its own order.
                const auto buttons = modal.alert.effectiveButtons();
                for (std::size_t i = 0; i < buttons.size(); ++i) {
                    std::string line = "button " + quote(buttons[i].title);
                    if (buttons[i].destructive)
                        line += " destructive";
                    // Buttons without a named key equivalent get no key word.
                    if (auto key = keyEquivalentName(modal.alert.effectiveKeyEquivalent(i)); !key.empty())
                        line += " key " + key;
                    outline.line(1, line);
                }
            } else {
                const HostOpenPanel& panel = modal.panel;
                // Only the options that are switched on are listed, as in: open panel on window 1
                // prompt "Open" files folders.
                std::string text = "open panel" + on + " prompt " + quote(panel.effectivePrompt());
                if (panel.allowsMultipleSelection)
                    text += " multiple";
                if (panel.canChooseFiles)
                    text += " files";
                if (panel.canChooseDirectories)
                    text += " folders";
                if (panel.resolvesAliases)
                    text += " resolves-aliases";
                outline.line(0, text);
            }
        } else {
            // A prompt level carries just an id, so the prompt is looked up among those pending
            // now. If it is no longer there, the level prints nothing.
            for (const auto& prompt : PromptRegistry::shared().pending())
                if (prompt.id == level.prompt) {
                    const char* kind =
                        prompt.kind == PromptRegistry::Kind::signIn ? "sign-in" : "authorization";
                    outline.line(0, std::string(kind) + " prompt on window " +
                                        std::to_string(prompt.windowNumber) + " " + quote(prompt.title));
                    if (!prompt.message.empty())
                        outline.line(1, "message " + quote(prompt.message));
                    // A secret is never held here, so there is nothing to mask: it shows as a secure field.
                    for (const auto& field : prompt.fields)
                        outline.line(1, (field.secret ? "secure field " : "field ") + quote(field.label) +
                                            (field.secret ? std::string() : " = " + quote(field.value)));
                }
        }
    }
    return outline.out.str();
}

} // namespace kl::ui
