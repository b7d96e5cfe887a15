/*
 * Finds or adds a view's named state slot; the view's record is looked up once per context and
 * then kept.
 */
#include "Platform/UI/Context.h"

#include "Platform/UI/ViewHost.h"

namespace kl::ui {

std::shared_ptr<detail::StateBoxBase>& Context::stateSlot(std::string_view name, const std::type_info& type) {
    if (_record == nullptr)
        _record = &_host->viewStateRecord(_identity);
    for (auto& entry : _record->states)
        if (entry.name == name) {
            // State handles may still share the old box, so it is cut off from the observer before
            // release.
            if (*entry.type != type) {
                entry.box->observer = nullptr;
                entry.box.reset();
                entry.type = &type;
            }
            return entry.box;
        }
    _record->states.push_back({std::string(name), &type, nullptr});
    return _record->states.back().box;
}

} // namespace kl::ui
