#include "Platform/Keelson/PreparationStrategy.h"

#include "Platform/Services/World/FileSystems.h"

#include <algorithm>

namespace kl {

PreparationStrategyRef PreparationStrategy::initForDestinationDisk(KLDiskRef destinationDisk,
                                                                   std::vector<KLDiskRef> sourceDisks,
                                                                   int64_t encryptionIntent,
                                                                   int64_t inheritanceIntent) {
    return std::make_shared<const PreparationStrategy>(std::move(destinationDisk), std::move(sourceDisks),
                                                       encryptionIntent, inheritanceIntent);
}

PreparationStrategy::PreparationStrategy(KLDiskRef destinationDisk, std::vector<KLDiskRef> sourceDisks,
                                         int64_t encryptionIntent, int64_t inheritanceIntent)
    : _destinationDisk(std::move(destinationDisk))
    , _sourceDisks(std::move(sourceDisks))
    , _encryptionIntent(encryptionIntent)
    , _inheritanceIntent(inheritanceIntent) {
    std::erase(_sourceDisks, nullptr);
    const bool caseSensitiveSource = std::any_of(_sourceDisks.begin(), _sourceDisks.end(),
                                                 [](const KLDiskRef& d) { return d->isCaseSensitive(); });
    _personalityForReformatting = std::string(caseSensitiveSource ? world::kCaseSensitiveBramblePersonality
                                                                  : world::kBramblePersonality);

    // Shares are never reformatted: their backups go into a disk image.
    if (!_destinationDisk || _destinationDisk->isNetworkShare())
        return;
    const KLDisk& disk = *_destinationDisk;

    for (const KLDiskRef& source : _sourceDisks)
        if (!source->isNetworkShare() && source->wholeDisk() == disk.wholeDisk())
            _conflictingSourceDisks.push_back(source);

    const bool needsCaseChange = caseSensitiveSource && !disk.isCaseSensitive();
    const bool needsEncrypting = encryptionIntent == kEncryptionIntentEncrypted && !disk.isEncrypted();
    const bool needsDecrypting = encryptionIntent == kEncryptionIntentUnencrypted && disk.isEncrypted();
    const bool formMismatch = needsCaseChange || needsEncrypting || needsDecrypting;
    auto requireChanges = [&] {
        _requiresChangingToCaseSensitive = needsCaseChange;
        _requiresEncrypting = needsEncrypting;
        _requiresDecrypting = needsDecrypting;
    };
    // Repartitioning discards every volume of the disk; a disk that holds others keeps its map and has
    // only the chosen partition erased (the service makes a container on any partition).
    const bool mayRepartition = disk.partitionScheme() != "GPT" && disk.otherVolumesOnWholeDisk() == 0;

    if (disk.isLogicalVolumeGroupMember()) {
        _requiresDeletingStratumVolumeGroup = true;
        _requiresRepartitioningAsGPT = mayRepartition;
        _requiresErasing = true;
        requireChanges();
    } else if (!disk.isBramble()) {
        _requiresRepartitioningAsGPT = mayRepartition;
        _requiresErasing = true;
        requireChanges();
    } else if (!disk.appearsEmpty() &&
               (inheritanceIntent == kInheritanceIntentInherit || !disk.isBackupVolume())) {
        // What the volume holds stays: the backups to inherit, or other data. The new backups get a volume
        // of their own in the same container, made as wanted.
        _requiresCreatingSibling = true;
    } else if (formMismatch) {
        // A container volume cannot change its encryption or case sensitivity: it is replaced by a new
        // volume in the same container.
        _requiresCreatingSibling = true;
        _requiresErasing = true;
        requireChanges();
    }
}

std::string PreparationStrategy::description() const {
    std::string text = "<PreparationStrategy " +
                       (_destinationDisk ? _destinationDisk->description() : "none") +
                       " encryptionIntent=" + std::to_string(_encryptionIntent) +
                       " inheritanceIntent=" + std::to_string(_inheritanceIntent);
    const std::pair<bool, const char*> flags[] = {
        {_requiresErasing, "erase"},
        {_requiresCreatingSibling, "sibling"},
        {_requiresDeletingStratumVolumeGroup, "deleteGroup"},
        {_requiresRepartitioningAsGPT, "repartitionGPT"},
        {_requiresEncrypting, "encrypt"},
        {_requiresDecrypting, "decrypt"},
        {_requiresChangingToCaseSensitive, "caseSensitive"},
    };
    for (const auto& [set, name] : flags)
        if (set)
            text += std::string(" ") + name;
    text += " personality=" + _personalityForReformatting +
            " conflicts=" + std::to_string(_conflictingSourceDisks.size()) + ">";
    return text;
}

} // namespace kl
