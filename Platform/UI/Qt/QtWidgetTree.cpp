/*
 * Turns the nodes of a rendered screen into Qt widgets and keeps the two in step. WidgetTree::sync
 * finds or makes the WidgetItem for a node's id and lets it apply the node; containers call sync
 * again for their children, so a render walks down the tree and leaves branches without change
 * flags alone. User input goes the other way: a widget's signal calls WidgetTree::perform with the
 * node's id, which runs the current node's interaction and, if no render is pending, puts the
 * widget back to what the node says. Items are records beside the widgets: Qt's parent-child
 * ownership deletes nested widgets, so a record has to be forgotten before its widget goes.
 */
#include "Platform/UI/Qt/QtWidgetTree.h"

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/ErrorAdditions.h"
#include "Platform/Foundation/Localization.h"
#include "Platform/UI/Qt/QtIcons.h"
#include "Platform/UI/Qt/QtMainActor.h"

#include <QApplication>
#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QFrame>
#include <QHash>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QSlider>
#include <QStyle>
#include <QToolButton>
#include <QUrl>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <unordered_set>

namespace kl::ui {

namespace {

// The dynamic property that ties a widget to its node: setNodeProperty writes it and
// WidgetTree::nodeOf reads it back while climbing the parents.
constexpr const char* kNodeProperty = "klNodeID";

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// A child with an empty key, or one whose key starts with '#', is content but no row: "disk1" can
// be selected, "#0" cannot. ListItem stores an empty key for such children, and selection and the
// arrow keys pass over them.
bool isRow(const Node& node) {
    return !node.key.empty() && node.key[0] != '#';
}

// The lines of a control's label (texts), and its icon (an image), as a user reads them.
struct LabelParts {
    // These point into the node tree and own nothing, so a LabelParts must not outlive the node it
    // was made from; the items use it within one apply.
    std::vector<const Node*> lines;
    const Node* icon = nullptr;
};

// Accepts no label (the result is empty), a bare text or image, or a container, whose children are
// searched. A label inside the label adds its lines in place, so the first line found in tree
// order is the title and the rest are details.
LabelParts labelParts(const Node* label) {
    LabelParts parts;
    if (label == nullptr)
        return parts;
    if (label->kind == NodeKind::text) {
        parts.lines.push_back(label);
        return parts;
    }
    if (label->kind == NodeKind::image) {
        parts.icon = label;
        return parts;
    }
    for (const Node& child : label->children) {
        if (child.kind == NodeKind::icon) {
            // With several images the last one wins. An icon slot also replaces an icon taken from
            // a nested label before it, whereas a nested label gives its icon only if there is
            // none yet.
            for (const Node& image : child.children)
                if (image.kind == NodeKind::image)
                    parts.icon = &image;
        } else if (child.kind == NodeKind::text) {
            parts.lines.push_back(&child);
        } else if (child.kind == NodeKind::label) {
            auto inner = labelParts(&child);
            parts.lines.insert(parts.lines.end(), inner.lines.begin(), inner.lines.end());
            if (parts.icon == nullptr)
                parts.icon = inner.icon;
        }
    }
    return parts;
}

// The first line alone, or an empty string for a label that has only an icon.
std::string titleOf(const Node* label) {
    const auto parts = labelParts(label);
    return parts.lines.empty() ? std::string() : parts.lines.front()->text;
}

// Puts each line of the label on a line of its own; a button shows the result as its text, having
// no separate labels for details.
QString joinedLines(const LabelParts& parts) {
    QStringList lines;
    for (const Node* line : parts.lines)
        lines << qs(line->text);
    return lines.join(QLatin1Char('\n'));
}

// Disk and file icons are looked up by the node's text. Named symbols, and images without a
// source, share the theme lookup after the switch, with the text as the icon's name.
QIcon iconFor(const Node& image) {
    switch (image.imageSource) {
    case ImageSource::applicationIcon:
        return applicationIcon();
    case ImageSource::diskIcon:
        return diskIcon(image.text);
    case ImageSource::fileIcon:
        return fileIcon(image.text);
    case ImageSource::systemName:
    case ImageSource::none:
        break;
    }
    return themeIcon(image.text);
}

// Whether digits of a font all have one advance, so that changing numbers do not jiggle.
bool hasTabularDigits(const QFont& font) {
    // Measuring ten digits for every text on every render would add up, so the answer is kept per
    // font for the life of the process. The table has no lock and relies on being used from the
    // GUI thread alone.
    static QHash<QString, bool> known;
    const QString key = font.key();
    auto found = known.find(key);
    if (found != known.end())
        return *found;
    // Fractional metrics, since rounded ones could make digits of slightly different widths look
    // equal; differences up to 0.01 pixel count as none.
    const QFontMetricsF metrics(font);
    const qreal zero = metrics.horizontalAdvance(QLatin1Char('0'));
    bool tabular = true;
    for (char digit = '1'; digit <= '9'; ++digit)
        if (std::abs(metrics.horizontalAdvance(QLatin1Char(digit)) - zero) > 0.01)
            tabular = false;
    known.insert(key, tabular);
    return tabular;
}

// Gives the shortcut as text for a button's tool tip; it does not register any key. Command and
// Shift with 's' give "Ctrl+Shift+S", and no shortcut gives an empty string.
QString shortcutText(const KeyboardShortcut& shortcut) {
    switch (shortcut.kind) {
    case KeyboardShortcut::Kind::none:
        return {};
    case KeyboardShortcut::Kind::defaultAction:
        return QStringLiteral("Return");
    case KeyboardShortcut::Kind::cancelAction:
        return QStringLiteral("Esc");
    case KeyboardShortcut::Kind::key:
        break;
    }
    // Linux desktops have no command key: it is Ctrl, as for the control key.
    QString text;
    // Both modifiers are tested at once, so a shortcut that has command and control still says
    // "Ctrl+" a single time.
    if (shortcut.modifiers & (kCommand | kControl))
        text += QStringLiteral("Ctrl+");
    if (shortcut.modifiers & kOption)
        text += QStringLiteral("Alt+");
    if (shortcut.modifiers & kShift)
        text += QStringLiteral("Shift+");
    text += QChar::fromLatin1(shortcut.key).toUpper();
    return text;
}

// Widgets that fill the width they are given; others keep their natural width and align.
bool fillsWidth(const Node& node) {
    // The flag is tested before the kind, so a button or a text that would keep its natural width
    // fills the row when its node asks for it.
    if (node.has(kMaxWidthInfinity))
        return true;
    switch (node.kind) {
    case NodeKind::textField:
    case NodeKind::secureField:
    case NodeKind::slider:
    case NodeKind::progress:
    case NodeKind::list:
    case NodeKind::form:
    case NodeKind::section:
    case NodeKind::toolbar:
    case NodeKind::restrictionNotice:
        return true;
    case NodeKind::hstack:
    case NodeKind::vstack:
        // A stack is as greedy as its contents: a spacer or a filling child at any depth of nested
        // stacks makes the whole stack fill, or the outer layout would leave the inner child no
        // room to grow into.
        for (const Node& child : node.children)
            if (child.kind == NodeKind::spacer || fillsWidth(child))
                return true;
        return false;
    default:
        return false;
    }
}

// Widgets that take the height they are given (a form's scroll area, a list).
bool fillsHeight(const Node& node) {
    switch (node.kind) {
    case NodeKind::form:
    case NodeKind::list:
        return true;
    case NodeKind::hstack:
    case NodeKind::vstack:
        // A spacer counts only in a vertical stack; in a horizontal one it pushes sideways and
        // says nothing about height.
        for (const Node& child : node.children)
            if ((node.kind == NodeKind::vstack && child.kind == NodeKind::spacer) || fillsHeight(child))
                return true;
        return false;
    default:
        return false;
    }
}

// Children of a vertical layout that span its width and align what they show inside it: a wrapped text
// laid out at its own width would be cut off.
bool spansWidth(const Node& node) {
    // Everything that fills also spans. A vertical stack with a text in it spans too, because the
    // text inside must get the full width to wrap; a horizontal stack does so only when it fills,
    // as through a spacer.
    if (fillsWidth(node))
        return true;
    switch (node.kind) {
    case NodeKind::text:
    case NodeKind::toggle:
    case NodeKind::label:
    case NodeKind::header:
    case NodeKind::footer:
        return true;
    case NodeKind::vstack:
        for (const Node& child : node.children)
            if (spansWidth(child))
                return true;
        return false;
    default:
        return false;
    }
}

// Leading is always left here, whatever the layout direction. Centre, and values that make sense
// only vertically, end in the middle.
Qt::Alignment horizontalAlignment(Alignment align) {
    switch (align) {
    case Alignment::leading:
        return Qt::AlignLeft;
    case Alignment::trailing:
        return Qt::AlignRight;
    default:
        return Qt::AlignHCenter;
    }
}

// The counterpart for the children of a horizontal stack; values that make sense only horizontally
// end in the middle.
Qt::Alignment verticalAlignment(Alignment align) {
    switch (align) {
    case Alignment::top:
    case Alignment::firstTextBaseline: // one line of text per side, as the toolkit's rows have
        return Qt::AlignTop;
    case Alignment::bottom:
        return Qt::AlignBottom;
    default:
        return Qt::AlignVCenter;
    }
}

// Empties a layout so that it can be filled again in a new order. Stretches are items as well and
// go with the rest, so whoever refills the layout has to add its own again.
void clearLayout(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0))
        delete item; // the widget stays, owned by its parent
}

// A widget made under a visible parent stays hidden until something shows it, and Qt's layouts do
// that only through a queued call. The attribute tells a widget that was never shown from one
// hidden on purpose, such as a title switched off with setVisible(false), which must stay hidden.
void showIfNotHidden(QWidget* widget) {
    if (widget->isHidden() && !widget->testAttribute(Qt::WA_WState_ExplicitShowHide))
        widget->show();
}

// The id is stored as qulonglong because nodeOf reads it as that type.
void setNodeProperty(QWidget* widget, NodeId id) {
    widget->setProperty(kNodeProperty, QVariant::fromValue<qulonglong>(id));
}

// The frame, padding, enabled state and width policy every node has.
void applyCommon(WidgetItem& item, const Node& node) {
    QWidget* widget = item.widget;
    // Compares the widget's own disabled flag, not isEnabled(), which is also false under a
    // disabled parent. The two sides are equal just when they disagree: flag set and node enabled,
    // or flag clear and node disabled.
    if (widget->testAttribute(Qt::WA_ForceDisabled) == node.isEnabled())
        widget->setEnabled(node.isEnabled());
    // NaN stands for "no width given". A given width is rounded, so 99.6 becomes 100 pixels, and
    // fixes minimum and maximum together.
    if (!std::isnan(node.width) && node.width >= 0) {
        widget->setFixedWidth(static_cast<int>(std::lround(node.width)));
        // Remembers that the limits came from the node. Only then are they lifted when the width
        // goes away, so a minimum set by a constructor, such as the progress bar's 120, survives
        // on nodes that never had a width.
        item.fixedWidth = true;
    } else if (item.fixedWidth) {
        widget->setMinimumWidth(0);
        widget->setMaximumWidth(QWIDGETSIZE_MAX);
        item.fixedWidth = false;
    }
    if (!std::isnan(node.height) && node.height >= 0) {
        widget->setFixedHeight(static_cast<int>(std::lround(node.height)));
        item.fixedHeight = true;
    } else if (item.fixedHeight) {
        widget->setMinimumHeight(0);
        widget->setMaximumHeight(QWIDGETSIZE_MAX);
        item.fixedHeight = false;
    }
    // Insets are cut to whole pixels, not rounded: 7.9 becomes 7. Without the padding flag the
    // margins go back to zero, which BoxItem has to make up for in headers and footers.
    if (node.has(kHasPadding))
        widget->setContentsMargins(static_cast<int>(node.insets.leading), static_cast<int>(node.insets.top),
                                   static_cast<int>(node.insets.trailing),
                                   static_cast<int>(node.insets.bottom));
    else if (widget->contentsMargins() != QMargins())
        widget->setContentsMargins(QMargins());
    // When a node carries both flags, the fixed width wins over expanding. The vertical policy is
    // left as the widget has it.
    if (node.has(kMaxWidthInfinity) || node.has(kFixedHorizontal)) {
        QSizePolicy policy = widget->sizePolicy();
        policy.setHorizontalPolicy(node.has(kFixedHorizontal) ? QSizePolicy::Fixed : QSizePolicy::Expanding);
        widget->setSizePolicy(policy);
    }
}

