#pragma once

#include "Platform/Keelson/DestinationViewModel.h"
#include "Platform/Keelson/KLConfiguration.h"
#include "Platform/Runtime/Task.h"
#include "SettingsExtension/SettingsFlows/SettingsFlowPerformer.h"

#include <memory>

namespace kl {

// What the pane offers after a destination's last backup failed: the error's alert, and then what the
// pressed button stands for with that error's code (a new disk-image password, a decision about damaged or
// inherited backups, the base station's utility, trusting the disks again). Runs on the main actor; a
// destination without a user-visible error finishes at once.
//
// Decisions are written through `authenticator`, which the configuration runs its write with (one
// authentication for the whole follow-up). Fails with what failed: the alert, the write, the keychain, the
// backup start or the replacement flow; a failed write starts no backup.
Task<void> followUpAboutLastBackupError(std::shared_ptr<SettingsFlowPerformer> performer,
                                        DestinationViewModel destination,
                                        KLConfiguration::Authenticator authenticator);

} // namespace kl
