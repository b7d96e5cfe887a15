/*
 * Looks up layers and nodes of a rendered screen by identity. Node lookups share one lazily built
 * index of raw pointers into layers, so editing layers after a lookup leaves it stale; copying,
 * moving or assigning a Screen drops it.
 */
#include "Platform/UI/Screen.h"

namespace kl::ui {

namespace {
template <class Index, class Entry>
void indexNode(const Node& node, const Layer& layer, Index& index) {
    // emplace keeps the first entry, so on a duplicate identity the node in the lowest layer wins.
    index.emplace(node.nodeID, Entry{&node, &layer});
    for (const Node& child : node.children)
        indexNode<Index, Entry>(child, layer, index);
}
} // namespace

const Layer* Screen::layer(NodeId id) const {
    for (const Layer& candidate : layers)
        if (candidate.id == id)
            return &candidate;
    return nullptr;
}

void Screen::buildIndex() const {
    if (_indexed)
        return;
    _index.clear();
    for (const Layer& candidate : layers)
        indexNode<decltype(_index), Entry>(candidate.root, candidate, _index);
    _indexed = true;
}

const Node* Screen::find(NodeId id) const {
    buildIndex();
    auto found = _index.find(id);
    return found == _index.end() ? nullptr : found->second.node;
}

const Layer* Screen::layerOf(NodeId node) const {
    buildIndex();
    auto found = _index.find(node);
    return found == _index.end() ? nullptr : found->second.layer;
}

} // namespace kl::ui