// Wrapped text starts at the top, so that a line limit cuts off the end, not the start.
Qt::Alignment textVertical(const QLabel* label) {
    return label->wordWrap() ? Qt::AlignTop : Qt::AlignVCenter;
}

// The one place where a label gets its font, colour, wrapping, height limit and alignment.
// parentKind decides much of this, and some callers pass a kind other than the real parent to get
// its behaviour: hstack for a single line, vstack for lines that wrap.
void styleText(QLabel* label, const Node& node, NodeKind parentKind) {
    QFont font = fontFor(node.textFont, node.has(kMonospacedDigits));
    ForegroundStyle style = node.style;
    if (parentKind == NodeKind::header) {
        font.setWeight(QFont::DemiBold);
    } else if (parentKind == NodeKind::footer) {
        // A footer is smaller and paler only where the node left the defaults; a font or colour
        // chosen for the text is kept.
        if (node.textFont == Font::body)
            font = fontFor(Font::subheadline, node.has(kMonospacedDigits));
        if (style == ForegroundStyle::primary)
            style = ForegroundStyle::secondary;
    }
    label->setFont(font);
    if (style == ForegroundStyle::primary || style == ForegroundStyle::inherited) {
        // An empty palette drops a colour set by an earlier render, so the label takes its
        // parent's colours again.
        label->setPalette(QPalette());
    } else {
        QPalette palette = label->palette();
        const QColor color = colorFor(style, palette);
        // Text on a base background (a list's rows) is drawn in the Text role, elsewhere in WindowText.
        for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text}) {
            // Active and Inactive only: the Disabled group keeps its own colour, so a coloured
            // text still looks disabled when its node is.
            palette.setColor(QPalette::Active, role, color);
            palette.setColor(QPalette::Inactive, role, color);
        }
        label->setPalette(palette);
    }
    label->setText(qs(node.text));
    // Text wraps unless it is limited to one line, told to keep its width, or sits in a row,
    // button or label, where a neighbour competes for the width.
    const bool wraps = node.maxLines != 1 && !node.has(kFixedHorizontal) && parentKind != NodeKind::hstack &&
                       parentKind != NodeKind::button && parentKind != NodeKind::label;
    label->setWordWrap(wraps);
    // A limit above one line becomes a maximum height: three lines at a line spacing of 17 allow
    // 51 pixels plus the vertical margins. In the other cases the limit is lifted, since an
    // earlier render may have set one.
    if (node.maxLines > 1)
        label->setMaximumHeight(QFontMetrics(font).lineSpacing() * node.maxLines +
                                label->contentsMargins().top() + label->contentsMargins().bottom());
    else
        label->setMaximumHeight(QWIDGETSIZE_MAX);
    // The left edge is the default. Only a text that was given all the width uses the node's own
    // alignment; in TextItem the container's choice may replace it afterwards.
    Qt::Alignment alignment = textVertical(label) | Qt::AlignLeft;
    if (node.has(kMaxWidthInfinity))
        alignment = textVertical(label) | horizontalAlignment(node.align);
    label->setAlignment(alignment);
}

// Items

// A text that wraps asks for its width on one line, up to a readable measure, as its ideal width: Qt's own
// guess wraps a short text at a fifth of that, and a stack that lays the text out at its hint then cuts off
// the lines it measured at the width it was offered.
class TextLabel final : public QLabel {
public:
    using QLabel::QLabel;
    QSize sizeHint() const override {
        if (!wordWrap())
            return QLabel::sizeHint();
        const QFontMetrics metrics(font());
        const QMargins margins = contentsMargins();
        const int extra = margins.left() + margins.right() + 2 * margin();
        // The ideal measure is 80 average characters, or less if the label has a smaller maximum
        // width. At 7 pixels a character that is 560: a text 200 wide asks for 200 plus margins, a
        // long one wraps within 560. The result can drop to zero or below on a very narrow label,
        // hence the lower bound of 1 in the next statement.
        const int measure = std::min(metrics.averageCharWidth() * 80, maximumWidth() - extra);
        const int width =
            metrics.boundingRect(QRect(0, 0, std::max(measure, 1), QWIDGETSIZE_MAX), Qt::TextWordWrap, text())
                .width() +
            extra;
        // The height is asked for at the very width returned, so that the two halves of the hint
        // belong together.
        return {width, heightForWidth(width)};
    }
};

class TextItem final : public WidgetItem {
public:
    // The label is passed to the layout code through the base's widget pointer, while _label keeps
    // the typed one; the parent widget owns it.
    explicit TextItem(QWidget* parent)
        : _label(new TextLabel(parent)) {
        _label->setTextFormat(Qt::PlainText); // a disk's name is never markup
        widget = _label;
    }
    void apply(WidgetTree&, const Node& node, bool self) override {
        if (!self)
            return;
        // parentKind is filled in by WidgetTree::make after construction and before the first
        // apply, so the wrapping rule can rely on it here.
        styleText(_label, node, parentKind);
        // A text that fills its width aligns by its own node. Any other follows the container, and
        // styleText has just reset that to the left edge, so it is put back from _across.
        _framed = node.has(kMaxWidthInfinity);
        if (!_framed)
            _label->setAlignment(textVertical(_label) | _across);
        applyCommon(*this, node);
    }
    // Called by the container after each sync of this child. The value is kept because a later
    // apply may come without the container, as when perform restores a widget.
    void alignContent(Qt::Alignment across) override {
        _across = across;
        if (!_framed)
            _label->setAlignment(textVertical(_label) | across);
    }

private:
    QLabel* _label;
    bool _framed = false;
    Qt::Alignment _across = Qt::AlignLeft;
};

// In pixels, for images that are not resizable or have no frame.
int defaultImageSize(const Node& image) {
    return image.imageSource == ImageSource::applicationIcon ? 32 : 16;
}

class ImageItem final : public WidgetItem {
public:
    explicit ImageItem(QWidget* parent)
        : _label(new QLabel(parent)) {
        _label->setAlignment(Qt::AlignCenter);
        widget = _label;
    }
    void apply(WidgetTree&, const Node& node, bool self) override {
        if (!self)
            return;
        int width = defaultImageSize(node);
        int height = width;
        const bool framed = !std::isnan(node.width) || !std::isnan(node.height);
        // A resizable image follows its frame, and a missing side takes the other's length: width
        // 48 alone gives 48 by 48. The framed test makes sure that at least one side is a number
        // before the casts.
        if (node.has(kResizable) && framed) {
            width = std::isnan(node.width) ? static_cast<int>(node.height) : static_cast<int>(node.width);
            height = std::isnan(node.height) ? width : static_cast<int>(node.height);
        }
        // A frame of 64 by 40 gives a 40 pixel icon, centred in the label that applyCommon makes
        // 64 by 40. The lower bound keeps a frame of zero from asking for an empty pixmap.
        const int side = std::max(1, std::min(width, height)); // icons are square: fit keeps them whole
        _label->setPixmap(iconFor(node).pixmap(QSize(side, side)));
        // For a file icon the text is what the icon was looked up by, so it doubles as the tool
        // tip; other images clear it.
        _label->setToolTip(node.imageSource == ImageSource::fileIcon ? qs(node.text) : QString());
        applyCommon(*this, node);
    }

private:
    QLabel* _label;
};

class SpacerItem final : public WidgetItem {
public:
    // A spacer grows along its stack and claims nothing across it. The direction is fixed here;
    // that is enough because sync makes a new item when the parent's kind changes.
    SpacerItem(QWidget* parent, NodeKind parentKind) {
        widget = new QWidget(parent);
        widget->setSizePolicy(parentKind == NodeKind::vstack ? QSizePolicy::Minimum : QSizePolicy::Expanding,
                              parentKind == NodeKind::vstack ? QSizePolicy::Expanding : QSizePolicy::Minimum);
    }
    void apply(WidgetTree&, const Node& node, bool self) override {
        if (self)
            applyCommon(*this, node);
    }
};

// Where a child of a container goes.
struct Placed {
    NodeId id = 0;
    QWidget* widget = nullptr;
    QBoxLayout* layout = nullptr;
    // The share of spare room along the layout's direction; 0 leaves the child at its natural size
    // while others with a stretch can take the room.
    int stretch = 0;
    // Empty means that the child fills its cell. Any alignment makes a Qt layout give the child
    // only its size hint in that direction.
    Qt::Alignment alignment;
    int order = 0;         // sorts children within the container (toolbar placements)
    Qt::Alignment content; // for children that span the width
    // Says whether the layouts have to be rebuilt. `order` needs no comparison, since it already
    // shows in the sequence of the sorted list, and `content` is handed to the item on every pass.
    bool operator==(const Placed& other) const {
        return id == other.id && widget == other.widget && layout == other.layout &&
               stretch == other.stretch && alignment == other.alignment;
    }
};

// An item whose children are items of their own, laid out in one or more box layouts.
class ContainerItem : public WidgetItem {
protected:
    // Where a child goes; false for children that are no widgets (context menus, options).
    virtual bool place(const Node& parent, const Node& child, Placed& placed) = 0;
    // After the children were laid out again (a trailing stretch).
    virtual void didLayOut() {}

