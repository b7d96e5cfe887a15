#pragma once

#include "Platform/Keelson/KLDisk.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kl {

class PreparationStrategy;
using PreparationStrategyRef = std::shared_ptr<const PreparationStrategy>;

// What a disk needs before it can hold backups of the source disks, with the wanted encryption: computed
// once from the disks as they are (a strategy is made again after every step). The rules are in
// docs/disks.md; each step they ask for is one the disk management service can do.
class PreparationStrategy {
public:
    // Encryption intents (the destination's encryption state uses the same scale).
    static constexpr int64_t kEncryptionIntentUnencrypted = 0;
    static constexpr int64_t kEncryptionIntentEncrypted = 1;        // with the password of this setup
    static constexpr int64_t kEncryptionIntentAlreadyEncrypted = 2; // stays as it is
    // Inheritance intents: 2 keeps the old backups (the old volume stays); anything else is ordinary.
    static constexpr int64_t kInheritanceIntentNone = 0;
    static constexpr int64_t kInheritanceIntentInherit = 2;

    static PreparationStrategyRef initForDestinationDisk(KLDiskRef destinationDisk,
                                                         std::vector<KLDiskRef> sourceDisks,
                                                         int64_t encryptionIntent, int64_t inheritanceIntent);
    PreparationStrategy(KLDiskRef destinationDisk, std::vector<KLDiskRef> sourceDisks,
                        int64_t encryptionIntent, int64_t inheritanceIntent);

    const KLDiskRef& destinationDisk() const { return _destinationDisk; }
    const std::vector<KLDiskRef>& sourceDisks() const { return _sourceDisks; }
    // Sources on the same physical disk as the destination (the destination itself when it is a source),
    // in source order; empty when there is none.
    const std::vector<KLDiskRef>& conflictingSourceDisks() const { return _conflictingSourceDisks; }
    int64_t encryptionIntent() const { return _encryptionIntent; }
    int64_t inheritanceIntent() const { return _inheritanceIntent; }

    // What is on the chosen volume is lost: it is erased, repartitioned, its group destroyed, or it is
    // replaced by a new volume in its container and deleted.
    bool requiresErasing() const { return _requiresErasing; }
    // The backups go to a new volume in the chosen volume's container. Without requiresErasing the chosen
    // volume and its data stay; with it, the chosen volume is deleted once the new one is there (unless the
    // inheritance intent keeps it).
    bool requiresCreatingSibling() const { return _requiresCreatingSibling; }
    bool requiresDeletingStratumVolumeGroup() const { return _requiresDeletingStratumVolumeGroup; }
    bool requiresRepartitioningAsGPT() const { return _requiresRepartitioningAsGPT; }
    // The chosen volume's encryption or case sensitivity must change: only by erasing (or replacing) it.
    bool requiresEncrypting() const { return _requiresEncrypting; }
    bool requiresDecrypting() const { return _requiresDecrypting; }
    bool requiresChangingToCaseSensitive() const { return _requiresChangingToCaseSensitive; }
    // "Case-sensitive Bramble" when a source is case-sensitive, else "Bramble".
    const std::string& fileSystemPersonalityForReformatting() const { return _personalityForReformatting; }

    std::string description() const; // the requirements, for logs

private:
    KLDiskRef _destinationDisk;
    std::vector<KLDiskRef> _sourceDisks, _conflictingSourceDisks;
    int64_t _encryptionIntent = 0, _inheritanceIntent = 0;
    bool _requiresErasing = false, _requiresCreatingSibling = false,
         _requiresDeletingStratumVolumeGroup = false, _requiresRepartitioningAsGPT = false,
         _requiresEncrypting = false, _requiresDecrypting = false, _requiresChangingToCaseSensitive = false;
    std::string _personalityForReformatting;
};

} // namespace kl
