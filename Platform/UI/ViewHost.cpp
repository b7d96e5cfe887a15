/*
 * Turns the root view into a screen of layers and hands it to the backend, once per pass. A render
 * expands views into plain nodes, reuses the previous output of equal views, queues the sheets and
 * alerts it meets, and resolves those after the window. Each record met is stamped with the pass
 * number, and what lacks the stamp afterwards is treated as gone. Only then are the nodes diffed
 * with the old screen, the screen presented and the queued effects run. State writes come back
 * through stateDidChange, which schedules the next render.
 */
#include "Platform/UI/ViewHost.h"

#include "Platform/Foundation/Localization.h"
#include "Platform/Log/KLLog.h"
#include "Platform/Runtime/MainActor.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace kl::ui {

namespace {

// Salts for identity::child. They keep a view's body, a layer's root, attachments and alerts apart
// from one another under the same parent.
constexpr std::uint64_t kBodyKey = 0xb0d1b0d1b0d1ull;
// The next value up is taken too: resolveLayerRoot uses it for the stack it may wrap around the
// root.
constexpr std::uint64_t kLayerRootKey = 0x1a7e2000ull;
// The attachment's index is added to this, so an attachment is known by its position on its node.
constexpr std::uint64_t kAttachmentKey = 0xa77ac400ull;
constexpr std::uint64_t kAlertKey = 0xa1e27000ull;

// The local part of a child's identity: its key, or its kind (and view type) and position.
std::uint64_t localKey(const Node& child, std::size_t index) {
    // A keyed child ignores its position, so it keeps its identity, and with it state and tasks,
    // when its siblings are reordered.
    if (!child.key.empty())
        return identity::hashBytes(child.key) ^ 0x6b65790000000000ull;
    // The kind sits above bit 48 and the index below: kind value 2 at index 3 gives
    // 0x0002000000000003. A text replaced by a button in the same place therefore starts afresh.
    std::uint64_t local = (static_cast<std::uint64_t>(child.kind) << 48) ^ index;
    // Two view types that take turns in one place must not inherit each other's state, so the type
    // is mixed in.
    if (child.kind == NodeKind::view && child.view)
        local ^= child.view->type().hash_code();
    return local;
}

// The outer node's modifiers, applied to the root of the body it stands for.
void mergeOuter(Node& body, Node& outer) {
    // A view keyed among its siblings (a list's row) keeps that key on what it draws.
    if (!outer.key.empty() && body.key.empty())
        body.key = outer.key;
    // Flags are joined, so the outer node can switch one on but cannot switch off what the body
    // set.
    body.flags |= outer.flags & (kDisabled | kMonospacedDigits | kFixedHorizontal | kFixedVertical |
                                 kRectangleHitShape | kLabelHidden);
    // For font, style, padding and the width flag the body's own choice wins, and the outer value
    // only fills a gap.
    if (outer.textFont != Font::inherited && body.textFont == Font::inherited)
        body.textFont = outer.textFont;
    if (outer.style != ForegroundStyle::inherited && body.style == ForegroundStyle::inherited)
        body.style = outer.style;
    if (outer.has(kHasPadding) && !body.has(kHasPadding)) {
        body.flags |= kHasPadding;
        body.insets = outer.insets;
    }
    if (outer.has(kMaxWidthInfinity) && !body.has(kMaxWidthInfinity)) {
        body.flags |= kMaxWidthInfinity;
        body.align = outer.align;
    }
    // NaN stands for "not set" and compares unequal even to itself, hence isnan. Unlike the font,
    // an outer size replaces the body's.
    if (!std::isnan(outer.width))
        body.width = outer.width;
    if (!std::isnan(outer.height))
        body.height = outer.height;
    if (outer.shortcut)
        body.shortcut = outer.shortcut;
    for (Node& slotNode : outer.children)
        body.attachSlot(std::move(slotNode)); // context menus and toolbars given to the view
    for (Attachment& attachment : outer.attachments)
        body.attachments.push_back(std::move(attachment));
    // Only the drop part of the outer interaction is carried over to the body.
    if (outer.interaction && outer.interaction->drop) {
        body.flags |= kDropTarget;
        body.mutableInteraction().drop = std::move(outer.interaction->drop);
    }
}

void markSelection(Node& list) {
    // Keys that are empty or begin with '#' are not matched against the selection. The binding is
    // read once per list, not once per row.
    if (!list.interaction)
        return;
    if (list.has(kSingleSelection) && list.interaction->selection) {
        const auto selected = list.interaction->selection.get();
        for (Node& row : list.children)
            if (!row.key.empty() && row.key[0] != '#' && selected && *selected == row.key)
                row.flags |= kSelected;
    } else if (list.has(kMultipleSelection) && list.interaction->selections) {
        const auto selected = list.interaction->selections.get();
        for (Node& row : list.children)
            if (!row.key.empty() && row.key[0] != '#' && selected.count(row.key))
                row.flags |= kSelected;
    }
}

// Flags what differs from the previous render; true when anything in the subtree does.
bool diffNode(Node& node, const Node* old) {
    // A reused node was moved out of the old screen, so the old node holds nothing left to compare
    // with. It counts as unchanged, and its marks from the earlier render are cleared.
    if (node.has(kReused)) {
        node.flags &= ~(kReused | kChanged | kSubtreeChanged);
        return false;
    }
    const bool changed = old == nullptr || !node.samePresentation(*old);
    // The sizes are compared because the loop below sees only new children: going from [a, b, c]
    // to [a, b], both match by position and only the count shows the removal.
    bool subtree = changed || (old != nullptr && old->children.size() != node.children.size());
    std::unordered_map<NodeId, const Node*> oldChildren;
    for (std::size_t i = 0; i < node.children.size(); ++i) {
        Node& child = node.children[i];
        const Node* previous = nullptr;
        if (old != nullptr) {
            // Same position is tried first, so the map is built only once some child has moved or
            // is new.
            if (i < old->children.size() && old->children[i].nodeID == child.nodeID) {
                previous = &old->children[i];
            } else {
                // A child out of its old position marks the parent's subtree even if the child
                // itself looks the same.
                subtree = true;
                if (oldChildren.empty())
                    for (const Node& candidate : old->children)
                        oldChildren.emplace(candidate.nodeID, &candidate);
                if (auto found = oldChildren.find(child.nodeID); found != oldChildren.end())
                    previous = found->second;
            }
        }
        // The recursion runs for every child, even when the answer is already true, because each
        // one needs its own flags set.
        if (diffNode(child, previous))
            subtree = true;
    }
    node.flags &= ~(kChanged | kSubtreeChanged);
    // kChanged speaks of this node alone. kSubtreeChanged includes the node itself, so a changed
    // node carries both.
    if (changed)
        node.flags |= kChanged;
    if (subtree)
        node.flags |= kSubtreeChanged;
    return subtree;
}

} // namespace