    // The kind a child's item is made for (its text wraps or not by it): the node's own by default.
    virtual NodeKind kindAbove(const Node& node, const Node&) const { return node.kind; }
    // Brings the child items and the layouts in line with the node in three steps: sync every
    // child that has a place, destroy the items of children that are gone, and refill the layouts
    // only if some placement differs. An unchanged arrangement ends before any layout is touched,
    // which keeps renders of large screens cheap.
    void reconcileChildren(WidgetTree& tree, const Node& node, QWidget* parentWidget) {
        std::vector<Placed> wanted;
        wanted.reserve(node.children.size());
        for (const Node& child : node.children) {
            Placed placed;
            if (!place(node, child, placed))
                continue;
            // May update the child's item or replace it by a new one under the same id. That is
            // why a placement compares the widget as well as the id.
            WidgetItem& item = tree.sync(child, kindAbove(node, child), parentWidget);
            if (placed.content)
                item.alignContent(placed.content);
            placed.id = item.id;
            placed.widget = item.widget;
            wanted.push_back(placed);
        }
        // Stable, so children with the same order stay as the tree has them; only special ones,
        // such as a stack's toolbar or a form's footer, move behind the others.
        std::stable_sort(wanted.begin(), wanted.end(),
                         [](const Placed& a, const Placed& b) { return a.order < b.order; });
        bool same = wanted.size() == children.size();
        for (std::size_t i = 0; same && i < wanted.size(); ++i)
            same = wanted[i].id == children[i];
        if (!same) {
            std::unordered_set<NodeId> kept;
            for (const Placed& placed : wanted)
                kept.insert(placed.id);
            // Only ids that no longer occur are destroyed; a child that merely moved keeps its
            // widget, and with it focus and caret. Destroying comes before the relayout, so the
            // old widgets are out of the layouts by then.
            for (NodeId old : children)
                if (!kept.count(old))
                    tree.destroy(old);
            children.clear();
            for (const Placed& placed : wanted)
                children.push_back(placed.id);
        }
        // The widget pointers in _placed may belong to widgets deleted above. They are compared
        // but never followed.
        if (wanted == _placed)
            return;
        // Layouts of the old and the new arrangement both count: when the last confirmation button
        // leaves a toolbar, the trailing layout occurs only in the old list and still has to be
        // emptied.
        std::vector<QBoxLayout*> layouts;
        for (const auto* list : {&_placed, &wanted})
            for (const Placed& placed : *list)
                if (std::find(layouts.begin(), layouts.end(), placed.layout) == layouts.end())
                    layouts.push_back(placed.layout);
        for (QBoxLayout* layout : layouts)
            clearLayout(layout);
        // All affected layouts are empty now, so appending in the sorted sequence gives the right
        // order in each of them.
        for (const Placed& placed : wanted) {
            placed.layout->addWidget(placed.widget, placed.stretch, placed.alignment);
            showIfNotHidden(placed.widget);
        }
        _placed = std::move(wanted);
        didLayOut();
    }

    // The default placement in a stack-like layout.
    static void placeInStack(const Node& parent, const Node& child, QBoxLayout* layout, Placed& placed) {
        // Chooses stretch and alignment by the layout's direction. Along the stack, a child that
        // takes all it can get has stretch 1; across it, a child is either aligned at its own size
        // or fills the stack and aligns its content inside.
        placed.layout = layout;
        const bool vertical = layout->direction() == QBoxLayout::TopToBottom;
        if (child.kind == NodeKind::spacer) {
            placed.stretch = 1;
            return;
        }
        if (vertical) {
            // Only a vertical stack has a horizontal alignment to offer; other parents with a
            // vertical layout, such as a section, put their children at the leading edge.
            const Qt::Alignment across =
                horizontalAlignment(parent.kind == NodeKind::vstack ? parent.align : Alignment::leading);
            if (fillsHeight(child))
                placed.stretch = 1;
            // A spanning child must not get a layout alignment, which would shrink it to its hint
            // and cut off wrapped text. It gets the alignment for its content instead.
            if (spansWidth(child))
                placed.content = across;
            else
                placed.alignment = across;
        } else {
            // A list or form beside other things has to stay unaligned to receive the full height
            // of the row.
            if (!fillsHeight(child))
                placed.alignment =
                    verticalAlignment(parent.kind == NodeKind::hstack ? parent.align : Alignment::center);
            if (fillsWidth(child))
                placed.stretch = 1;
        }
    }

private:
    // The arrangement as last laid out; the next pass is compared with it.
    std::vector<Placed> _placed;
};

// Pixels between children when the node does not say; slots such as toolbar items and accessory
// bars get none.
float defaultSpacing(NodeKind kind) {
    switch (kind) {
    case NodeKind::vstack:
    case NodeKind::hstack:
        return 8;
    case NodeKind::header:
    case NodeKind::footer:
        return 4;
    default:
        return 0;
    }
}

// Stacks and the slots that hold a few nodes (header, footer, icon, toolbar item, accessory bar).
class BoxItem final : public ContainerItem {
public:
    BoxItem(QWidget* parent, NodeKind kind) {
        widget = new QWidget(parent);
        // The direction follows the kind and is set once; a node that changes its kind gets a new
        // item from sync.
        const bool horizontal = kind == NodeKind::hstack || kind == NodeKind::toolbarItem ||
                                kind == NodeKind::accessoryBar || kind == NodeKind::icon;
        _layout = new QBoxLayout(horizontal ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom, widget);
        _layout->setContentsMargins(0, 0, 0, 0);
        _layout->setSpacing(static_cast<int>(defaultSpacing(kind)));
        if (kind == NodeKind::header)
            widget->setContentsMargins(4, 0, 4, 0);
        if (kind == NodeKind::footer)
            widget->setContentsMargins(4, 0, 4, 0);
    }
    void apply(WidgetTree& tree, const Node& node, bool self) override {
        if (self) {
            // Negative spacing has no box-layout equivalent: the children touch instead.
            const float spacing =
                std::isnan(node.stackSpacing) ? defaultSpacing(node.kind) : node.stackSpacing;
            _layout->setSpacing(std::max(0, static_cast<int>(std::lround(spacing))));
            applyCommon(*this, node);
            // applyCommon has just cleared the margins of a node without padding, so the inset
            // that lines headers and footers up with the section's frame is set again.
            if (node.kind == NodeKind::header || node.kind == NodeKind::footer)
                widget->setContentsMargins(4, 0, 4, 0);
        }
        // Runs even when the node itself did not change: apply is also called when only something
        // below it did.
        reconcileChildren(tree, node, widget);
    }

protected:
    bool place(const Node& parent, const Node& child, Placed& placed) override {
        if (child.kind == NodeKind::contextMenu)
            return false;
        placeInStack(parent, child, _layout, placed);
        if (child.kind == NodeKind::toolbar)
            placed.order = 1; // a stack's toolbar goes after its content
        return true;
    }

private:
    QBoxLayout* _layout;
};

// A section's rounded background.
class SectionFrame final : public QWidget {
public:
    explicit SectionFrame(QWidget* parent)
        : QWidget(parent) {}
    void setPainted(bool painted) {
        if (_painted != painted) {
            _painted = painted;
            update();
        }
    }

protected:
    void paintEvent(QPaintEvent*) override {
        if (!_painted)
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        // The half pixel puts the one-pixel border on the pixels' centres; on whole coordinates
        // antialiasing would smear it over two rows.
        path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
        painter.fillPath(path, palette().color(QPalette::Base));
        // The border is the text colour at low opacity, so it stands out a little on light and
        // dark palettes alike.
        QColor border = palette().color(QPalette::WindowText);
        border.setAlpha(40);
        painter.setPen(QPen(border, 1));
        painter.drawPath(path);
    }

private:
    bool _painted = true;
};

class SectionItem final : public ContainerItem {
public:
    // Header, frame and footer are stacked in this order whatever order the children come in;
    // place only picks one of the three layouts.
    explicit SectionItem(QWidget* parent) {
        widget = new QWidget(parent);
        auto* outer = new QVBoxLayout(widget);
        outer->setContentsMargins(0, 0, 0, 0);
        outer->setSpacing(6);
        _header = new QVBoxLayout;
        _footer = new QVBoxLayout;
        _frame = new SectionFrame(widget);
        _body = new QVBoxLayout(_frame);
        _body->setSpacing(10);
        outer->addLayout(_header);
        outer->addWidget(_frame);
        outer->addLayout(_footer);
    }
    void apply(WidgetTree& tree, const Node& node, bool self) override {
        if (self) {
            // Without its background the section also gives up the inner margins, so its content
            // lines up with what is outside the section.
            const bool hidden = node.has(kHiddenBackground);
            _frame->setPainted(!hidden);
            _body->setContentsMargins(hidden ? 0 : 14, hidden ? 0 : 10, hidden ? 0 : 14, hidden ? 0 : 10);
            applyCommon(*this, node);
        }
        // Children are made under the outer widget. Adding one to _body moves it into _frame,
        // because a Qt layout reparents its widgets to the widget it manages.
        reconcileChildren(tree, node, widget);
        // Has to follow the reconciling that fills _body. A section with only a header or footer
        // would otherwise show an empty rounded box.
        _frame->setVisible(!_body->isEmpty());
    }

protected:
    bool place(const Node& parent, const Node& child, Placed& placed) override {
        switch (child.kind) {
        case NodeKind::contextMenu:
            return false;
        case NodeKind::header:
            placed.layout = _header;
            return true;
        case NodeKind::footer:
            placed.layout = _footer;
            return true;
        default:
            placeInStack(parent, child, _body, placed);
            return true;
        }
    }

private:
    QVBoxLayout* _header;
    QVBoxLayout* _footer;
    QVBoxLayout* _body;
    SectionFrame* _frame;
};

class FormItem final : public ContainerItem {
public:
    explicit FormItem(QWidget* parent) {
        widget = new QWidget(parent);
        auto* outer = new QVBoxLayout(widget);
        outer->setContentsMargins(0, 0, 0, 0);
        outer->setSpacing(0);
        _scroll = new QScrollArea(widget);
        _scroll->setFrameShape(QFrame::NoFrame);
        // The content follows the width of the viewport, so texts wrap to it; together with the
        // missing horizontal scroll bar this leaves only vertical scrolling.
        _scroll->setWidgetResizable(true);
        _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        _scroll->setFocusPolicy(Qt::NoFocus); // Tab goes to the controls, not to the form around them
        // Made without a parent: setWidget below hands it to the scroll area.
        auto* content = new QWidget;
        _body = new QVBoxLayout(content);
        _body->setContentsMargins(20, 16, 20, 20);
        _body->setSpacing(18);
        _scroll->setWidget(content);
        _toolbar = new QVBoxLayout;
        outer->addWidget(_scroll, 1);
        outer->addLayout(_toolbar);
    }
    void apply(WidgetTree& tree, const Node& node, bool self) override {
        if (self)
            applyCommon(*this, node);
        // The children are made inside the scrolled content. A toolbar moves out of it when it is
        // added to _toolbar, and so stays in view under the scroll area.
        reconcileChildren(tree, node, _scroll->widget());
    }
    QWidget* control() const override { return _scroll; }

protected:
    bool place(const Node&, const Node& child, Placed& placed) override {
        if (child.kind == NodeKind::contextMenu)
            return false;
        if (child.kind == NodeKind::toolbar) {
            placed.layout = _toolbar;
            return true;
        }
        placed.layout = _body;
        // Footers come after everything else in the form, wherever they are in the tree.
        placed.order = child.kind == NodeKind::footer ? 1 : 0;
        if (!spansWidth(child))
            placed.alignment = Qt::AlignLeft;
        return true;
    }
    // Keeps the content at the top when the form is taller than it needs. Clearing the layout took
    // the previous stretch away, so every relayout adds it again.
    void didLayOut() override { _body->addStretch(1); }

private:
    QScrollArea* _scroll;
    QVBoxLayout* _body;
    QVBoxLayout* _toolbar;
};

