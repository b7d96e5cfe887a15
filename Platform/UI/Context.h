#pragma once

#include "Platform/UI/Environment.h"
#include "Platform/UI/Identity.h"
#include "Platform/UI/State.h"

#include <memory>
#include <string_view>
#include <typeinfo>

namespace kl::ui {

class ViewHost;

// What a view's body can reach: its state, its environment and its identity.
class Context {
public:
    // The state named `name` of this view: `initial` the first time, the kept value afterwards, for as long
    // as the view keeps its identity. Ask for every state on every render (not inside a condition): a state
    // not asked for in a render is dropped with the view's other unasked states.
    template <class T>
    State<T> state(std::string_view name, T initial) {
        auto& slot = stateSlot(name, typeid(T));
        if (!slot) {
            auto box = std::make_shared<detail::StateBox<T>>(std::move(initial));
            box->observer = _observer;
            box->owner = _identity;
            slot = box;
        }
        return State<T>(std::static_pointer_cast<detail::StateBox<T>>(slot));
    }

    const Environment& environment() const { return *_environment; }
    const CurrentWindowAction& withCurrentWindow() const { return _environment->withCurrentWindow; }
    NodeId identity() const { return _identity; }

private:
    friend class ViewHost;
    Context(ViewHost& host, NodeId identity, const Environment& environment, detail::StateObserver* observer)
        : _host(&host)
        , _identity(identity)
        , _environment(&environment)
        , _observer(observer) {}

    // The box for that name, reset when it held another type.
    std::shared_ptr<detail::StateBoxBase>& stateSlot(std::string_view name, const std::type_info& type);

    ViewHost* _host;
    NodeId _identity;
    const Environment* _environment;
    detail::StateObserver* _observer;
    detail::ViewStateRecord* _record = nullptr;
};

} // namespace kl::ui