// What outlives a single render, keyed by identity. The maps hand out references that stay valid
// while entries are added, and render erases entries only after resolving has ended.
struct ViewHost::Records {
    // One record per task, change, appear or disappear attachment; each kind uses only the fields
    // it needs.
    struct Lifecycle {
        // Zero means the record has just been created, which is how lifecycle() recognises a first
        // appearance.
        std::uint64_t lastPass = 0;
        AnyTaskHandle task;
        IdentityValue taskID;
        IdentityValue observed;
        std::function<void()> onDisappear;
    };
    struct Sheet {
        std::uint64_t lastPass = 0;
        bool presented = false;
        // Set by closeSheet and read by the next render, to tell a close by the toolkit from one
        // made by the program.
        bool closedByToolkit = false;
        std::string identity;
        // Derived from the attachment's key and the sheet's identity, so a sheet with another
        // identity gets another layer.
        NodeId layer = 0;
        // Taken once when the presentation starts and kept, so later renders do not change the
        // stacking.
        std::uint64_t order = 0;
        std::function<void(SheetDismissal)> onDismiss;
        // Kept between renders because closeSheet is called when no attachment is at hand.
        std::function<void()> clear;
    };
    struct Alert {
        std::uint64_t lastPass = 0;
        bool presented = false;
        std::uint64_t order = 0;
    };

    // What a view rendered last time, so that an equal view can reuse it.
    struct Memo {
        std::uint64_t lastPass = 0;
        // The nearest enclosing view with a memo, or 0. markDirtyViews climbs along this link.
        NodeId parentView = 0;
        // Identity of the node the view finally expanded to, under which reuse looks for it in the
        // old screen.
        NodeId output = 0;
        bool memoizable = false;
        // These four are what the view inherited; a difference in any one of them rules out reuse.
        bool disabled = false;
        Font font = Font::body;
        ForegroundStyle style = ForegroundStyle::primary;
        std::uint64_t environmentRevision = 0;
        std::shared_ptr<const AnyView> view;
        // Attachment records met directly under this view. Those of nested views are in the nested
        // memos, and touch reaches them by recursion.
        std::vector<NodeId> lifecycleKeys;
        std::vector<NodeId> nestedViews;
    };

    std::unordered_map<NodeId, detail::ViewStateRecord> viewStates;
    std::unordered_map<NodeId, Memo> memos;
    std::unordered_set<NodeId> dirtyViews;
    std::unordered_map<NodeId, Lifecycle> lifecycles;
    std::unordered_map<NodeId, Sheet> sheets;
    std::unordered_map<NodeId, Alert> alerts;
    std::vector<std::function<void()>> effects; // run after the screen is presented
};