// The bar of a layer's toolbar items: automatic ones first, then cancellation and confirmation, trailing.
class ToolbarItem final : public ContainerItem {
public:
    explicit ToolbarItem(QWidget* parent) {
        widget = new QWidget(parent);
        auto* outer = new QHBoxLayout(widget);
        outer->setContentsMargins(16, 10, 16, 14);
        outer->setSpacing(8);
        _leading = new QHBoxLayout;
        _trailing = new QHBoxLayout;
        _leading->setSpacing(8);
        _trailing->setSpacing(8);
        outer->addLayout(_leading);
        // The stretch between the two groups holds the automatic items at the left and the other
        // two kinds at the right.
        outer->addStretch(1);
        outer->addLayout(_trailing);
    }
    void apply(WidgetTree& tree, const Node& node, bool self) override {
        if (self)
            applyCommon(*this, node);
        reconcileChildren(tree, node, widget);
    }

protected:
    bool place(const Node&, const Node& child, Placed& placed) override {
        if (child.kind == NodeKind::contextMenu)
            return false;
        switch (child.placement) {
        case ToolbarPlacement::automatic:
            placed.layout = _leading;
            placed.order = 0;
            break;
        case ToolbarPlacement::cancellationAction:
            // Cancellation (1) and confirmation (2) share this layout, so their order numbers put
            // Cancel before OK even when the tree lists them the other way round.
            placed.layout = _trailing;
            placed.order = 1;
            break;
        case ToolbarPlacement::confirmationAction:
            placed.layout = _trailing;
            placed.order = 2;
            break;
        }
        return true;
    }

private:
    QHBoxLayout* _leading;
    QHBoxLayout* _trailing;
};

class LabelItem final : public ContainerItem {
public:
    explicit LabelItem(QWidget* parent) {
        widget = new QWidget(parent);
        auto* row = new QHBoxLayout(widget);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(6);
        _icon = new QHBoxLayout;
        // The lines have a widget of their own, so that an icon-only label can hide all of them
        // with one call and leave each line's state alone.
        _lines = new QWidget(widget);
        _linesLayout = new QVBoxLayout(_lines);
        _linesLayout->setContentsMargins(0, 0, 0, 0);
        _linesLayout->setSpacing(1);
        row->addLayout(_icon);
        row->addWidget(_lines, 1);
    }
    void apply(WidgetTree& tree, const Node& node, bool self) override {
        if (self)
            applyCommon(*this, node);
        reconcileChildren(tree, node, widget);
        // The title is then still to be found as a tool tip; a label that shows its text needs
        // none.
        const bool iconOnly = node.has(kIconOnly);
        _lines->setVisible(!iconOnly);
        widget->setToolTip(iconOnly ? qs(titleOf(&node)) : QString());
    }

protected:
    bool place(const Node&, const Node& child, Placed& placed) override {
        if (child.kind == NodeKind::contextMenu)
            return false;
        placed.layout = child.kind == NodeKind::icon ? static_cast<QBoxLayout*>(_icon) : _linesLayout;
        // Lines fill the width (their text is left-aligned inside): an aligned item gets only its size
        // hint's width, and wrapped text would then be cut short.
        placed.alignment = child.kind == NodeKind::icon ? Qt::AlignVCenter : Qt::Alignment();
        return true;
    }

    // A label's title stays on one line; the lines under it (a description) wrap like a stack's text.
    NodeKind kindAbove(const Node& node, const Node& child) const override {
        // The first child that is neither icon nor context menu is the title. It is made for a
        // label, which styleText keeps on one line; the others are made for a vertical stack and
        // wrap. If another child becomes the title, its kind above differs and sync makes it anew.
        const Node* title = nullptr;
        for (const Node& line : node.children)
            if (line.kind != NodeKind::icon && line.kind != NodeKind::contextMenu) {
                title = &line;
                break;
            }
        return title == nullptr || title == &child ? node.kind : NodeKind::vstack;
    }

private:
    QHBoxLayout* _icon;
    QWidget* _lines;
    QVBoxLayout* _linesLayout;
};

class ButtonItem final : public WidgetItem {
public:
    ButtonItem(WidgetTree& tree, QWidget* parent, NodeId id)
        : _button(new QPushButton(parent)) {
        _button->setAutoDefault(false); // Return goes to the layer's default action, not the focused button
        widget = _button;
        // The handler keeps the id and not the node, since each render may bring other nodes;
        // perform looks up the current one when the click comes.
        QObject::connect(_button, &QPushButton::clicked, _button, [&tree, id] {
            tree.perform(id, [](const Node& node) {
                if (node.interaction && node.interaction->action)
                    node.interaction->action();
            });
        });
    }
    // Takes no notice of whether the node itself changed: the label's nodes have no items of their
    // own here, so a change below the button has to be drawn by the button too.
    void apply(WidgetTree&, const Node& node, bool) override {
        const auto parts = labelParts(node.labelNode());
        // Either the button or its label can ask for the icon alone. If there is no icon, the text
        // is shown anyway, or the button would be blank.
        const bool iconOnly = node.has(kIconOnly) || (node.labelNode() && node.labelNode()->has(kIconOnly));
        const QString title = joinedLines(parts);
        _button->setText(iconOnly && parts.icon ? QString() : title);
        _button->setIcon(parts.icon ? iconFor(*parts.icon) : QIcon());
        _button->setAccessibleName(parts.lines.empty() ? QString() : qs(parts.lines.front()->text));
        QString tip = iconOnly ? title : QString();
        // A key shortcut is added in brackets: a button "Eject" with Command and 'e' says "Eject
        // (Ctrl+E)". Return and Esc, for the default and cancel actions, are not mentioned.
        if (node.shortcut.kind == KeyboardShortcut::Kind::key)
            tip = (tip.isEmpty() ? title : tip) + QStringLiteral(" (") + shortcutText(node.shortcut) +
                  QStringLiteral(")");
        _button->setToolTip(tip);
        _button->setFlat(node.has(kBorderless));
        _button->setDefault(node.shortcut.kind == KeyboardShortcut::Kind::defaultAction);
        _button->setFont(fontFor(node.textFont, node.has(kMonospacedDigits)));
        // Starts empty, which takes the red away when a button is no longer destructive. Only the
        // active and inactive text is coloured, so a disabled button stays grey.
        QPalette palette;
        if (node.buttonRole == ButtonRole::destructive || node.style == ForegroundStyle::red) {
            palette = _button->palette();
            const QColor red = colorFor(ForegroundStyle::red, palette);
            palette.setColor(QPalette::Active, QPalette::ButtonText, red);
            palette.setColor(QPalette::Inactive, QPalette::ButtonText, red);
        }
        _button->setPalette(palette);
        // Set before applyCommon, so that a width or height given by the node has the last word.
        if (iconOnly && node.has(kBorderless))
            _button->setFixedSize(28, 24);
        applyCommon(*this, node);
    }

private:
    QPushButton* _button;
};

// A label's further lines under a control (a toggle's explanation), drawn in their own styles.
class DetailLines {
public:
    // `wholeUpTo`: lines at most this wide never wrap (a short warning beside a field), longer ones wrap
    // no narrower than that; 0: Qt's own wrap width.
    explicit DetailLines(QVBoxLayout* layout, int wholeUpTo = 0)
        : _layout(layout)
        , _wholeUpTo(wholeUpTo) {}
    // Shows lines[first] and those after it. Labels are reused by position: surplus ones go from
    // the end, missing ones are added, then each is styled anew. Controls pass 1, as they draw the
    // title themselves.
    void show(const std::vector<const Node*>& lines, std::size_t first) {
        // The test keeps the unsigned subtraction from wrapping around: no lines with first = 1
        // must give 0.
        const std::size_t count = lines.size() > first ? lines.size() - first : 0;
        while (_labels.size() > count) {
            delete _labels.back();
            _labels.pop_back();
        }
        while (_labels.size() < count) {
            // Takes the parent from the layout, so the layout must already be part of a widget's
            // layout when show is called.
            auto* label = new QLabel(_layout->parentWidget());
            label->setTextFormat(Qt::PlainText);
            _layout->addWidget(label);
            // Now, not when Qt's queued show comes: the sheet measures its content in this render.
            showIfNotHidden(label);
            _labels.push_back(label);
        }
        for (std::size_t i = 0; i < count; ++i) {
            QLabel* label = _labels[i];
            // Styled as in a vertical stack, which lets the lines wrap; the real parent may be a
            // row, where they would not.
            styleText(label, *lines[first + i], NodeKind::vstack);
            if (_wholeUpTo > 0) {
                // Qt wraps even a short line at a quarter of its guess of a good width.
                const QMargins margins = label->contentsMargins();
                // The extra pixel covers a fractional text width lost in rounding. With a limit of
                // 220 a text of 150 gets a minimum of 151 plus margins and stays whole; one of 400
                // gets 220 and wraps.
                const int natural = label->fontMetrics().horizontalAdvance(label->text()) + margins.left() +
                                    margins.right() + 1;
                label->setMinimumWidth(std::min(natural, _wholeUpTo));
            }
        }
    }

private:
    QVBoxLayout* _layout;
    int _wholeUpTo;
    std::vector<QLabel*> _labels;
};

class ToggleItem final : public WidgetItem {
public:
    ToggleItem(WidgetTree& tree, QWidget* parent, NodeId id) {
        widget = new QWidget(parent);
        auto* layout = new QVBoxLayout(widget);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(1);
        _check = new QCheckBox(widget);
        layout->addWidget(_check);
        auto* details = new QVBoxLayout;
        // Lines the details up with the check box's text: an indicator 16 wide and a gap of 6 make
        // an indent of 22. The numbers come from the style in use when the item is made.
        const int indent = _check->style()->pixelMetric(QStyle::PM_IndicatorWidth) +
                           _check->style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing);
        details->setContentsMargins(indent, 0, 0, 0);
        details->setSpacing(1);
        layout->addLayout(details);
        _details = std::make_unique<DetailLines>(details);
        // clicked comes from the user only, whereas toggled would also report the setChecked call
        // in apply. If the binding does not take the new value, perform applies the node again and
        // the check mark jumps back.
        QObject::connect(_check, &QCheckBox::clicked, _check, [&tree, id](bool checked) {
            tree.perform(id, [checked](const Node& node) {
                if (node.interaction && node.interaction->isOn)
                    node.interaction->isOn.set(checked);
            });
        });
    }
    void apply(WidgetTree&, const Node& node, bool) override {
        const auto parts = labelParts(node.labelNode());
        const QString title = parts.lines.empty() ? QString() : qs(parts.lines.front()->text);
        // A hidden label disappears from the screen, but the accessible name below keeps it for
        // screen readers.
        _check->setText(node.has(kLabelHidden) ? QString() : title);
        _check->setAccessibleName(title);
        _check->setFont(parts.lines.empty() ? fontFor(node.textFont, false)
                                            : fontFor(parts.lines.front()->textFont, false));
        _check->setChecked(node.has(kOn));
        _details->show(parts.lines, 1);
        applyCommon(*this, node);
    }
    QWidget* control() const override { return _check; }

private:
    QCheckBox* _check;
    std::unique_ptr<DetailLines> _details;
};

// A control with its title beside it: in a form's section the title leads and the control trails. The
// label's further lines (a field's warnings) go under the title.
class TitledControl : public WidgetItem {
protected:
    // Sets up the row with the title column as its first item; subclasses add their control after
    // it. PickerItem::teardown counts on the column being at index 0.
    explicit TitledControl(QWidget* parent) {
        widget = new QWidget(parent);
        _row = new QHBoxLayout(widget);
        _row->setContentsMargins(0, 0, 0, 0);
        _row->setSpacing(10);
        _titleColumn = new QVBoxLayout;
        _titleColumn->setContentsMargins(0, 0, 0, 0);
        _titleColumn->setSpacing(1);
        _row->addLayout(_titleColumn);
        _row->setAlignment(_titleColumn, Qt::AlignVCenter);
        _title = new QLabel(widget);
        _title->setTextFormat(Qt::PlainText);
        _titleColumn->addWidget(_title);
        _details = std::make_unique<DetailLines>(_titleColumn, 220);
    }
    // To be called on each apply by the subclass, with the control the title belongs to. The
    // control gets the title as its accessible name even while the label is hidden.
    void applyTitle(const Node& node, QWidget* control) {
        const auto parts = labelParts(node.labelNode());
        const QString title = parts.lines.empty() ? QString() : qs(parts.lines.front()->text);
        // Styled as in a row, so the title keeps to one line beside its control; without a label
        // the old style does not matter, since the empty title is hidden.
        if (!parts.lines.empty())
            styleText(_title, *parts.lines.front(), NodeKind::hstack);
        const bool shown = !node.has(kLabelHidden);
        _title->setVisible(shown && !title.isEmpty());
        // An empty list removes the labels of an earlier render when the label is hidden.
        _details->show(shown ? parts.lines : std::vector<const Node*>{}, 1);
        control->setAccessibleName(title);
        _title->setBuddy(control);
    }
    // Reads parentKind, which make fills in after the constructor has run. Use it from apply on,
    // not in a constructor.
    bool inFormRow() const { return parentKind == NodeKind::section || parentKind == NodeKind::form; }

