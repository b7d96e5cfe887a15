#pragma once

#include "SettingsExtension/SettingsFlows/SettingsFlowPerformer.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kl {

// A performer for a flow driven without the main screen: every action goes to the block, on the main
// actor, and the block's result or failure comes back unchanged. It never warns.
class BlockFlowPerformer final : public SettingsFlowPerformer {
public:
    // A coroutine that may capture: it is kept alive by the call for as long as its task runs.
    using Block = std::function<Task<std::optional<Settings::FlowResponse>>(Settings::FlowAction action)>;

    BlockFlowPerformer(std::shared_ptr<KLConfiguration> configuration, Block block);

    std::shared_ptr<KLConfiguration> configuration() const override { return _configuration; }
    const Block& block() const { return _block; }

    Task<std::optional<Settings::FlowResponse>> operator()(Settings::FlowAction action) override;
    Task<bool> warnAboutQuoinObsoletionIfNeeded(std::string volumeViewModelID) override;

private:
    std::shared_ptr<KLConfiguration> _configuration;
    Block _block;
};

} // namespace kl