// The working state of one render. It is made anew for each pass and writes its lasting results
// into Records.
struct ViewHost::Resolver {
    struct Inherited {
        bool disabled = false;
        Font font = Font::body;
        ForegroundStyle style = ForegroundStyle::primary;
    };
    // A sheet or alert met in the tree and waiting for its turn. A sheet's content is not built
    // until render reaches it in the queue.
    struct Pending {
        Layer layer;
        std::function<Node()> content; // sheets
        Environment environment;
    };

    ViewHost& host;
    Records& records;
    std::uint64_t pass;
    // The layer being resolved, which becomes the parent of any sheet or alert found in it.
    NodeId currentLayer = kWindowLayerID;
    std::vector<Pending> pending;
    std::unordered_set<NodeId> dirty; // views whose state, or a descendant's, was written
    // The views being expanded, outermost first. The pointers lead into records.memos and must not
    // outlive the resolving step.
    std::vector<Records::Memo*> memoStack;

    void markDirtyViews() {
        // Climbs from each written view to the outermost one, since a reused ancestor would hide
        // the change. The climb stops at a view already in the set: with A around B around C, once
        // C has added all three, B ends at once.
        for (NodeId view : records.dirtyViews)
            while (view != 0 && dirty.insert(view).second) {
                auto found = records.memos.find(view);
                // Views expanded by resolveInto have no memo. They are layer roots, which run
                // every time, or members of a spliced group, whose enclosing views are not
                // memoizable.
                view = found == records.memos.end() ? 0 : found->second.parentView;
            }
        records.dirtyViews.clear();
    }

    // A sheet, alert or environment inside a view makes it and the views around it render every time.
    void presentsSomething() {
        // Reuse skips the body and its attachments, so a sheet inside would not be met and would
        // be taken for removed.
        for (auto* memo : memoStack)
            memo->memoizable = false;
    }

    static bool isPlainView(const Node& node) {
        // Modifiers on the slot are merged into the output but are not part of the view's ==, so a
        // change in them would go unnoticed. The key is not tested, because it already went into
        // the identity.
        return node.flags == 0 && node.textFont == Font::inherited &&
               node.style == ForegroundStyle::inherited && node.children.empty() &&
               node.attachments.empty() && !node.interaction && std::isnan(node.width) &&
               std::isnan(node.height) && !node.shortcut;
    }

    static const Node* findOld(const Node* oldParent, std::size_t index, NodeId id,
                               std::unordered_map<NodeId, const Node*>& index_) {
        if (oldParent == nullptr)
            return nullptr;
        const auto& old = oldParent->children;
        // Siblings mostly stay where they were, so the position is tried before the map. The map
        // is filled on the first miss and shared by the siblings, so it must belong to this one
        // parent.
        if (index < old.size() && old[index].nodeID == id)
            return &old[index];
        if (index_.empty())
            for (const Node& candidate : old)
                index_.emplace(candidate.nodeID, &candidate);
        auto found = index_.find(id);
        return found == index_.end() ? nullptr : found->second;
    }

    void touchState(NodeId view) {
        if (auto found = records.viewStates.find(view); found != records.viewStates.end())
            found->second.lastPass = pass;
    }

    // A reused view keeps its records as if it had rendered.
    void touch(NodeId view, Records::Memo& memo) {
        // Without these stamps the cleanup in render would cancel the tasks and drop the state of
        // a view that is still on the screen.
        memo.lastPass = pass;
        touchState(view);
        for (NodeId key : memo.lifecycleKeys)
            if (auto found = records.lifecycles.find(key); found != records.lifecycles.end())
                found->second.lastPass = pass;
        // A nested view without a memo may still have state. The address test keeps a memo that
        // lists itself from recursing for ever.
        for (NodeId nested : memo.nestedViews)
            if (auto found = records.memos.find(nested);
                found != records.memos.end() && &found->second != &memo)
                touch(nested, found->second);
            else
                touchState(nested);
    }

    bool reuse(Node& slot, NodeId view, const Inherited& inherited, const Environment& environment,
               const Node* oldParent, std::size_t index, std::unordered_map<NodeId, const Node*>& oldIndex) {
        auto found = records.memos.find(view);
        if (found == records.memos.end())
            return false;
        Records::Memo& memo = found->second;
        // In pass 8 only a memo stamped 7 will do. One stamped 8 was already met in this pass, and
        // its old node may have been moved away. The view's own == comes last, after the cheap
        // tests and the null check on memo.view.
        if (memo.lastPass + 1 != pass || !memo.memoizable || !memo.view || dirty.count(view) ||
            memo.environmentRevision != environment.revision() || memo.disabled != inherited.disabled ||
            memo.font != inherited.font || memo.style != inherited.style || !isPlainView(slot) ||
            !slot.view->equals(*memo.view))
            return false;
        const Node* old = findOld(oldParent, index, memo.output, oldIndex);
        if (old == nullptr)
            return false;
        // The whole resolved subtree moves over, so nothing below it is rendered again. Until this
        // point the slot is untouched, and on refusal the caller can still expand it.
        slot = std::move(const_cast<Node&>(*old)); // the previous screen is dropped after this render
        slot.flags |= kReused;
        host._reused.push_back(slot.nodeID);
        touch(view, memo);
        return true;
    }

