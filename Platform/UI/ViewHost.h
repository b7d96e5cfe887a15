#pragma once

#include "Platform/Runtime/TaskHandle.h"
#include "Platform/UI/Backend.h"
#include "Platform/UI/Context.h"
#include "Platform/UI/Environment.h"
#include "Platform/UI/Screen.h"
#include "Platform/UI/State.h"
#include "Platform/UI/View.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace kl::ui {

// Keeps a root view on screen: renders it into a Screen for its back end, keeps view state by identity,
// runs lifecycle (tasks, on-change, on-appear) and presents sheets and alerts. Renders are coalesced:
// any number of state writes in one main-actor turn give one render, in a later turn. Main actor only.
class ViewHost final : private detail::StateObserver {
public:
    explicit ViewHost(Backend& backend);
    ~ViewHost(); // cancels every task it started
    ViewHost(const ViewHost&) = delete;
    ViewHost& operator=(const ViewHost&) = delete;

    template <ViewValue V>
    void setRoot(V root) {
        setRootView(std::make_shared<const ViewHolder<V>>(std::move(root)));
    }
    void setRootView(std::shared_ptr<const AnyView> root); // renders at once

    // The environment of the root view; the current-window action is the host's own.
    Environment& rootEnvironment() { return _rootEnvironment; }

    // Schedules one render on the main actor unless one is scheduled already.
    void invalidate();
    // Renders now (and cancels a scheduled render).
    void render();

    const Screen& screen() const { return _screen; }
    std::uint64_t renderCount() const { return _screen.pass; }
    bool isRenderScheduled() const { return _scheduled; }

    // Started lifecycle tasks that have not finished (for tests and for waiting until idle).
    std::size_t runningTaskCount() const;

    // The nodes that the last render took whole from the one before, for views equal to their last value
    // (for tests: a row whose inputs did not change is not rendered again).
    const std::vector<NodeId>& reusedInLastRender() const { return _reused; }

private:
    friend class Context;
    struct Resolver;
    struct Records;
    struct Link {
        ViewHost* host;
    };

    void stateDidChange(std::uint64_t owner) override;
    void runScheduledRender();
    void closeSheet(NodeId layer);
    Context makeContext(NodeId identity, const Environment& environment) {
        return Context(*this, identity, environment, this);
    }
    detail::ViewStateRecord& viewStateRecord(NodeId view);
    CurrentWindowAction windowActionFor(NodeId layer) const;

    Backend& _backend;
    std::shared_ptr<Link> _link;
    std::shared_ptr<const AnyView> _root;
    Environment _rootEnvironment;
    Screen _screen;
    std::uint64_t _pass = 0;
    bool _scheduled = false;
    bool _resolving = false;
    std::unique_ptr<Records> _records;
    std::vector<NodeId> _reused;
};

} // namespace kl::ui