    QHBoxLayout* _row;
    QVBoxLayout* _titleColumn; // the title, then the label's other lines
    QLabel* _title;
    std::unique_ptr<DetailLines> _details;
};

class PickerItem final : public TitledControl {
public:
    // Builds no control yet: the layout depends on inFormRow and the style on the node, and both
    // are known only in the first apply.
    PickerItem(WidgetTree& tree, QWidget* parent, NodeId id)
        : TitledControl(parent)
        , _tree(tree)
        , _id(id) {}
    void apply(WidgetTree&, const Node& node, bool) override {
        QStringList options;
        for (const Node& child : node.children)
            if (child.kind == NodeKind::option)
                options << qs(child.text);
        const bool inlineStyle = node.has(kInlineStyle);
        // Other options or another style mean a new control; for a new choice alone the old one
        // stays, and with it the focus.
        if (_built && (inlineStyle != _inline || options != _options))
            teardown();
        if (!_built)
            build(inlineStyle, options);
        // For a picker the node's value is the index of the chosen option, counted over its option
        // children only.
        const int chosen = static_cast<int>(node.value);
        if (_combo != nullptr) {
            _combo->setCurrentIndex(chosen);
            applyTitle(node, _combo);
        } else {
            for (int i = 0; i < static_cast<int>(_radios.size()); ++i)
                _radios[static_cast<std::size_t>(i)]->setChecked(i == chosen);
            applyTitle(node, _radioBox);
        }
        applyCommon(*this, node);
    }
    QWidget* control() const override {
        return _combo != nullptr ? static_cast<QWidget*>(_combo) : _radioBox;
    }

private:
    // Hands the index to the node's binding. The control already shows the new choice; if the
    // binding refuses it, perform puts the old one back.
    void choose(int index) {
        _tree.perform(_id, [index](const Node& node) {
            if (node.interaction && node.interaction->choice)
                node.interaction->choice.set(index);
        });
    }
    void build(bool inlineStyle, const QStringList& options) {
        _inline = inlineStyle;
        _options = options;
        // In a form the stretch pushes the control to the trailing edge, and the combo box keeps
        // its own width; elsewhere the box takes the rest of the row.
        if (inFormRow())
            _row->addStretch(1);
        if (!inlineStyle) {
            _combo = new QComboBox(widget);
            _combo->addItems(options);
            _combo->setMinimumWidth(160);
            // activated reports the user's choices only, so setCurrentIndex in apply does not come
            // back here.
            QObject::connect(_combo, &QComboBox::activated, _combo, [this](int index) { choose(index); });
            _row->addWidget(_combo, inFormRow() ? 0 : 1);
        } else {
            _radioBox = new QWidget(widget);
            auto* column = new QVBoxLayout(_radioBox);
            column->setContentsMargins(0, 0, 0, 0);
            column->setSpacing(4);
            for (int i = 0; i < options.size(); ++i) {
                auto* radio = new QRadioButton(options[i], _radioBox);
                QObject::connect(radio, &QRadioButton::clicked, radio, [this, i] { choose(i); });
                column->addWidget(radio);
                _radios.push_back(radio);
            }
            // A column of radio buttons is taller than the title, so both start at the top, with
            // the title beside the first option.
            _row->addWidget(_radioBox, 0, Qt::AlignTop);
            _row->setAlignment(_titleColumn, Qt::AlignTop);
        }
        _built = true;
    }
    // Removes everything after the title column. Only one of the two controls exists, and deleting
    // a null pointer does nothing.
    void teardown() {
        delete _combo;
        delete _radioBox;
        _combo = nullptr;
        _radioBox = nullptr;
        _radios.clear();
        // The deleted control has already left the row. What can remain behind the title column is
        // the stretch, which would otherwise pile up with each rebuild.
        while (_row->count() > 1)
            delete _row->takeAt(1);
        _built = false;
    }

    WidgetTree& _tree;
    NodeId _id;
    bool _built = false;
    bool _inline = false;
    QStringList _options;
    QComboBox* _combo = nullptr;
    QWidget* _radioBox = nullptr;
    std::vector<QRadioButton*> _radios;
};

class SliderItem final : public TitledControl {
public:
    SliderItem(WidgetTree& tree, QWidget* parent, NodeId id)
        : TitledControl(parent) {
        _slider = new QSlider(Qt::Horizontal, widget);
        _slider->setMinimumWidth(160);
        _row->addWidget(_slider, 1);
        // valueChanged also fires when apply sets the range or the value, hence the test: such a
        // position must not be written to the binding as if the user had moved the slider.
        QObject::connect(_slider, &QSlider::valueChanged, _slider, [this, &tree, id](int position) {
            if (tree.isApplying())
                return;
            // Maps the position back to the node's range: from 0 to 100 on a grid of 1000,
            // position 250 is 25.
            const double value = _lower + (_upper - _lower) * position / std::max(1, _slider->maximum());
            tree.perform(id, [value](const Node& node) {
                if (node.interaction && node.interaction->number)
                    node.interaction->number.set(value);
            });
        });
    }
    void apply(WidgetTree&, const Node& node, bool) override {
        _lower = node.lower;
        // An empty or reversed range becomes one of length 1, as the conversions in both
        // directions divide or multiply by its length.
        _upper = node.upper > node.lower ? node.upper : node.lower + 1;
        // Continuous sliders get a fine grid; stepped ones one position per step.
        const int steps = node.stepSize > 0
                              ? std::max(1, static_cast<int>(std::lround((_upper - _lower) / node.stepSize)))
                              : 1000;
        // A range from 0 to 10 in steps of 0.5 gives the positions 0 to 20, and still has tick
        // marks; with more than 20 steps they would run together.
        _slider->setRange(0, steps);
        _slider->setTickPosition(node.stepSize > 0 && steps <= 20 ? QSlider::TicksBelow : QSlider::NoTicks);
        // The inverse of the handler's formula, rounded to the nearest position: in that range the
        // value 2.5 lands on position 5.
        _slider->setValue(static_cast<int>(std::lround((node.value - _lower) / (_upper - _lower) * steps)));
        applyTitle(node, _slider);
        applyCommon(*this, node);
    }
    QWidget* control() const override { return _slider; }

private:
    QSlider* _slider;
    double _lower = 0;
    double _upper = 1;
};

// Return in a field with a submit action submits and goes no further (not to the default button too).
class SubmitFilter final : public QObject {
public:
    SubmitFilter(QObject* parent, WidgetTree& tree, NodeId id)
        : QObject(parent)
        , _tree(tree)
        , _id(id) {}
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() != QEvent::KeyPress)
            return false;
        // Both Return and the keypad's Enter submit.
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter)
            return false;
        // Asks for the node at the moment of the key press, since a render may have added or
        // removed the submit action. Without one the key goes on and can reach the default button.
        const Node* node = _tree.currentNode(_id);
        if (node == nullptr || !node->interaction || !node->interaction->action)
            return false;
        _tree.perform(_id, [](const Node& current) {
            if (current.interaction && current.interaction->action)
                current.interaction->action();
        });
        return true;
    }

private:
    WidgetTree& _tree;
    NodeId _id;
};

class FieldItem final : public TitledControl {
public:
    FieldItem(WidgetTree& tree, QWidget* parent, NodeId id, bool secure)
        : TitledControl(parent) {
        _edit = new QLineEdit(widget);
        _edit->setMinimumWidth(160);
        if (secure)
            _edit->setEchoMode(QLineEdit::Password);
        _row->addWidget(_edit, 1);
        // The filter is a child of the line edit and goes with it.
        _edit->installEventFilter(new SubmitFilter(_edit, tree, id));
        // textEdited leaves out changes made by setText, so text put in by apply is not reported
        // as typed.
        QObject::connect(_edit, &QLineEdit::textEdited, _edit, [&tree, id](const QString& text) {
            tree.perform(id, [typed = text.toStdString()](const Node& node) {
                if (node.interaction && node.interaction->text)
                    node.interaction->text.set(typed);
            });
        });
    }
    void apply(WidgetTree&, const Node& node, bool) override {
        const QString text = QString::fromStdString(node.text);
        // Setting the same text again would lose the selection and the undo history at every key
        // stroke, because typing itself leads to a render.
        if (_edit->text() != text) {
            // The caret stays where the user left it when the program changes the text.
            const int caret = _edit->cursorPosition();
            _edit->setText(text);
            // With the caret at 8 and a new text of 5 characters it ends up at 5.
            _edit->setCursorPosition(std::min(caret, static_cast<int>(text.size())));
        }
        _edit->setPlaceholderText(qs(node.detail));
        _edit->setInputMethodHints(node.has(kRomanInputOnly) ? (Qt::ImhLatinOnly | Qt::ImhNoPredictiveText)
                                                             : Qt::ImhNone);
        applyTitle(node, _edit);
        applyCommon(*this, node);
    }
    QWidget* control() const override { return _edit; }

private:
    QLineEdit* _edit;
};

class ProgressItem final : public WidgetItem {
public:
    explicit ProgressItem(QWidget* parent)
        : _bar(new QProgressBar(parent)) {
        _bar->setTextVisible(false);
        _bar->setMinimumWidth(120);
        _bar->setMaximumHeight(12);
        widget = _bar;
    }
    void apply(WidgetTree&, const Node& node, bool self) override {
        if (!self)
            return;
        if (node.has(kDeterminate)) {
            constexpr int kScale = 1000;
            // A total of zero or less counts as no progress, which avoids the division, and values
            // beyond the ends are clamped: 3 of 4 gives 750 on the scale, 5 of 4 gives 1000.
            const double fraction = node.upper > 0 ? std::clamp(node.value / node.upper, 0.0, 1.0) : 0.0;
            // QProgressBar repaints at once on a new value, which in a long list means walking every
            // sibling row; an update waits for the next paint like any other.
            _bar->setUpdatesEnabled(false);
            _bar->setRange(0, kScale);
            _bar->setValue(static_cast<int>(std::lround(fraction * kScale)));
            _bar->setUpdatesEnabled(true);
        } else {
            _bar->setRange(0, 0); // busy: Qt animates it
        }
        applyCommon(*this, node);
    }

private:
    QProgressBar* _bar;
};