    Node resolveLayerRoot(Node content, NodeId layer, const Environment& environment, const Node* old) {
        currentLayer = layer;
        std::vector<Node> out;
        resolveInto(std::move(content), identity::child(layer, kLayerRootKey), Inherited{}, environment, out,
                    old);
        // A layer needs exactly one root. Empty content or several nodes end up in a vertical
        // stack.
        if (out.size() == 1)
            return std::move(out.front());
        Node stack(NodeKind::vstack);
        stack.nodeID = identity::child(layer, kLayerRootKey + 1);
        // The stack does not pass through resolvePrimitive, so its font and style must be set
        // here.
        stack.textFont = Font::body;
        stack.style = ForegroundStyle::primary;
        stack.children = std::move(out);
        return stack;
    }

    void resolveInto(Node&& node, NodeId id, const Inherited& inherited, const Environment& environment,
                     std::vector<Node>& out, const Node* old = nullptr) {
        switch (node.kind) {
        case NodeKind::empty:
            return;
        case NodeKind::group:
            // Group members go straight into the caller's list; the group leaves no node, only its
            // part in their identities.
            for (std::size_t i = 0; i < node.children.size(); ++i) {
                Node& child = node.children[i];
                const NodeId childID = identity::child(id, localKey(child, i));
                resolveInto(std::move(child), childID, inherited, environment, out);
            }
            return;
        case NodeKind::view: {
            // The local pointer keeps the view alive while its body runs; the rest of the node is
            // still needed for the merge.
            const auto view = std::move(node.view);
            Context context = host.makeContext(id, environment);
            Node body = view->body(context);
            mergeOuter(body, node);
            // The body gets an identity of its own, so a view that returns another view does not
            // share state with it.
            resolveInto(std::move(body), identity::child(id, kBodyKey), inherited, environment, out, old);
            return;
        }
        default:
            node.nodeID = id;
            // An old root with a different identity is not the same node, so its children are not
            // offered for reuse.
            resolvePrimitive(node, inherited, environment,
                             old != nullptr && old->nodeID == id ? old : nullptr);
            out.push_back(std::move(node));
        }
    }

    // Expands a view in its place until a node of another kind stands there; views inside views belong to
    // the outermost one's record.
    NodeId expandInPlace(Node& slot, NodeId id, const Environment& environment) {
        bool outer = true;
        while (slot.kind == NodeKind::view) {
            // The inner view's memo serves only as a link: a write to its state climbs to the
            // outermost view, which then runs again. Its own output is not remembered.
            if (!outer && !memoStack.empty()) {
                memoStack.back()->nestedViews.push_back(id);
                auto& inner = records.memos[id];
                inner.lastPass = pass;
                inner.parentView = memoIDs.empty() ? 0 : memoIDs.back();
            }
            outer = false;
            // Taken out first, because the slot is overwritten by the body below.
            const auto view = std::move(slot.view);
            Context context = host.makeContext(id, environment);
            Node body = view->body(context);
            mergeOuter(body, slot);
            slot = std::move(body);
            id = identity::child(id, kBodyKey);
        }
        return id;
    }

    // Gives every child its identity, splicing groups and dropping empties first, so that rows made by
    // ForEach are resolved in place like any other child.
    void assignIdentities(std::vector<Node>& children, NodeId parent, bool& structural) {
        structural = false;
        for (std::size_t i = 0; i < children.size(); ++i) {
            // The index still counts empties. In [text, empty, button] the button is at 2, and it
            // stays at 2 when the empty becomes a real node, so it keeps its state.
            children[i].nodeID = identity::child(parent, localKey(children[i], i));
            structural =
                structural || children[i].kind == NodeKind::group || children[i].kind == NodeKind::empty;
        }
        if (!structural)
            return;
        std::vector<Node> in;
        in.swap(children);
        children.reserve(in.size());
        flatten(in, children);
    }

