#pragma once

#include "SettingsExtension/Extension/CEDescCodable.h"

#include <functional>
#include <memory>
#include <string>

namespace kl {

// The host settings window's own object. The pane keeps the reference it is given and never calls it.
class SettingsHostProtocol {
public:
    virtual ~SettingsHostProtocol() = default;
};

// What the host settings window drives on a pane: the host reference, selection, an open request with an
// event attached, and revealing an element. The host may call from any thread.
class SettingsProtocol {
public:
    virtual ~SettingsProtocol() = default;

    virtual std::shared_ptr<SettingsHostProtocol> settingsHost() const = 0;
    virtual void setSettingsHost(std::shared_ptr<SettingsHostProtocol> host) = 0;

    // The pane is about to be shown; `completion` is called exactly once.
    virtual void willSelect(std::function<void()> completion) { completion(); }
    // The pane was left.
    virtual void didUnselect() {}
    // The pane was opened with a request attached.
    virtual void handleOpenParameterWithCeDesc(const CEDescCodable& ceDesc) { (void)ceDesc; }
    // The pane should show the element with this key.
    virtual void revealElementForKey(const std::string& key) { (void)key; }
};

} // namespace kl