class HelpItem final : public WidgetItem {
public:
    HelpItem(WidgetTree& tree, QWidget* parent, NodeId id)
        : _button(new QToolButton(parent)) {
        _button->setIcon(themeIcon("help-browser"));
        _button->setAutoRaise(true);
        _button->setIconSize(QSize(20, 20));
        _button->setAccessibleName(QString::fromStdString(KLLocalizedString("Help", "Help button")));
        _button->setToolTip(_button->accessibleName());
        widget = _button;
        QObject::connect(_button, &QToolButton::clicked, _button, [&tree, id] {
            // Passes on the anchor that the node has at the time of the click, taken from its
            // text.
            tree.perform(id, [&tree](const Node& node) { tree.helpRequested(node.text); });
        });
    }
    // Icon and tool tip are the same for every help button, so only the common properties can
    // change.
    void apply(WidgetTree&, const Node& node, bool self) override {
        if (self)
            applyCommon(*this, node);
    }

private:
    QToolButton* _button;
};

class NoticeItem final : public WidgetItem {
public:
    explicit NoticeItem(QWidget* parent) {
        widget = new QWidget(parent);
        auto* row = new QHBoxLayout(widget);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(6);
        auto* lock = new QLabel(widget);
        lock->setPixmap(themeIcon("changes-prevent").pixmap(QSize(16, 16)));
        _text = new QLabel(widget);
        _text->setTextFormat(Qt::PlainText);
        row->addWidget(lock, 0, Qt::AlignTop);
        row->addWidget(_text, 1);
    }
    void apply(WidgetTree&, const Node& node, bool self) override {
        if (!self)
            return;
        // A text node made up for this call, so that styleText can do the work. The notice is
        // small and pale, keeps a font other than body if the node has one, and wraps as in a
        // vertical stack.
        Node text(NodeKind::text);
        text.text = node.text;
        text.textFont = node.textFont == Font::body ? Font::subheadline : node.textFont;
        text.style = ForegroundStyle::secondary;
        styleText(_text, text, NodeKind::vstack);
        applyCommon(*this, node);
    }

private:
    QLabel* _text;
};

// One row of a list: paints the selection and the alternating background, and selects on a click.
class RowFrame final : public QWidget {
public:
    RowFrame(QWidget* parent, std::function<void(Qt::KeyboardModifiers)> pressed)
        : QWidget(parent)
        , _pressed(std::move(pressed)) {
        _layout = new QVBoxLayout(this);
        _layout->setContentsMargins(8, 4, 8, 4);
    }
    // The content's item may have been replaced by sync, and its widget with it; then the new one
    // takes its place. The same widget again costs nothing.
    void setContent(QWidget* content) {
        if (_content == content)
            return;
        clearLayout(_layout);
        _content = content;
        _layout->addWidget(content);
        showIfNotHidden(content);
    }
    void setSelected(bool selected) { change(_selected, selected); }
    void setStripe(bool stripe) { change(_stripe, stripe); }
    void setSelectable(bool selectable) { _selectable = selectable; }
    bool isSelected() const { return _selected; }

protected:
    void paintEvent(QPaintEvent*) override {
        // A plain row paints nothing and lets the list's base background through. Selection comes
        // before the stripe.
        if (!_selected && !_stripe)
            return;
        QPainter painter(this);
        if (_selected) {
            QColor highlight = palette().color(QPalette::Highlight);
            // The highlight is translucent, so the texts keep their colours, and fainter while
            // another window is active.
            highlight.setAlpha(isActiveWindow() ? 70 : 40);
            painter.fillRect(rect(), highlight);
        } else {
            painter.fillRect(rect(), palette().color(QPalette::AlternateBase));
        }
    }
    void mousePressEvent(QMouseEvent* event) override {
        // Other buttons, and rows that cannot be selected, take Qt's default, which leaves the
        // event unaccepted for the widgets behind.
        if (event->button() == Qt::LeftButton && _selectable && _pressed) {
            _pressed(event->modifiers());
            event->accept();
            return;
        }
        QWidget::mousePressEvent(event);
    }

private:
    // Repaints only on a real change, since a render may set the same state on many rows.
    void change(bool& field, bool value) {
        if (field != value) {
            field = value;
            update();
        }
    }

    std::function<void(Qt::KeyboardModifiers)> _pressed;
    QVBoxLayout* _layout;
    QWidget* _content = nullptr;
    bool _selected = false;
    bool _stripe = false;
    bool _selectable = false;
};

// The rows of a list, stacked without a box layout: only a row whose layout changed is measured again,
// and the rows under it move only when its height changed, so that one changed row costs no pass over
// all of them.
class RowStack final : public QWidget {
    static constexpr int kListWidthHint = 240; // lists take the width they are given

public:
    // `fitted` hears the height of the first rows, which the list shows without scrolling.
    RowStack(QWidget* parent, std::function<void(int)> fitted)
        : QWidget(parent)
        , _fitted(std::move(fitted)) {}
    // Takes the complete list of rows, top to bottom, and lays it out at once. The frames of
    // removed rows have to be deleted before this call or kept by the caller; the stack only
    // points at them.
    void setRows(std::vector<QWidget*> rows) {
        _rows = std::move(rows);
        _index.clear();
        for (std::size_t i = 0; i < _rows.size(); ++i) {
            _index[_rows[i]] = i;
            // Rows that stay are installed again at each call. Qt keeps a filter only once per
            // object, so a row's events still arrive a single time.
            _rows[i]->installEventFilter(this);
            showIfNotHidden(_rows[i]);
        }
        // No measured height is -1, and _measureAll replaces each of these before it is used for a
        // position.
        _heights.assign(_rows.size(), -1);
        _dirtyFrom = 0;
        _measureAll = true;
        relayout();
    }
    QSize sizeHint() const override { return {kListWidthHint, _height}; }
    QSize minimumSizeHint() const override { return {0, _height}; }

protected:
    bool event(QEvent* event) override {
        if (event->type() == QEvent::LayoutRequest) {
            // Cleared before the work, so that a row invalidated during the relayout can post a
            // request of its own.
            _relayoutPosted = false;
            relayout();
            return true;
        }
        return QWidget::event(event);
    }
    // A row's own layout was invalidated: its content changed and its height may have.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::LayoutRequest) {
            auto found = _index.find(static_cast<QWidget*>(watched));
            if (found != _index.end()) {
                // Only noted here; the row still handles the event itself, as the filter returns
                // false, and the stack measures it when its own request arrives.
                _changed.push_back(found->second);
                // One request for many rows: Qt would search its whole queue for each.
                if (!std::exchange(_relayoutPosted, true))
                    QCoreApplication::postEvent(this, new QEvent(QEvent::LayoutRequest));
            }
        }
        return false;
    }
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        // Heights depend on the width alone. A resize that changes only the height comes from the
        // stack's own new total and must not start another round.
        if (event->size().width() != event->oldSize().width()) {
            _measureAll = true;
            relayout();
        }
    }

private:
    // Asks a row only for its height at the list's width: a row's layout keeps one answer, and asking
    // for its size hint too (at another width) would make it lay its texts out again.
    int measure(QWidget* row, int width) const {
        return row->hasHeightForWidth() ? row->heightForWidth(width) : row->sizeHint().height();
    }

    // Measures what may have changed, finds the first row whose height did, and moves that row and
    // those below. Of four rows 20 high, row 1 growing to 35 leaves row 0 alone, puts row 2 at 55
    // and row 3 at 75, and makes the total 95.
    void relayout() {
        const int width = this->width();
        std::size_t from = _dirtyFrom;
        if (_measureAll) {
            for (std::size_t i = 0; i < _rows.size(); ++i)
                _heights[i] = measure(_rows[i], width);
            from = 0;
        } else {
            for (std::size_t i : _changed) {
                if (i >= _rows.size())
                    continue;
                const int height = measure(_rows[i], width);
                if (height != _heights[i]) {
                    _heights[i] = height;
                    // Rows above the smallest changed index keep their places, whatever order the
                    // changes came in.
                    from = std::min(from, i);
                }
            }
        }
        _changed.clear();
        _measureAll = false;
        // From here on SIZE_MAX means "nothing moved": unless a height changes or new rows are
        // set, the next pass ends at the test below.
        _dirtyFrom = SIZE_MAX;
        if (from >= _rows.size())
            return;
        int y = 0;
        // bottom() is the last pixel inside the rectangle, so the next row starts one further on.
        if (from > 0)
            y = _rows[from - 1]->geometry().bottom() + 1;
        for (std::size_t i = from; i < _rows.size(); ++i) {
            const QRect place(0, y, width, _heights[i]);
            if (_rows[i]->geometry() != place)
                _rows[i]->setGeometry(place);
            y += _heights[i];
        }
        int shown = 0;
        for (std::size_t i = 0; i < _rows.size() && i < kRowsShown; ++i)
            shown += _heights[i];
        if (y != _height) {
            // Stored before updateGeometry, because the size hints that the scroll area then asks
            // for return this member.
            _height = y;
            updateGeometry();
        }
        // Reported only on a change, as the listener sets a minimum height and so causes a layout
        // pass further up.
        if (shown != _shown) {
            _shown = shown;
            if (_fitted)
                _fitted(shown);
        }
    }

    // The list shows up to this many rows without scrolling; with fewer, the sum covers them all.
    static constexpr std::size_t kRowsShown = 8;

    std::function<void(int)> _fitted;
    std::vector<QWidget*> _rows;
    std::unordered_map<const QWidget*, std::size_t> _index;
    std::vector<int> _heights;
    std::vector<std::size_t> _changed;
    std::size_t _dirtyFrom = 0;
    bool _measureAll = true;
    bool _relayoutPosted = false;
    int _height = 0;
    // No real height is negative, so the first rows laid out are reported whatever their height.
    int _shown = -1;
};

// A list asks for the height of its first rows (its minimum height), whatever is below them.
class ListScroll final : public QScrollArea {
public:
    explicit ListScroll(QWidget* parent)
        : QScrollArea(parent) {}
    QSize sizeHint() const override { return {QScrollArea::sizeHint().width(), minimumHeight()}; }
};

// Up and Down move a single selection.
class ListKeys final : public QObject {
public:
    ListKeys(QObject* parent, std::function<bool(int)> move)
        : QObject(parent)
        , _move(std::move(move)) {}
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() != QEvent::KeyPress)
            return false;
        // A true result from _move swallows the key, which keeps the scroll area from scrolling as
        // well. When the list has no selection the result is false and the arrows scroll.
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Up)
            return _move(-1);
        if (key == Qt::Key_Down)
            return _move(1);
        return false;
    }

private:
    std::function<bool(int)> _move;
};

class ListItem final : public WidgetItem {
public:
    ListItem(WidgetTree& tree, QWidget* parent, NodeId id)
        : _tree(tree) {
        // make sets the id as well, but only after the constructor.
        this->id = id;
        auto* frame = new QFrame(parent);
        frame->setFrameShape(QFrame::StyledPanel);
        frame->setFrameShadow(QFrame::Sunken);
        widget = frame;
        auto* outer = new QVBoxLayout(frame);
        outer->setContentsMargins(1, 1, 1, 1);
        outer->setSpacing(0);
        _scroll = new ListScroll(frame);
        _scroll->setFrameShape(QFrame::NoFrame);
        _scroll->setWidgetResizable(true);
        _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        _scroll->setFocusPolicy(Qt::StrongFocus);
        // fitHeight reads `widget` and _scroll, so both are set before the stack can call back.
        // The stack is made without a parent; setWidget below gives it to the scroll area.
        _rows = new RowStack(nullptr, [this](int shown) { fitHeight(shown); });
        _rows->setBackgroundRole(QPalette::Base);
        _rows->setAutoFillBackground(true);
        _scroll->setWidget(_rows);
        _scroll->installEventFilter(new ListKeys(_scroll, [this](int step) { return moveSelection(step); }));
        outer->addWidget(_scroll, 1);
        _separator = new QFrame(frame);
        _separator->setFrameShape(QFrame::HLine);
        _separator->setFrameShadow(QFrame::Plain);
        QPalette line = _separator->palette();
        line.setColor(QPalette::WindowText, line.color(QPalette::Mid));
        _separator->setPalette(line);
        _separator->hide();
        outer->addWidget(_separator);
        _accessory = new QHBoxLayout;
        _accessory->setContentsMargins(2, 1, 2, 1);
        _accessory->setSpacing(0);
        outer->addLayout(_accessory);
    }
    ~ListItem() override {
        // Row frames are Qt children of the list and go with it; their content items were forgotten.
    }