    void flatten(std::vector<Node>& in, std::vector<Node>& out) {
        // Expects identities on the nodes of `in`. Members of a group get theirs from the group's
        // before the recursion, so nested groups work the same way and the order is kept.
        for (Node& child : in) {
            if (child.kind == NodeKind::empty)
                continue;
            if (child.kind != NodeKind::group) {
                out.push_back(std::move(child));
                continue;
            }
            for (std::size_t j = 0; j < child.children.size(); ++j)
                child.children[j].nodeID = identity::child(child.nodeID, localKey(child.children[j], j));
            flatten(child.children, out);
        }
    }

    void resolveChildren(Node& parent, const Inherited& inherited, const Environment& environment,
                         const Node* oldParent) {
        auto& children = parent.children;
        bool structural = false;
        assignIdentities(children, parent.nodeID, structural);
        std::unordered_map<NodeId, const Node*> oldIndex;
        bool splice = false;
        for (std::size_t i = 0; i < children.size(); ++i) {
            Node& child = children[i];
            NodeId id = child.nodeID;
            if (child.kind != NodeKind::view) {
                resolvePrimitive(child, inherited, environment, findOld(oldParent, i, id, oldIndex));
                continue;
            }
            // Listed before reuse is tried, so that the enclosing view knows this one in either
            // case; touch relies on that list when the enclosing view is itself reused.
            if (!memoStack.empty())
                memoStack.back()->nestedViews.push_back(id);
            if (reuse(child, id, inherited, environment, oldParent, i, oldIndex))
                continue;
            Records::Memo& memo = records.memos[id];
            memo.lastPass = pass;
            // Read before this view's own id is pushed, or the view would become its own parent.
            memo.parentView = memoStack.empty() ? 0 : currentViewOf(*memoStack.back());
            // The slot's modifiers and view must be noted now, as expandInPlace replaces both with
            // the body.
            memo.memoizable = isPlainView(child);
            memo.view = child.view;
            memo.disabled = inherited.disabled;
            memo.font = inherited.font;
            memo.style = inherited.style;
            memo.environmentRevision = environment.revision();
            // Both lists are filled again while the view expands and its children resolve.
            memo.lifecycleKeys.clear();
            memo.nestedViews.clear();
            // Pushed before expanding, so that nested views, attachments and presentsSomething
            // find this memo on the stack.
            memoStack.push_back(&memo);
            memoIDs.push_back(id);
            id = expandInPlace(child, id, environment);
            child.nodeID = id;
            memo.output = id;
            // A group cannot be spliced inside this loop, as adding members would move the
            // children it is working on. It is left for the pass below.
            if (child.kind == NodeKind::group || child.kind == NodeKind::empty) {
                presentsSomething(); // its output is not one node: it renders every time
                splice = true;
            } else {
                resolvePrimitive(child, inherited, environment, findOld(oldParent, i, id, oldIndex));
            }
            memoStack.pop_back();
            memoIDs.pop_back();
        }
        if (!splice)
            return;
        std::vector<Node> in;
        in.swap(children);
        children.reserve(in.size());
        // Nodes already resolved are only moved. Group members were not resolved yet and are now,
        // in the group's place, so the order of siblings is kept.
        for (Node& child : in) {
            if (child.kind == NodeKind::empty)
                continue;
            if (child.kind != NodeKind::group) {
                children.push_back(std::move(child));
                continue;
            }
            for (std::size_t j = 0; j < child.children.size(); ++j) {
                Node& member = child.children[j];
                resolveInto(std::move(member), identity::child(child.nodeID, localKey(member, j)), inherited,
                            environment, children);
            }
        }
    }

    // Pushed and popped together with memoStack.
    std::vector<NodeId> memoIDs; // the views of memoStack
    NodeId currentViewOf(const Records::Memo&) const { return memoIDs.empty() ? 0 : memoIDs.back(); }

    void resolvePrimitive(Node& node, const Inherited& inherited, const Environment& environment,
                          const Node* old = nullptr) {
        // What the children will inherit: the parent's values, overridden by those this node sets
        // itself.
        Inherited mine = inherited;
        // Disabling only goes downwards: nothing inside a disabled node can enable itself again.
        if (inherited.disabled)
            node.flags |= kDisabled;
        mine.disabled = node.has(kDisabled);
        // A layer starts with a real font and style, so this leaves no resolved node with the
        // inherited marker.
        if (node.textFont == Font::inherited)
            node.textFont = inherited.font;
        else
            mine.font = node.textFont;
        if (node.style == ForegroundStyle::inherited)
            node.style = inherited.style;
        else
            mine.style = node.style;

        std::optional<Environment> ownEnvironment;
        // Attachments are applied in order: a sheet sees the environment changes listed before it
        // on the same node, not those after it.
        for (std::size_t i = 0; i < node.attachments.size(); ++i) {
            const NodeId key = identity::child(node.nodeID, kAttachmentKey + i);
            std::visit([&](auto& attachment) { apply(attachment, key, environment, ownEnvironment); },
                       node.attachments[i]);
        }
        // They are used up: handlers were moved out, and the lasting parts are in the records.
        node.attachments.clear();

        if (node.has(kIconOnly) && node.kind != NodeKind::label)
            for (Node& child : node.children)
                if (child.kind == NodeKind::label)
                    child.flags |= kIconOnly;
        if (!node.children.empty())
            resolveChildren(node, mine, ownEnvironment ? *ownEnvironment : environment, old);
        // Must come after the children are resolved, because a row given as a view is replaced by
        // its body there.
        if (node.kind == NodeKind::list)
            markSelection(node);
    }

