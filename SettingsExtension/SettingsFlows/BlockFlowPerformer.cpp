#include "SettingsExtension/SettingsFlows/BlockFlowPerformer.h"

#include "Platform/Runtime/MainActor.h"

namespace kl {

BlockFlowPerformer::BlockFlowPerformer(std::shared_ptr<KLConfiguration> configuration, Block block)
    : _configuration(std::move(configuration))
    , _block(std::move(block)) {}

Task<std::optional<Settings::FlowResponse>> BlockFlowPerformer::operator()(Settings::FlowAction action) {
    // The copy lives in this frame, so a capturing block outlives its own task even if the performer is
    // replaced meanwhile.
    Block block = _block;
    co_await resumeOn(MainActor::shared());
    co_return co_await block(std::move(action));
}

Task<bool> BlockFlowPerformer::warnAboutQuoinObsoletionIfNeeded(std::string) {
    co_return false;
}

} // namespace kl