    // Walks all children once to collect the new order, but syncs only rows that are new, moved or
    // flagged. Frames are rebuilt into the stack only when the order differs, so a change within a
    // row is left to the row's own layout request.
    void apply(WidgetTree& tree, const Node& node, bool self) override {
        if (self)
            applyCommon(*this, node);
        _multiple = node.has(kMultipleSelection);
        _selectable = node.has(kSingleSelection) || _multiple;
        const bool alternating = node.has(kAlternatingRows);
        // Selectability and stripes are set on each row from the list's own state, so a change of
        // the list itself has to reach every row.
        const bool restyle = self || alternating != _alternating;
        _alternating = alternating;
        std::vector<NodeId> order;
        order.reserve(node.children.size());
        NodeId accessoryID = 0;
        for (const Node& child : node.children) {
            if (child.kind == NodeKind::contextMenu)
                continue;
            if (child.kind == NodeKind::accessoryBar) {
                WidgetItem& bar = tree.sync(child, NodeKind::list, widget);
                accessoryID = bar.id;
                // The widget differs when the bar is new or sync has remade it; only then is its
                // layout filled again.
                if (_accessoryWidget != bar.widget) {
                    clearLayout(_accessory);
                    _accessory->addWidget(bar.widget);
                    _accessory->addStretch(1);
                    showIfNotHidden(bar.widget);
                    _accessoryWidget = bar.widget;
                }
                continue;
            }
            // Most rows of a long list are where they were and unchanged: nothing to look up.
            const std::size_t index = order.size();
            order.push_back(child.nodeID);
            // The position is compared too: a row that moved from 2 to 3 needs another stripe even
            // if nothing in it changed. The order was recorded just above, so skipped rows are not
            // taken for removed ones below.
            if (!restyle && index < _order.size() && _order[index] == child.nodeID &&
                !child.has(kChanged | kSubtreeChanged))
                continue;
            // A new id gets an empty Row here, and its frame right after. The frame belongs to the
            // list and not to the tree's items, so it stays when sync replaces the content.
            Row& row = _rowByID[child.nodeID];
            if (row.frame == nullptr) {
                const NodeId rowID = child.nodeID;
                row.frame = new RowFrame(
                    _rows, [this, rowID](Qt::KeyboardModifiers modifiers) { pressed(rowID, modifiers); });
            }
            // Kept up to date on each visit: the frame's handler knows only the row's id and finds
            // the key through it.
            row.key = isRow(child) ? child.key : std::string();
            WidgetItem& content = tree.sync(child, NodeKind::list, row.frame);
            row.frame->setContent(content.widget);
            row.frame->setSelectable(_selectable && isRow(child));
            row.frame->setSelected(child.has(kSelected));
            row.frame->setStripe(alternating && index % 2 == 1);
        }
        // Also covers one bar replacing another: the new one is already in the layout, and the old
        // one's item is destroyed here.
        if (accessoryID != _accessoryID) {
            if (_accessoryID != 0)
                tree.destroy(_accessoryID);
            _accessoryID = accessoryID;
            if (accessoryID == 0)
                _accessoryWidget = nullptr;
        }
        _separator->setVisible(_accessoryID != 0);
        if (order != _order) {
            std::unordered_set<NodeId> kept(order.begin(), order.end());
            for (auto it = _rowByID.begin(); it != _rowByID.end();) {
                if (kept.count(it->first)) {
                    ++it;
                    continue;
                }
                // The item first, then the frame. The content widget is a child of the frame, so
                // deleting the frame first would leave the item with a dangling pointer that
                // destroy would delete again.
                tree.destroy(it->first);
                delete it->second.frame;
                it = _rowByID.erase(it);
            }
            std::vector<QWidget*> frames;
            frames.reserve(order.size());
            for (std::size_t i = 0; i < order.size(); ++i) {
                RowFrame* frame = _rowByID[order[i]].frame;
                // Inserting or removing a row shifts the ones after it, so the stripes are set for
                // all of them by their new positions.
                frame->setStripe(alternating && i % 2 == 1);
                frames.push_back(frame);
            }
            _rows->setRows(std::move(frames));
            _order = std::move(order);
            // The tree forgets a node's descendants through `children`, so the rows have to be
            // listed there.
            children = _order;
            if (_accessoryID != 0)
                children.push_back(_accessoryID);
        }
    }
    QWidget* control() const override { return _scroll; }
    // The frame of a row, for tests.
    QWidget* rowFrame(NodeId row) const {
        auto found = _rowByID.find(row);
        return found == _rowByID.end() ? nullptr : found->second.frame;
    }
    // Forgets the frames of rows whose items the tree removed together with the list.
    void forgetRows() { _rowByID.clear(); }

private:
    struct Row {
        RowFrame* frame = nullptr;
        std::string key;
    };

    // Shows a few rows at least and scrolls beyond a screenful.
    void fitHeight(int shown) {
        // The 8 is the row frame's margin above and below. At a line spacing of 17 a row counts
        // 25, so a list is never lower than 75, even with one short row.
        const int minimumRow = QFontMetrics(widget->font()).lineSpacing() + 8;
        _scroll->setMinimumHeight(std::max(shown, 3 * minimumRow));
    }

    // Only selectable rows, top to bottom; ranges and arrow steps count in this list, so headings
    // between rows do not take part.
    std::vector<std::string> keysInOrder() const {
        std::vector<std::string> keys;
        for (NodeId rowID : _order) {
            const auto& row = _rowByID.at(rowID);
            if (!row.key.empty())
                keys.push_back(row.key);
        }
        return keys;
    }

    // Reads what the frames show, which is the selection as last applied.
    std::set<std::string> selectedKeys() const {
        std::set<std::string> keys;
        for (NodeId rowID : _order) {
            const auto& row = _rowByID.at(rowID);
            if (!row.key.empty() && row.frame->isSelected())
                keys.insert(row.key);
        }
        return keys;
    }

    // A click selects one row. In a list with multiple selection, Ctrl adds or removes the row,
    // and Shift takes the range from the anchor, the row of the last click without Shift or the
    // last arrow step.
    void pressed(NodeId rowID, Qt::KeyboardModifiers modifiers) {
        const auto found = _rowByID.find(rowID);
        if (found == _rowByID.end() || found->second.key.empty())
            return;
        _scroll->setFocus(Qt::MouseFocusReason);
        const std::string key = found->second.key;
        if (!_multiple) {
            select({key});
            _anchor = key;
            return;
        }
        std::set<std::string> keys = selectedKeys();
        if (modifiers & Qt::ControlModifier) {
            // erase returns 0 for a key that was not selected, and then it is added.
            if (!keys.erase(key))
                keys.insert(key);
            _anchor = key;
        } else if ((modifiers & Qt::ShiftModifier) && !_anchor.empty()) {
            const auto order = keysInOrder();
            auto from = std::find(order.begin(), order.end(), _anchor);
            auto to = std::find(order.begin(), order.end(), key);
            // The anchored row may have gone since it was clicked; the selection then stays as it
            // is.
            if (from != order.end() && to != order.end()) {
                if (from > to)
                    std::swap(from, to);
                keys.clear();
                // Both ends belong to the range, hence the + 1. In a, b, c, d with the anchor on
                // c, Shift and a click on a swaps the ends and selects a, b and c. The anchor
                // stays on c for the next Shift click.
                keys.insert(from, to + 1);
            }
        } else {
            keys = {key};
            _anchor = key;
        }
        select(std::move(keys));
    }

    bool moveSelection(int step) {
        if (!_selectable)
            return false;
        const auto order = keysInOrder();
        // Nothing to move to, but the key is still used up, as in a list that has rows.
        if (order.empty())
            return true;
        const auto selected = selectedKeys();
        // With nothing selected the start lies just outside the list: Down goes from -1 to the
        // first row, Up from the row count to the last.
        long index = step > 0 ? -1 : static_cast<long>(order.size());
        // Down continues from the last selected row, Up from the first, where the loop stops. With
        // rows 1 and 3 of five selected, Down goes to 4 and Up to 0.
        for (std::size_t i = 0; i < order.size(); ++i)
            if (selected.count(order[i])) {
                index = static_cast<long>(i);
                if (step < 0)
                    break;
            }
        // At either end the step is clamped, so the end row is selected once more.
        const long next = std::clamp(index + step, 0L, static_cast<long>(order.size()) - 1);
        _anchor = order[static_cast<std::size_t>(next)];
        select({_anchor});
        if (auto* frame = frameOfKey(_anchor))
            _scroll->ensureWidgetVisible(frame, 0, 0);
        return true;
    }

    RowFrame* frameOfKey(const std::string& key) const {
        for (const auto& [rowID, row] : _rowByID)
            if (row.key == key)
                return row.frame;
        return nullptr;
    }

    // Changes no frame: the keys go to the node's binding, and the rows are marked when a render
    // or perform applies the node again. The binding that fits the list's selection mode is used.
    void select(std::set<std::string> keys) {
        _tree.perform(id, [keys = std::move(keys)](const Node& list) {
            if (!list.interaction)
                return;
            if (list.has(kMultipleSelection) && list.interaction->selections)
                list.interaction->selections.set(keys);
            else if (list.has(kSingleSelection) && list.interaction->selection)
                list.interaction->selection.set(keys.empty() ? std::nullopt
                                                             : std::optional<std::string>(*keys.begin()));
        });
    }

    WidgetTree& _tree;
    QScrollArea* _scroll;
    RowStack* _rows;
    QFrame* _separator;
    QHBoxLayout* _accessory;
    QWidget* _accessoryWidget = nullptr;
    NodeId _accessoryID = 0;
    std::unordered_map<NodeId, Row> _rowByID;
    std::vector<NodeId> _order;
    std::string _anchor;
    bool _multiple = false;
    bool _selectable = false;
    bool _alternating = false;
};

// A dropped file URL; anything that is not a local file fails to load, as a foreign payload may.
class QtDropItem final : public DropItem {
public:
    explicit QtDropItem(const QUrl& url)
        : _isFile(url.isLocalFile())
        , _path(url.isLocalFile() ? url.toLocalFile().toStdString() : std::string())
        , _isDirectory(url.isLocalFile() && QFileInfo(url.toLocalFile()).isDir()) {}

    // Being a coroutine, it hands the exception to the task's promise, so the failure goes the way
    // of any other failed load. Whether the path is a folder was found out when the item was made.
    Task<URL> loadFileURL() override {
        if (!_isFile) {
            Dictionary info;
            info.set(kLocalizedDescriptionKey, KLLocalizedString("The dropped item is not a file.",
                                                                 "Error for a dropped item that is no file"));
            throw ErrorException(Error(kPOSIXErrorDomain, EINVAL, std::move(info)));
        }
        co_return URL::fileURL(_path, _isDirectory);
    }

private:
    bool _isFile;
    std::string _path;
    bool _isDirectory;
};