    Records::Lifecycle& lifecycle(NodeId key, bool& fresh) {
        // Lets touch keep this record when the enclosing view is reused and the attachment is not
        // applied.
        if (!memoStack.empty())
            memoStack.back()->lifecycleKeys.push_back(key);
        auto& record = records.lifecycles[key];
        fresh = record.lastPass == 0;
        record.lastPass = pass;
        return record;
    }

    void apply(EnvironmentAttachment& attachment, NodeId, const Environment& environment,
               std::optional<Environment>& own) {
        presentsSomething();
        // Copied on the first change only, so that siblings and parents keep the environment they
        // were given.
        if (!own)
            own = environment;
        if (attachment.apply)
            attachment.apply(*own);
    }

    void apply(TaskAttachment& attachment, NodeId key, const Environment&, std::optional<Environment>&) {
        bool fresh = false;
        auto& record = lifecycle(key, fresh);
        // The same id leaves the running task alone; another id cancels it and starts the new one.
        if (!fresh && record.taskID == attachment.id)
            return;
        record.task.cancel();
        record.taskID = std::move(attachment.id);
        if (attachment.start) // only enqueued: the task first runs after this render
            record.task = spawn(MainActor::shared(), attachment.priority, std::move(attachment.start));
    }

    void apply(ChangeAttachment& attachment, NodeId key, const Environment&, std::optional<Environment>&) {
        bool fresh = false;
        auto& record = lifecycle(key, fresh);
        // The first render only records the value. Later, going from 3 to 5 queues handler(3, 5);
        // the old value is copied here because it is overwritten just below.
        if (!fresh && !(record.observed == attachment.value) && attachment.handler)
            records.effects.push_back([handler = std::move(attachment.handler), oldValue = record.observed,
                                       newValue = attachment.value] { handler(oldValue, newValue); });
        record.observed = std::move(attachment.value);
    }

    void apply(AppearAttachment& attachment, NodeId key, const Environment&, std::optional<Environment>&) {
        bool fresh = false;
        lifecycle(key, fresh);
        if (fresh && attachment.handler)
            records.effects.push_back(std::move(attachment.handler));
    }

    void apply(DisappearAttachment& attachment, NodeId key, const Environment&, std::optional<Environment>&) {
        bool fresh = false;
        // Replaced whenever the attachment is applied, so the handler of the last such render is
        // the one that runs at the end.
        lifecycle(key, fresh).onDisappear = std::move(attachment.handler);
    }

    void apply(SheetAttachment& attachment, NodeId key, const Environment& environment,
               std::optional<Environment>& own) {
        presentsSomething();
        auto& record = records.sheets[key];
        record.lastPass = pass;
        record.clear = attachment.clear;
        // Dismissing clears `presented`, so a change of identity from "a" to "b" falls through to
        // the opening branch and gets a new layer and order.
        if (attachment.presented && record.presented && record.identity != attachment.identity) {
            dismissed(record, SheetDismissal::replaced);
        } else if (!attachment.presented && record.presented) {
            dismissed(record,
                      record.closedByToolkit ? SheetDismissal::closedByToolkit : SheetDismissal::cleared);
        }
        // Assigned only after the dismissals above, which must call the handler that belonged to
        // the old sheet.
        record.onDismiss = std::move(attachment.onDismiss);
        if (!attachment.presented)
            return;
        if (!record.presented) {
            record.presented = true;
            record.closedByToolkit = false;
            record.identity = std::move(attachment.identity);
            record.layer = identity::child(key, record.identity);
            record.order = nextPresentationOrder();
        }
        Pending sheet;
        sheet.layer.kind = Layer::Kind::sheet;
        sheet.layer.id = record.layer;
        sheet.layer.parent = currentLayer;
        sheet.layer.order = record.order;
        // The layer may hold this closure longer than the host lives, so it goes through the link
        // and does nothing once the host is gone.
        sheet.layer.close = [link = std::weak_ptr<Link>(host._link), layer = record.layer] {
            if (auto alive = link.lock(); alive && alive->host)
                alive->host->closeSheet(layer);
        };
        sheet.content = std::move(attachment.content);
        sheet.environment = own ? *own : environment;
        // Inside the sheet, the current window means the sheet's own window, not that of the view
        // presenting it.
        sheet.environment.withCurrentWindow = host.windowActionFor(record.layer);
        pending.push_back(std::move(sheet));
    }

