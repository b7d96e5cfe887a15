#pragma once

#include "Platform/Foundation/Error.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace kl {

// A host event descriptor: the bytes of a request that the host attaches when it opens the pane. The pane
// reads it only through the two event-manager calls below, as it would read a descriptor of the host's.
struct CEDesc {
    std::vector<uint8_t> data;
};

using CEErr = int32_t;
inline constexpr CEErr kCENoErr = 0;
inline constexpr CEErr kCEParamErr = -50;         // no descriptor, or no buffer for its bytes
inline constexpr CEErr kCEBufferTooSmallErr = -1; // the buffer cannot hold the whole descriptor

// The size of the descriptor's data in bytes; 0 without a descriptor.
size_t CEGetDescDataSize(const CEDesc* desc);
// Copies the whole of the descriptor's data into `buffer`, which holds `size` bytes. Nothing is copied on
// an error: a partial event would decode as some other event.
CEErr CEGetDescData(const CEDesc* desc, void* buffer, size_t size);

// The wrapper the host hands to handleOpenParameterWithCeDesc:. Copies share one descriptor.
class CEDescCodable {
public:
    CEDescCodable(); // a descriptor of size 0
    explicit CEDescCodable(std::vector<uint8_t> bytes);

    // A descriptor whose data is the file's bytes (an empty file gives one of size 0). Nullopt with a POSIX
    // error when the file cannot be read or is larger than `maxBytes`.
    static std::optional<CEDescCodable> fromFile(const std::filesystem::path& path, Error* error = nullptr,
                                                 size_t maxBytes = kMaxFileBytes);
    // Events are small dictionaries; this also keeps a handed-over event within one socket frame.
    static constexpr size_t kMaxFileBytes = 512 * 1024;

    const CEDesc* asDescPtr() const { return _desc.get(); }
    const std::vector<uint8_t>& bytes() const { return _desc->data; }

private:
    std::shared_ptr<const CEDesc> _desc;
};

} // namespace kl