// Takes file drops for a drop target node.
class DropFilter final : public QObject {
public:
    DropFilter(QObject* parent, WidgetTree& tree, NodeId id)
        : QObject(parent)
        , _tree(tree)
        , _id(id) {}
    bool eventFilter(QObject*, QEvent* event) override {
        switch (event->type()) {
        case QEvent::DragEnter:
        case QEvent::DragMove: {
            // A drag-enter event is a kind of drag-move event in Qt, so one cast serves both. The
            // test is repeated on every move, as a render during the drag may disable the target.
            auto* drag = static_cast<QDragMoveEvent*>(event);
            if (acceptsDrops() && drag->mimeData() != nullptr && drag->mimeData()->hasUrls())
                drag->acceptProposedAction();
            else
                drag->ignore();
            return true;
        }
        case QEvent::Drop: {
            auto* drop = static_cast<QDropEvent*>(event);
            std::vector<std::shared_ptr<DropItem>> items;
            if (drop->mimeData() != nullptr)
                for (const QUrl& url : drop->mimeData()->urls())
                    items.push_back(std::make_shared<QtDropItem>(url));
            // Stays false if perform finds the node gone or disabled. perform runs the function
            // before it returns, so capturing these locals by reference works.
            bool accepted = false;
            if (!items.empty() && acceptsDrops())
                _tree.perform(_id, [&accepted, &items](const Node& node) {
                    if (node.interaction && node.interaction->drop)
                        accepted = node.interaction->drop(std::move(items));
                });
            if (accepted)
                drop->acceptProposedAction();
            else
                drop->ignore();
            return true;
        }
        default:
            return false;
        }
    }

private:
    // Asks the current node each time: the filter lives as long as the widget, while the node's
    // state and its drop action may change with a render.
    bool acceptsDrops() const {
        const Node* node = _tree.currentNode(_id);
        return node != nullptr && node->isEnabled() && node->has(kDropTarget) && node->interaction &&
               node->interaction->drop;
    }

    WidgetTree& _tree;
    NodeId _id;
};

} // namespace

QFont fontFor(Font font, bool monospacedDigits) {
    QFont result = QApplication::font();
    // pixelSize() is -1 for a font set in points; 13 is then the base for the smaller sizes. That
    // gives 11 for a subheadline and 10 for a footnote, and neither goes below 8.
    const int body = result.pixelSize() > 0 ? result.pixelSize() : 13;
    switch (font) {
    case Font::headline:
        result.setWeight(QFont::Bold);
        break;
    case Font::subheadline:
        result.setPixelSize(std::max(8, body - 2));
        break;
    case Font::footnote:
        result.setPixelSize(std::max(8, body - 3));
        break;
    case Font::inherited:
    case Font::body:
        break;
    }
    // Switches to the fixed-width family only if the font's own digits differ in width. Size and
    // weight stay, since only the family is replaced.
    if (monospacedDigits && !hasTabularDigits(result))
        result.setFamily(QFontDatabase::systemFont(QFontDatabase::FixedFont).family());
    return result;
}

// Secondary is the palette's text colour made translucent, so it follows light and dark themes;
// red is the same in all of them. Primary and inherited give the plain text colour.
QColor colorFor(ForegroundStyle style, const QPalette& palette) {
    switch (style) {
    case ForegroundStyle::secondary: {
        QColor color = palette.color(QPalette::WindowText);
        color.setAlpha(140);
        return color;
    }
    case ForegroundStyle::red:
        return QColor(0xd3, 0x2f, 0x2f);
    case ForegroundStyle::primary:
    case ForegroundStyle::inherited:
        break;
    }
    return palette.color(QPalette::WindowText);
}

WidgetTree::~WidgetTree() {
    // Widgets belong to the windows, which delete them; only the records go.
    _items.clear();
}

WidgetItem* WidgetTree::item(NodeId id) const {
    auto found = _items.find(id);
    return found == _items.end() ? nullptr : found->second.get();
}

QWidget* WidgetTree::widget(NodeId id) const {
    WidgetItem* found = item(id);
    return found == nullptr ? nullptr : found->widget;
}

// Climbs from the widget to the nearest ancestor made for a node, so the line edit inside a field
// leads to the field's node. 0 means that none was found.
NodeId WidgetTree::nodeOf(const QWidget* widget) {
    for (; widget != nullptr; widget = widget->parentWidget()) {
        const QVariant value = widget->property(kNodeProperty);
        if (value.isValid())
            return value.value<qulonglong>();
    }
    return 0;
}

// Only builds the item; sync stores it and applies the node. Kinds that react to the user get the
// tree and the id, the others just a parent.
std::unique_ptr<WidgetItem> WidgetTree::make(const Node& node, NodeKind parentKind, QWidget* parent) {
    std::unique_ptr<WidgetItem> made;
    switch (node.kind) {
    case NodeKind::text:
    case NodeKind::option:
        made = std::make_unique<TextItem>(parent);
        break;
    case NodeKind::image:
        made = std::make_unique<ImageItem>(parent);
        break;
    case NodeKind::spacer:
        made = std::make_unique<SpacerItem>(parent, parentKind);
        break;
    case NodeKind::form:
        made = std::make_unique<FormItem>(parent);
        break;
    case NodeKind::section:
        made = std::make_unique<SectionItem>(parent);
        break;
    case NodeKind::label:
        made = std::make_unique<LabelItem>(parent);
        break;
    case NodeKind::button:
        made = std::make_unique<ButtonItem>(*this, parent, node.nodeID);
        break;
    case NodeKind::toggle:
        made = std::make_unique<ToggleItem>(*this, parent, node.nodeID);
        break;
    case NodeKind::picker:
        made = std::make_unique<PickerItem>(*this, parent, node.nodeID);
        break;
    case NodeKind::slider:
        made = std::make_unique<SliderItem>(*this, parent, node.nodeID);
        break;
    case NodeKind::textField:
    case NodeKind::secureField:
        made = std::make_unique<FieldItem>(*this, parent, node.nodeID, node.kind == NodeKind::secureField);
        break;
    case NodeKind::progress:
        made = std::make_unique<ProgressItem>(parent);
        break;
    case NodeKind::list:
        made = std::make_unique<ListItem>(*this, parent, node.nodeID);
        break;
    case NodeKind::helpButton:
        made = std::make_unique<HelpItem>(*this, parent, node.nodeID);
        break;
    case NodeKind::restrictionNotice:
        made = std::make_unique<NoticeItem>(parent);
        break;
    case NodeKind::toolbar:
        made = std::make_unique<ToolbarItem>(parent);
        break;
    default: // stacks and slots; empties, groups and views never reach a back end
        made = std::make_unique<BoxItem>(parent, node.kind);
        break;
    }
    // Set after construction, so an item's constructor cannot read them; those that need a kind or
    // an id take it as an argument.
    made->id = node.nodeID;
    made->kind = node.kind;
    made->parentKind = parentKind;
    setNodeProperty(made->widget, node.nodeID);
    if (node.has(kDropTarget)) {
        made->widget->setAcceptDrops(true);
        // The filter sees the widget's drag events before the widget does, and as its child it is
        // deleted with it.
        made->widget->installEventFilter(new DropFilter(made->widget, *this, node.nodeID));
    }
    return made;
}

namespace {

// One observer for the whole process, shared by all trees and made on first use. An empty one
// switches the reports off.
WidgetTree::ApplyObserver& applyObserver() {
    static WidgetTree::ApplyObserver observer;
    return observer;
}

void applied(NodeId id) {
    if (const auto& observer = applyObserver())
        observer(id);
}

} // namespace

void WidgetTree::setApplyObserver(ApplyObserver observer) {
    applyObserver() = std::move(observer);
}

// The entry point of a render for each node. It returns the item that now stands for the node: the
// old one if kind, parent's kind and drop state are the same, otherwise a new one. The caller has
// to take the widget from the result, since it may differ from the last render's.
WidgetItem& WidgetTree::sync(const Node& node, NodeKind parentKind, QWidget* parent) {
    auto found = _items.find(node.nodeID);
    if (found != _items.end()) {
        WidgetItem& existing = *found->second;
        // A drop target is set up when the widget is made: becoming one (or ceasing to) makes it anew.
        const bool dropChanged = existing.widget->acceptDrops() != node.has(kDropTarget);
        if (existing.kind == node.kind && existing.parentKind == parentKind && !dropChanged) {
            // Unflagged nodes end here with their whole subtree. With only the subtree flag set,
            // apply is told that the node itself is unchanged and most items then pass it on to
            // the children alone.
            if (node.has(kSubtreeChanged) || node.has(kChanged)) {
                applied(node.nodeID);
                existing.apply(*this, node, node.has(kChanged));
            }
            return existing;
        }
        destroy(node.nodeID);
    }
    auto made = make(node, parentKind, parent);
    // The reference is taken before the pointer moves into the map; the item itself stays where it
    // is on the heap, even when applying it adds its children to the same map.
    WidgetItem& item = *made;
    _items.emplace(node.nodeID, std::move(made));
    applied(node.nodeID);
    // A new widget shows nothing of the node yet, so everything is applied, whatever the flags
    // say.
    item.apply(*this, node, true);
    return item;
}

// Removes the record of a node and of all nodes below it, and touches no widget. Only the topmost
// widget is reported, as the others are its Qt descendants and must not be deleted a second time.
void WidgetTree::forget(NodeId id, std::vector<QWidget*>* widgets) {
    auto found = _items.find(id);
    if (found == _items.end())
        return;
    // Taken out of the map before the recursion, which erases further entries, while the list of
    // children is still needed.
    std::unique_ptr<WidgetItem> item = std::move(found->second);
    _items.erase(found);
    for (NodeId child : item->children)
        forget(child, nullptr);
    if (auto* list = dynamic_cast<ListItem*>(item.get()))
        list->forgetRows();
    if (widgets != nullptr)
        widgets->push_back(item->widget);
}

// Records go first and the widget last, so nothing in the map points at a widget that is being
// deleted. An unknown id does nothing.
void WidgetTree::destroy(NodeId id) {
    std::vector<QWidget*> widgets;
    forget(id, &widgets);
    for (QWidget* widget : widgets)
        delete widget; // its descendants' widgets go with it
}

// The way in for all user input. Input is dropped while the tree is applying a render, and for
// nodes that are gone or disabled, so `act` gets a current, enabled node.
void WidgetTree::perform(NodeId id, const std::function<void(const Node&)>& act) {
    if (isApplying())
        return;
    const Node* node = _host.currentNode(id);
    if (node == nullptr || !node->isEnabled())
        return;
    {
        // The scope covers just the action, which runs as main-actor code; the lookups around it
        // are not part of it.
        QtMainActor::Scope onMainActor;
        act(*node);
    }
    // A change in the model has asked for a render, and that will bring the widgets up to date.
    if (_host.renderPending())
        return;
    // Nothing changed: the widget shows what the node says again.
    if (WidgetItem* target = item(id))
        if (const Node* current = _host.currentNode(id)) {
            // The node is looked up again, since the action may have replaced the one used above.
            // The guard marks the signals that apply sets off, such as a slider moving back, as
            // not coming from the user; without it they would end in perform again.
            Applying applying(*this);
            target->apply(*this, *current, true);
        }
}

} // namespace kl::ui