    void dismissed(Records::Sheet& record, SheetDismissal why) {
        record.presented = false;
        // Queued rather than called, as the tree is still being resolved; it runs after the new
        // screen is presented.
        if (record.onDismiss)
            records.effects.push_back([handler = record.onDismiss, why] { handler(why); });
    }

    void apply(AlertAttachment& attachment, NodeId key, const Environment&, std::optional<Environment>&) {
        presentsSomething();
        auto& record = records.alerts[key];
        record.lastPass = pass;
        if (!attachment.presented) {
            record.presented = false;
            return;
        }
        // Order is taken only on the change to presented, so an alert that stays up keeps its
        // place.
        if (!record.presented) {
            record.presented = true;
            record.order = nextPresentationOrder();
        }
        Pending alert;
        alert.layer.kind = Layer::Kind::alert;
        alert.layer.id = identity::child(key, kAlertKey);
        alert.layer.parent = currentLayer;
        alert.layer.order = record.order;
        alert.layer.title = std::move(attachment.title);
        alert.layer.message = std::move(attachment.message);
        // An alert without actions could not be dismissed by a button, so it gets a default one,
        // which only clears.
        if (attachment.actions.empty())
            attachment.actions.push_back(AlertAction{KLLocalizedString("OK", "Default alert button"),
                                                     ButtonRole::none,
                                                     KeyboardShortcut::defaultAction(),
                                                     {}});
        for (AlertAction& action : attachment.actions) {
            // Clearing comes first, so an action that presents the alert again is not undone by
            // it.
            action.action = [clear = attachment.clear, act = std::move(action.action)] {
                if (clear)
                    clear();
                if (act)
                    act();
            };
            alert.layer.actions.push_back(std::move(action));
        }
        pending.push_back(std::move(alert));
    }
};

// Closures given out hold the link weakly and look up the host through it, which lets them outlive
// the host.
ViewHost::ViewHost(Backend& backend)
    : _backend(backend)
    , _link(std::make_shared<Link>(Link{this}))
    , _records(std::make_unique<Records>()) {}

ViewHost::~ViewHost() {
    // The link is cut first, so queued renders and window or close actions find no host from here
    // on.
    _link->host = nullptr;
    for (auto& [key, record] : _records->lifecycles)
        record.task.cancel();
    // State copies share the boxes and may live on; with no observer, a later write changes the
    // value and calls nobody.
    for (auto& [key, record] : _records->viewStates)
        for (auto& entry : record.states)
            entry.box->observer = nullptr;
}

void ViewHost::setRootView(std::shared_ptr<const AnyView> root) {
    _root = std::move(root);
    render();
}

void ViewHost::invalidate() {
    // Any number of writes before the queued job runs lead to one render.
    if (_scheduled)
        return;
    _scheduled = true;
    MainActor::shared().enqueue(Job([link = std::weak_ptr<Link>(_link)] {
        if (auto alive = link.lock(); alive && alive->host)
            alive->host->runScheduledRender();
    }));
}

void ViewHost::runScheduledRender() {
    // A direct render in the meantime, as from setRootView, clears the flag and leaves the queued
    // job nothing to do.
    if (_scheduled)
        render();
}

void ViewHost::stateDidChange(std::uint64_t owner) {
    // Noted even during a render, so that the next one, whatever causes it, does not reuse this
    // view.
    _records->dirtyViews.insert(owner);
    if (_resolving) {
        // The render in progress reads the new value where it has not read it yet; scheduling another
        // render from here would loop for a body that writes on every render.
        KLLog::error("ViewHost", "A view's state was written while the view was rendering.");
        return;
    }
    invalidate();
}

detail::ViewStateRecord& ViewHost::viewStateRecord(NodeId view) {
    auto& record = _records->viewStates[view];
    // Asking for the record counts as meeting it, which keeps it from the cleanup in this pass.
    record.lastPass = _pass;
    return record;
}

CurrentWindowAction ViewHost::windowActionFor(NodeId layer) const {
    return CurrentWindowAction(
        [link = std::weak_ptr<Link>(_link), layer](CurrentWindowAction::Callback callback) {
            auto alive = link.lock();
            // The callback is called in either case, with null when the host is gone.
            callback(alive && alive->host ? alive->host->_backend.windowForLayer(layer) : nullptr);
        });
}

void ViewHost::closeSheet(NodeId layer) {
    for (auto& [key, record] : _records->sheets)
        if (record.presented && record.layer == layer) {
            // Only marks the sheet and clears its source; the dismissal itself happens when the
            // next render finds it no longer presented.
            record.closedByToolkit = true;
            if (record.clear)
                record.clear();
            return;
        }
}

std::size_t ViewHost::runningTaskCount() const {
    std::size_t count = 0;
    for (const auto& [key, record] : _records->lifecycles)
        if (record.task && !record.task.isFinished())
            ++count;
    return count;
}

void ViewHost::render() {
    // Reset at the start, so that a write made by an effect below can schedule another render.
    _scheduled = false;
    if (!_root)
        return;
    Records& records = *_records;
    // Advanced before anything is resolved, since every stamp and the cleanup compare with it.
    ++_pass;
    _reused.clear();
    Screen next;
    next.pass = _pass;
    {
        // Resets the flag however the block is left, including by an exception from a body.
        struct Resolving {
            bool& flag;
            explicit Resolving(bool& flag)
                : flag(flag) {
                flag = true;
            }
            ~Resolving() { flag = false; }
        } resolving(_resolving);

        Resolver resolver{*this, records, _pass};
        // Must precede resolving: reuse consults the set this fills.
        resolver.markDirtyViews();
        Environment environment = _rootEnvironment;
        environment.withCurrentWindow = windowActionFor(kWindowLayerID);
        Node root(NodeKind::view);
        root.view = _root;
        Layer window;
        window.kind = Layer::Kind::window;
        window.id = kWindowLayerID;
        const Layer* previousWindow = _screen.layer(kWindowLayerID);
        window.root = resolver.resolveLayerRoot(std::move(root), kWindowLayerID, environment,
                                                previousWindow ? &previousWindow->root : nullptr);
        next.layers.push_back(std::move(window));
        // Sheets found while resolving may present sheets and alerts of their own.
        for (std::size_t i = 0; i < resolver.pending.size(); ++i) {
            // Moved out of the queue, because resolving the content may add to it and so move its
            // elements. The index loop also picks up what is added.
            Resolver::Pending item = std::move(resolver.pending[i]);
            if (item.layer.kind == Layer::Kind::sheet) {
                Node content = item.content ? item.content() : Node(NodeKind::empty);
                const Layer* previous = _screen.layer(item.layer.id);
                item.layer.root =
                    resolver.resolveLayerRoot(std::move(content), item.layer.id, item.environment,
                                              previous ? &previous->root : nullptr);
            }
            next.layers.push_back(std::move(item.layer));
        }
        // The queue follows the tree, but layers stack in the order they were presented. The
        // window stays first, outside the sort.
        std::stable_sort(next.layers.begin() + 1, next.layers.end(),
                         [](const Layer& a, const Layer& b) { return a.order < b.order; });

        // Whatever was not met in this render has gone from the screen.
        for (auto it = records.lifecycles.begin(); it != records.lifecycles.end();) {
            if (it->second.lastPass == _pass) {
                ++it;
                continue;
            }
            // A view that left the screen takes its tasks with it; its disappear handler waits for
            // the new screen.
            it->second.task.cancel();
            if (it->second.onDisappear)
                records.effects.push_back(std::move(it->second.onDisappear));
            it = records.lifecycles.erase(it);
        }
        for (auto it = records.sheets.begin(); it != records.sheets.end();) {
            if (it->second.lastPass == _pass) {
                ++it;
                continue;
            }
            if (it->second.presented)
                resolver.dismissed(it->second, SheetDismissal::removed);
            it = records.sheets.erase(it);
        }
        std::erase_if(records.alerts, [this](const auto& entry) { return entry.second.lastPass != _pass; });
        // Memos not stamped in this pass are dropped, so a view that comes back later renders from
        // scratch.
        std::erase_if(records.memos, [this](const auto& entry) { return entry.second.lastPass != _pass; });
        for (auto it = records.viewStates.begin(); it != records.viewStates.end();) {
            if (it->second.lastPass == _pass) {
                ++it;
                continue;
            }
            // Copies of the state may still be held elsewhere and must no longer report to this
            // host.
            for (auto& entry : it->second.states)
                entry.box->observer = nullptr;
            it = records.viewStates.erase(it);
        }
    }

    // Compared by layer identity; a layer that was not there before has every node marked as
    // changed.
    for (Layer& layer : next.layers) {
        const Layer* previous = _screen.layer(layer.id);
        diffNode(layer.root, previous ? &previous->root : nullptr);
    }
    // Swapped before presenting, so the host already holds the new screen when the backend is
    // called. The old one lives until the end of this function.
    std::swap(_screen, next);
    _backend.present(_screen);

    // Taken out first: an effect may render again, as through setRootView, which would use the
    // same list while this loop walks it.
    auto effects = std::move(records.effects);
    records.effects.clear();
    for (auto& effect : effects)
        effect();
}

} // namespace kl::ui
