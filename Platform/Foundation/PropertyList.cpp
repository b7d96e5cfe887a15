/*
 * Converts between property-list bytes, XML or binary, and Value trees, with libplist as the
 * parser and the binary writer. Reading goes in stages: the first bytes decide the format,
 * BinaryCheck or checkXML walks the raw bytes against the limits, the library builds its tree, and
 * Reader copies that into a Value before the tree is freed. The check must precede the library
 * call, because it keeps out input the parser mishandles. XML is written directly as text by
 * XMLWriter; binary goes through library nodes built by Writer. Reader and both writers store an
 * Error and return an empty result on failure.
 */
#include "Platform/Foundation/PropertyList.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <plist/plist.h>
#include <string>
#include <vector>

namespace kl {

namespace {

// Decides the format in read(); its size is also the lowest offset an object may have in
// BinaryCheck.
constexpr std::string_view kBinaryMagic = "bplist00";
constexpr size_t kBinaryTrailerSize = 32;

// Frees a node with everything below it, so a Node may own only a root. Before a node joins a
// container it has to be released, or it would be freed twice.
struct FreeNode {
    void operator()(void* node) const { plist_free(node); }
};
using Node = std::unique_ptr<void, FreeNode>;

// For what the library allocates with malloc and leaves to its caller: iterators, copied keys and
// output buffers.
struct FreeMalloced {
    void operator()(void* pointer) const { std::free(pointer); }
};
using Malloced = std::unique_ptr<char, FreeMalloced>;

// The detail goes under the debug description key; callers tell failures apart by the code.
Error propertyListError(FoundationErrorCode code, std::string detail) {
    return Error(kFoundationErrorDomain, code, Dictionary{{kDebugDescriptionKey, std::move(detail)}});
}

// Strict UTF-8: truncated sequences, overlong forms, surrogates and values above 0x10ffff are
// refused. NUL is valid here, so code that hands text to the library as a C string has to look for
// it separately.
bool isValidUTF8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        // ASCII, the common case, eight bytes at a time.
        while (i + 8 <= text.size()) {
            // memcpy reads from any alignment. The mask tests the top bit of all eight bytes, so
            // byte order does not matter; one non-ASCII byte sends the block to the slow path
            // below.
            uint64_t block;
            std::memcpy(&block, text.data() + i, sizeof block);
            if (block & 0x8080808080808080u)
                break;
            i += 8;
        }
        // The fast loop may have consumed the text exactly, and then there is no byte left to
        // read.
        if (i == text.size())
            break;
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            ++i;
            continue;
        }
        // The lead byte gives the length and the top bits of the code point. E2 82 AC has length 3
        // and starts with 0x2; the two continuation bytes add six bits each, which makes 0x20AC.
        size_t length;
        uint32_t codePoint;
        if ((byte & 0xe0) == 0xc0) {
            length = 2;
            codePoint = byte & 0x1f;
        } else if ((byte & 0xf0) == 0xe0) {
            length = 3;
            codePoint = byte & 0x0f;
        } else if ((byte & 0xf8) == 0xf0) {
            length = 4;
            codePoint = byte & 0x07;
        } else {
            return false;
        }
        // Keeps the loop below from reading past the end when the text stops inside a sequence.
        if (i + length > text.size())
            return false;
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80)
                return false;
            codePoint = (codePoint << 6) | (next & 0x3f);
        }
        // Indexed by sequence length: the least code point that needs that many bytes. C0 AF
        // decodes to 0x2f, below the 0x80 for length 2, and is refused as overlong.
        static constexpr uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (codePoint < smallest[length] || codePoint > 0x10ffff ||
            (codePoint >= 0xd800 && codePoint <= 0xdfff))
            return false;
        i += length;
    }
    return true;
}

// MARK: Checks before the library parses

// Walks a binary property list the way the library's parser will (it follows object references recursively),
// so that the parser only ever sees lists within the limits, with every offset and length inside the bytes,
// and without the inputs it mishandles: it aborts on a dictionary key that is no string or holds a NUL, and
// drops unpaired UTF-16 surrogates without a word.
class BinaryCheck {
public:
    // Both arguments are kept as references to the caller's memory and have to outlive the check.
    BinaryCheck(std::span<const uint8_t> bytes, const PropertyListLimits& limits)
        : _bytes(bytes)
        , _limits(limits) {}

    // Returns the first problem found, or nullopt when the parser may have the bytes. The order
    // matters: each later step indexes with numbers that an earlier one has bounded.
    std::optional<Error> run() {
        // The least size is 8 bytes of magic, one object byte and the 32-byte trailer, 41 in all.
        // It also makes the trailer reads below stay inside the bytes.
        if (_bytes.size() < kBinaryMagic.size() + 1 + kBinaryTrailerSize)
            return corrupt("binary property list too short");
        const size_t trailer = _bytes.size() - kBinaryTrailerSize;
        _offsetSize = _bytes[trailer + 6];
        _referenceSize = _bytes[trailer + 7];
        _objectCount = number(trailer + 8, 8);
        const uint64_t top = number(trailer + 16, 8);
        _tableOffset = number(trailer + 24, 8);
        // Sizes up to 8 are what number() can hold in 64 bits; zero would make the division below
        // fail.
        if (_offsetSize < 1 || _offsetSize > 8 || _referenceSize < 1 || _referenceSize > 8)
            return corrupt("binary property list with invalid offset or reference size");
        // With at least one object and a count within the limit, maxObjects is at least 1, which
        // the subtraction in checkObject relies on.
        if (_objectCount == 0 || top >= _objectCount)
            return corrupt("binary property list with invalid object count or top object");
        if (_objectCount > _limits.maxObjects)
            return limitExceeded("binary property list with " + std::to_string(_objectCount) + " objects");
        // The table has to start after at least one object byte and fit before the trailer.
        // Dividing rather than multiplying avoids overflow: with 100 bytes of table and 2-byte
        // offsets, up to 50 objects pass.
        if (_tableOffset <= kBinaryMagic.size() || _tableOffset > trailer ||
            _objectCount > (trailer - _tableOffset) / _offsetSize)
            return corrupt("binary property list whose offset table lies outside the data");

        // Text is scanned once per object, however often it is referred to.
        _checkedText.assign(static_cast<size_t>(_objectCount), false);
        _checkedKey.assign(static_cast<size_t>(_objectCount), false);
        // An explicit stack instead of recursion, so nesting in the data cannot exhaust the call
        // stack. The top object has depth 1, the same count Reader starts with.
        std::vector<std::pair<uint64_t, size_t>> pending{{top, 1}}; // object, depth
        // Counts references and not distinct objects. Thirty-one objects, where each array names
        // the next one twice, would unfold into more than a billion values; this count stops such
        // a list early.
        size_t placed = 1;
        while (!pending.empty()) {
            const auto [object, depth] = pending.back();
            pending.pop_back();
            if (auto problem = checkObject(object, depth, pending, placed))
                return problem;
        }
        return std::nullopt;
    }

private:
    // Where an object's bytes lie: its marker, then `header - 1` bytes of length, then `count` units.
    struct Object {
        size_t start = 0;
        // The two halves of the marker byte: the kind of object, and a size exponent, a count or,
        // as 0xf, a sign that the count follows as an integer.
        uint8_t kind = 0;
        uint8_t low = 0;
        size_t header = 1;
        uint64_t count = 0;
    };

    // Big-endian, as the format stores its numbers. The caller makes sure that the range lies
    // inside the bytes and that size is at most 8.
    uint64_t number(size_t position, size_t size) const {
        uint64_t value = 0;
        for (size_t i = 0; i < size; ++i)
            value = (value << 8) | _bytes[position + i];
        return value;
    }

    static Error corrupt(std::string detail) {
        return propertyListError(FoundationErrorCode::PropertyListCorrupt, std::move(detail));
    }
    static Error limitExceeded(std::string detail) {
        return propertyListError(FoundationErrorCode::PropertyListLimitExceeded, std::move(detail));
    }

    static std::string name(uint64_t object) { return "object " + std::to_string(object); }

    // Reads an object's marker and length, checking that all of it lies before the offset table.
    std::optional<Error> locate(uint64_t object, Object& result) const {
        // Inside the table for every object below _objectCount, since run() has checked that the
        // whole table fits before the trailer. Callers pass only such numbers.
        const uint64_t offset = number(static_cast<size_t>(_tableOffset + object * _offsetSize), _offsetSize);
        if (offset < kBinaryMagic.size() || offset >= _tableOffset)
            return corrupt(name(object) + " lies outside the object area");
        result.start = static_cast<size_t>(offset);
        const size_t available = static_cast<size_t>(_tableOffset) - result.start;
        // Tests the header first, so that the subtraction cannot wrap, and never adds the two, so
        // that a huge length cannot overflow.
        const auto fits = [available](size_t header, uint64_t length) {
            return header <= available && length <= available - header;
        };
        const uint8_t marker = _bytes[result.start];
        result.kind = marker >> 4;
        result.low = marker & 0x0f;
        result.header = 1;
        result.count = 0;
        switch (result.kind) {
        case 0x0: // null, false, true, fill
            if (result.low != 0x0 && result.low != 0x8 && result.low != 0x9 && result.low != 0xf)
                return corrupt(name(object) + " has an unknown marker");
            return std::nullopt;
        case 0x1: // integer of 2^low bytes
        case 0x2: // real of 2^low bytes
            // Integers take 1 to 16 bytes, reals 4 or 8. Marker 0x23 is kind 2 with low 3, a real
            // of 2^3 = 8 bytes.
            if (result.low > (result.kind == 0x1 ? 4 : 3) || (result.kind == 0x2 && result.low < 2) ||
                !fits(1, uint64_t(1) << result.low))
                return corrupt(name(object) + " is a malformed number");
            return std::nullopt;
        case 0x3: // date
            if (result.low != 3 || !fits(1, 8))
                return corrupt(name(object) + " is a malformed date");
            return std::nullopt;
        case 0x8: // UID of low + 1 bytes
            if (!fits(1, result.low + 1u))
                return corrupt(name(object) + " is a malformed UID");
            return std::nullopt;
        case 0x4: // data
        case 0x5: // ASCII string
        case 0x6: // UTF-16 string
        case 0xa: // array
        case 0xc: // set
        case 0xd: // dictionary
            break;
        default:
            return corrupt(name(object) + " has an unknown marker");
        }
        // Counts below 15 sit in the marker itself: 0x53 is an ASCII string of 3 characters.
        result.count = result.low;
        // A low half of 0xf means that an integer object with the count follows. In 5f 10 14 the
        // 0x10 announces 2^0 = 1 byte, so the count is 0x14 = 20 and the header 3 bytes long.
        if (result.low == 0xf) {
            // An exponent above 3 would mean a count of more than 8 bytes, which number() cannot
            // hold.
            if (!fits(1, 1) || (_bytes[result.start + 1] >> 4) != 0x1 ||
                (_bytes[result.start + 1] & 0x0f) > 3)
                return corrupt(name(object) + " has a malformed length");
            const size_t size = size_t(1) << (_bytes[result.start + 1] & 0x0f);
            if (!fits(2, size))
                return corrupt(name(object) + " has a truncated length");
            result.count = number(result.start + 2, size);
            result.header = 2 + size;
        }
        // Bytes per counted element. A dictionary entry takes two references, one for its key and
        // one for its value.
        const uint64_t unit = result.kind == 0x6                         ? 2
                              : result.kind == 0xd                       ? 2 * _referenceSize
                              : result.kind == 0xa || result.kind == 0xc ? _referenceSize
                                                                         : 1;
        // The division comes first: once the count is at most available / unit, the product in the
        // second test cannot overflow.
        if (result.count > available / unit || !fits(result.header, result.count * unit))
            return corrupt(name(object) + " declares " + std::to_string(result.count) +
                           " elements past the end");
        return std::nullopt;
    }

    // Call it only with an object that locate() has accepted, since it reads count units without
    // checking the bounds again.
    bool isValidUTF16(const Object& text) const {
        const size_t begin = text.start + text.header;
        for (size_t i = 0; i < text.count; ++i) {
            const auto unit = static_cast<uint16_t>(number(begin + 2 * i, 2));
            // A low surrogate met here has no high one before it, because a proper pair is
            // consumed as a whole below.
            if (unit >= 0xdc00 && unit <= 0xdfff)
                return false;
            if (unit >= 0xd800 && unit <= 0xdbff) {
                if (i + 1 == text.count)
                    return false;
                const auto next = static_cast<uint16_t>(number(begin + 2 * (i + 1), 2));
                if (next < 0xdc00 || next > 0xdfff)
                    return false;
                // Steps over the low half: D83D DE00 counts as one pair, and DE00 is not looked at
                // as a unit of its own.
                ++i;
            }
        }
        return true;
    }

    // Tests what the parser demands of a key: a string, and no NUL in it. Unpaired surrogates are
    // left to checkObject, which sees the key later, as it is also put on the pending stack.
    std::optional<Error> checkKey(uint64_t object) {
        if (_checkedKey[object])
            return std::nullopt;
        // Marked before the test; that is sound because a failing key ends the whole walk. A key
        // shared by thousands of dictionaries is scanned once.
        _checkedKey[object] = true;
        Object key;
        if (auto problem = locate(object, key))
            return problem;
        if (key.kind != 0x5 && key.kind != 0x6)
            return corrupt(name(object) + " is a dictionary key that is not a string");
        const size_t unit = key.kind == 0x6 ? 2 : 1;
        for (size_t i = 0; i < key.count; ++i)
            if (number(key.start + key.header + i * unit, unit) == 0)
                return corrupt(name(object) + " is a dictionary key holding NUL");
        return std::nullopt;
    }

    // Checks one object and queues what it refers to. The same object may come by many times, at
    // different depths, so the depth and count tests run on every visit and only the text scan is
    // skipped.
    std::optional<Error> checkObject(uint64_t object, size_t depth,
                                     std::vector<std::pair<uint64_t, size_t>>& pending, size_t& placed) {
        Object found;
        if (auto problem = locate(object, found))
            return problem;
        if (found.kind == 0x6 && !_checkedText[object]) {
            _checkedText[object] = true;
            if (!isValidUTF16(found))
                return corrupt(name(object) + " is a string with an unpaired surrogate");
        }
        const bool isDictionary = found.kind == 0xd;
        // Scalars and empty containers have no children, so an empty array is still allowed at the
        // deepest permitted level.
        if ((found.kind != 0xa && found.kind != 0xc && !isDictionary) || found.count == 0)
            return std::nullopt;

        const uint64_t children = found.count * (isDictionary ? 2 : 1);
        // A cycle ends here as well: an array that contains itself comes back one level deeper
        // each time until the limit is passed.
        if (depth + 1 > _limits.maxDepth)
            return limitExceeded("binary property list nested deeper than " +
                                 std::to_string(_limits.maxDepth));
        // placed never exceeds maxObjects, so the subtraction cannot wrap. Testing before the loop
        // also bounds how much is put on the stack.
        if (children > _limits.maxObjects - placed)
            return limitExceeded("binary property list with more than " + std::to_string(_limits.maxObjects) +
                                 " values");
        placed += static_cast<size_t>(children);
        for (uint64_t i = 0; i < children; ++i) {
            const uint64_t child =
                number(found.start + found.header + static_cast<size_t>(i) * _referenceSize, _referenceSize);
            // Keeps later indexing in range, both into the offset table and into the _checkedKey
            // and _checkedText flags.
            if (child >= _objectCount)
                return corrupt(name(object) + " refers to a missing object");
            // A dictionary stores all its key references first and then all its values: with 3
            // entries, children 0 to 2 are keys and 3 to 5 values.
            if (isDictionary && i < found.count)
                if (auto problem = checkKey(child))
                    return problem;
            // Keys are queued too and count as values, as they do in Reader::dictionary and
            // checkXML.
            pending.emplace_back(child, depth + 1);
        }
        return std::nullopt;
    }

    std::span<const uint8_t> _bytes;
    const PropertyListLimits& _limits;
    size_t _offsetSize = 0;
    size_t _referenceSize = 0;
    uint64_t _objectCount = 0;
    uint64_t _tableOffset = 0;
    // One flag per object, set once its text has been scanned. Keys need their own flags because
    // one string may serve both as a key and as a value, with different tests.
    std::vector<bool> _checkedText;
    std::vector<bool> _checkedKey;
};

// Counts the elements of an XML property list and their nesting before the library builds (and later frees,
// recursively) a tree of them. Comments, CDATA and declarations are skipped as the library skips them; a
// quoted attribute value that holds '<' or '>' is refused, so that both agree on where every tag ends.
std::optional<Error> checkXML(std::string_view text, const PropertyListLimits& limits) {
    const auto corrupt = [](std::string detail) {
        return propertyListError(FoundationErrorCode::PropertyListCorrupt, std::move(detail));
    };
    // The position just after the terminator, or nullopt when it is missing, which the end of the
    // main loop reports as an error.
    const auto skipPast = [&](size_t from, std::string_view terminator) -> std::optional<size_t> {
        const size_t found = text.find(terminator, from);
        if (found == std::string_view::npos)
            return std::nullopt;
        return found + terminator.size();
    };
    // No XML text may hold NUL, and the library aborts on a key with one.
    if (text.find('\0') != std::string_view::npos)
        return corrupt("XML property list holding NUL");
    // The <plist> element wraps the top value, so elements nest one deeper than values.
    const size_t maxElementDepth = limits.maxDepth + 1;
    // One more than the limit, for the <plist> element itself.
    const size_t maxElements = limits.maxObjects + 1;
    size_t depth = 0;
    size_t elements = 0;
    size_t position = 0;
    // Jumps from one '<' to the next; text between tags is not looked at.
    while ((position = text.find('<', position)) != std::string_view::npos) {
        const std::string_view rest = text.substr(position);
        std::optional<size_t> next;
        // The longer prefixes come first, since "<!" would match comments and CDATA too and end
        // them at their first '>'. The search starts behind the opening, so the dashes of "<!-->"
        // are not taken for the end of the comment.
        if (rest.starts_with("<!--"))
            next = skipPast(position + 4, "-->");
        else if (rest.starts_with("<![CDATA["))
            next = skipPast(position + 9, "]]>");
        else if (rest.starts_with("<?"))
            next = skipPast(position + 2, "?>");
        else if (rest.starts_with("<!"))
            next = skipPast(position + 2, ">");
        else if (rest.starts_with("</")) {
            // Without this test the unsigned depth would wrap. Only the nesting is tracked here;
            // tag names are not compared.
            if (depth == 0)
                return corrupt("XML property list closes an element it never opened");
            --depth;
            next = skipPast(position + 2, ">");
        } else {
            // Looks for the '>' that ends the tag, passing over quoted attribute values as a
            // whole.
            size_t i = position + 1;
            for (; i < text.size() && text[i] != '>'; ++i) {
                if (text[i] == '<')
                    return corrupt("XML property list with '<' inside a tag");
                if (text[i] == '"' || text[i] == '\'') {
                    const size_t close = text.find(text[i], i + 1);
                    if (close == std::string_view::npos ||
                        text.substr(i + 1, close - i - 1).find_first_of("<>") != std::string_view::npos)
                        return corrupt("XML property list with a malformed attribute");
                    // Goes on at the closing quote, which the loop's increment then steps over, so
                    // that it does not open another value.
                    i = close;
                }
            }
            if (i >= text.size())
                return corrupt("XML property list ends inside a tag");
            if (++elements > maxElements)
                return propertyListError(FoundationErrorCode::PropertyListLimitExceeded,
                                         "XML property list with more than " +
                                             std::to_string(limits.maxObjects) + " values");
            // A self-closing tag such as <true/> counts as an element but does not nest. In "<>"
            // the character before '>' is the '<' itself, so the index stays in range.
            if (text[i - 1] != '/' && ++depth > maxElementDepth)
                return propertyListError(FoundationErrorCode::PropertyListLimitExceeded,
                                         "XML property list nested deeper than " +
                                             std::to_string(limits.maxDepth));
            next = i + 1;
        }
        if (!next)
            return corrupt("XML property list ends inside a comment, section or declaration");
        position = *next;
    }
    return std::nullopt;
}

// Frees bottom-up: plist_free recurses, and a tree that failed to convert may be nested arbitrarily deep.
void releaseTree(plist_t root) {
    // The chain of containers from the root to the one being emptied. It lives on the heap, so the
    // depth of the tree does not use up the call stack.
    std::vector<plist_t> path{root};
    const auto isFilledContainer = [](plist_t node) {
        const plist_type type = plist_get_node_type(node);
        return (type == PLIST_ARRAY && plist_array_get_size(node) > 0) ||
               (type == PLIST_DICT && plist_dict_get_size(node) > 0);
    };
    // Each turn either goes down into a filled child or removes a child that is a leaf or already
    // empty. For [[1], 2] the 2 goes first, then the 1 inside, then the emptied inner array.
    while (!path.empty()) {
        plist_t node = path.back();
        const plist_type type = plist_get_node_type(node);
        if (type == PLIST_ARRAY && plist_array_get_size(node) > 0) {
            // Taken from the end, so that the indexes of the remaining elements do not shift.
            const uint32_t last = plist_array_get_size(node) - 1;
            plist_t child = plist_array_get_item(node, last);
            if (isFilledContainer(child))
                path.push_back(child);
            else
                plist_array_remove_item(node, last);
            continue;
        }
        if (type == PLIST_DICT && plist_dict_get_size(node) > 0) {
            // A new iterator for each entry, since removing an entry may invalidate the old one.
            // It yields the first entry still left.
            plist_dict_iter iterator = nullptr;
            plist_dict_new_iter(node, &iterator);
            const Malloced ownedIterator(static_cast<char*>(iterator));
            char* key = nullptr;
            plist_t child = nullptr;
            plist_dict_next_item(node, iterator, &key, &child);
            // The key is a copy that belongs to the caller; it is freed on every way out of this
            // turn, the two continue statements included.
            const Malloced ownedKey(key);
            if (child && isFilledContainer(child)) {
                path.push_back(child);
                continue;
            }
            const uint32_t before = plist_dict_get_size(node);
            if (key)
                plist_dict_remove_item(node, key);
            if (plist_dict_get_size(node) < before)
                continue;
            // The library would not let go of the entry: leave the rest to plist_free.
        }
        path.pop_back();
    }
    plist_free(root);
}

// MARK: Library tree to Value

class Reader {
public:
    explicit Reader(const PropertyListLimits& limits)
        : _limits(limits) {}

    // Copies a library node and all below it into a Value; the node stays with the caller. The top
    // value has depth 1. On nullopt the reason is in error(), and nested calls pass the nullopt up
    // without replacing it.
    std::optional<Value> convert(plist_t node, size_t depth) {
        // Limits the recursion of this method and dictionary().
        if (depth > _limits.maxDepth)
            return fail(FoundationErrorCode::PropertyListLimitExceeded,
                        "property list nested deeper than " + std::to_string(_limits.maxDepth));
        if (++_objects > _limits.maxObjects)
            return fail(FoundationErrorCode::PropertyListLimitExceeded,
                        "property list with more than " + std::to_string(_limits.maxObjects) + " values");
        switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            uint8_t value = 0;
            plist_get_bool_val(node, &value);
            return Value(value != 0);
        }
        case PLIST_UINT:
            return integer(node);
        case PLIST_REAL: {
            double value = 0;
            plist_get_real_val(node, &value);
            return Value(value);
        }
        case PLIST_STRING: {
            uint64_t length = 0;
            const char* text = plist_get_string_ptr(node, &length);
            // The pointer belongs to the node, so the text is copied, with the library's length
            // and not up to a NUL.
            std::string string(text ? text : "", text ? static_cast<size_t>(length) : 0);
            if (!isValidUTF8(string))
                return fail(FoundationErrorCode::PropertyListCorrupt, "string that is not UTF-8");
            return Value(std::move(string));
        }
        case PLIST_DATA: {
            uint64_t length = 0;
            const char* bytes = plist_get_data_ptr(node, &length);
            // Some empty data may come back as a null pointer; it becomes an empty Data instead of
            // a range built from null.
            if (!bytes)
                return Value(Data());
            const auto* begin = reinterpret_cast<const uint8_t*>(bytes);
            return Value(Data(begin, begin + length));
        }
        case PLIST_DATE:
            return date(node);
        case PLIST_ARRAY: {
            Array array;
            array.reserve(plist_array_get_size(node));
            // The library finds an element by index by walking the list: iterate instead, or a long
            // array takes quadratic time.
            plist_array_iter iterator = nullptr;
            plist_array_new_iter(node, &iterator);
            const Malloced ownedIterator(static_cast<char*>(iterator));
            while (true) {
                // A null child is how the library says that the iterator is at its end.
                plist_t child = nullptr;
                plist_array_next_item(node, iterator, &child);
                if (!child)
                    break;
                auto element = convert(child, depth + 1);
                if (!element)
                    return std::nullopt;
                array.push_back(std::move(*element));
            }
            return Value(std::move(array));
        }
        case PLIST_DICT:
            return dictionary(node, depth);
        // UIDs pass BinaryCheck as well-formed objects, but Value has nothing to hold them, so a
        // list with one is refused here.
        case PLIST_KEY:
        case PLIST_UID:
        case PLIST_NONE:
            break;
        }
        return fail(FoundationErrorCode::PropertyListCorrupt, "value of a kind that has no Value form");
    }

    // Meaningful only after convert() has returned nullopt.
    Error error() const { return _error; }

private:
    // Returns nullopt itself, so that a caller can store the error and leave in one statement.
    std::nullopt_t fail(FoundationErrorCode code, std::string detail) {
        _error = propertyListError(code, std::move(detail));
        return std::nullopt;
    }

    // Gives a signed Value wherever the number fits into one and an unsigned Value only above
    // INT64_MAX.
    static Value integer(plist_t node) {
        uint64_t value = 0;
        plist_get_uint_val(node, &value);
        if (value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return Value(static_cast<int64_t>(value));
        // Above INT64_MAX the library keeps whether the encoding was the 8-byte (signed) or the 16-byte
        // (unsigned) one, and compares it: a fresh node is always the 8-byte kind.
        const Node signedForm(plist_new_uint(value));
        // For the bits ffffffffffffffff, an 8-byte node equals the fresh one and is read as -1; a
        // 16-byte node differs and is read as 18446744073709551615.
        if (plist_compare_node_value(node, signedForm.get()))
            return Value(static_cast<int64_t>(value));
        return Value(value);
    }

    std::optional<Value> date(plist_t node) {
        int32_t seconds = 0;
        int32_t microseconds = 0;
        plist_get_date_val(node, &seconds, &microseconds);
        // The library truncates toward zero and gives the fraction without sign; it reports the least 32-bit
        // value for dates it cannot hold.
        if (seconds == std::numeric_limits<int32_t>::min())
            return fail(FoundationErrorCode::PropertyListCorrupt, "date outside the supported range");
        // The fraction has to move away from zero with the seconds: -10 and 250000 microseconds
        // give -10.25, where plain addition would give -9.75.
        const double fraction = std::abs(microseconds) / 1e6;
        const double interval = seconds < 0 ? seconds - fraction : seconds + fraction;
        return Value(Date::fromTimeIntervalSinceReferenceDate(interval));
    }

    // Shares the object count and the error with convert(), which calls it and is called back for
    // every entry.
    std::optional<Value> dictionary(plist_t node, size_t depth) {
        Dictionary dictionary;
        plist_dict_iter iterator = nullptr;
        plist_dict_new_iter(node, &iterator);
        const Malloced ownedIterator(static_cast<char*>(iterator));
        while (true) {
            char* key = nullptr;
            plist_t child = nullptr;
            plist_dict_next_item(node, iterator, &key, &child);
            // The key is the caller's to free, while the child still belongs to the tree.
            const Malloced ownedKey(key);
            if (!child)
                break;
            const std::string name = key ? key : "";
            if (!isValidUTF8(name))
                return fail(FoundationErrorCode::PropertyListCorrupt, "dictionary key that is not UTF-8");
            // Counts the key; convert() counts the value. A dictionary with one entry thus makes
            // three objects, the same as BinaryCheck arrives at.
            if (++_objects > _limits.maxObjects)
                return fail(FoundationErrorCode::PropertyListLimitExceeded,
                            "property list with more than " + std::to_string(_limits.maxObjects) + " values");
            auto value = convert(child, depth + 1);
            if (!value)
                return std::nullopt;
            dictionary.set(name, std::move(*value));
        }
        return Value(std::move(dictionary));
    }

    // A reference to the caller's limits, which have to outlive the Reader.
    const PropertyListLimits& _limits;
    // Runs over the whole tree and is not reset, so a Reader serves one conversion.
    size_t _objects = 0;
    Error _error;
};

// MARK: Value to library tree

class Writer {
public:
    Writer(PropertyListFormat format, size_t maxDepth)
        : _format(format)
        , _maxDepth(maxDepth) {}

    // Builds a library tree that the returned Node owns; the top value has depth 1. Null means
    // failure, with the reason in error(). Partly built containers are freed by their own Node on
    // the way out.
    Node convert(const Value& value, size_t depth) {
        if (depth > _maxDepth)
            return fail(FoundationErrorCode::PropertyListLimitExceeded,
                        "value nested deeper than " + std::to_string(_maxDepth));
        switch (value.kind()) {
        case Value::Kind::Null:
            return fail(FoundationErrorCode::PropertyListUnwritable, "null has no property-list form");
        case Value::Kind::Error:
            return fail(FoundationErrorCode::PropertyListUnwritable, "an error has no property-list form");
        case Value::Kind::Boolean:
            return Node(plist_new_bool(*value.boolean() ? 1 : 0));
        case Value::Kind::Signed:
            // The cast keeps the bits: -1 becomes ffffffffffffffff in an 8-byte node, which
            // Reader::integer turns back into -1.
            return Node(plist_new_uint(static_cast<uint64_t>(*value.int64())));
        case Value::Kind::Unsigned:
            return unsignedInteger(*value.uint64());
        case Value::Kind::Real:
            return Node(plist_new_real(*value.real()));
        case Value::Kind::String:
            return string(*value.string());
        case Value::Kind::URL:
            // A URL is written as a plain string and therefore comes back as a string.
            return string(value.url()->absoluteString());
        case Value::Kind::Data: {
            const Data& data = *value.data();
            // data() of an empty Data may be null, so the library gets a valid address along with
            // the length 0.
            static const char empty = 0;
            return Node(plist_new_data(data.empty() ? &empty : reinterpret_cast<const char*>(data.data()),
                                       data.size()));
        }
        case Value::Kind::Date:
            return date(*value.date());
        case Value::Kind::Array: {
            Node array(plist_new_array());
            for (const Value& element : *value.array()) {
                Node child = convert(element, depth + 1);
                if (!child)
                    return nullptr;
                // The array takes over the child, hence release(): a child still owned here would
                // be freed twice.
                plist_array_append_item(array.get(), child.release());
            }
            return array;
        }
        case Value::Kind::Dictionary: {
            Node dictionary(plist_new_dict());
            for (const auto& [key, element] : *value.dictionary()) {
                // The library takes the key as a C string and would cut it at a NUL, so that two
                // different keys could become one.
                if (key.find('\0') != std::string::npos || !isValidUTF8(key))
                    return fail(FoundationErrorCode::PropertyListUnwritable,
                                "dictionary key with NUL or that is not UTF-8");
                Node child = convert(element, depth + 1);
                if (!child)
                    return nullptr;
                plist_dict_set_item(dictionary.get(), key.c_str(), child.release());
            }
            return dictionary;
        }
        }
        return fail(FoundationErrorCode::PropertyListUnwritable, "value of an unknown kind");
    }

    // Meaningful only after convert() has returned null.
    Error error() const { return _error; }

private:
    Node fail(FoundationErrorCode code, std::string detail) {
        _error = propertyListError(code, std::move(detail));
        return nullptr;
    }

    // The NUL test is separate because isValidUTF8 accepts NUL, and plist_new_string would end the
    // text there.
    Node string(const std::string& text) {
        if (text.find('\0') != std::string::npos || !isValidUTF8(text))
            return fail(FoundationErrorCode::PropertyListUnwritable, "string with NUL or that is not UTF-8");
        return Node(plist_new_string(text.c_str()));
    }

    Node unsignedInteger(uint64_t value) {
        // Up to 9223372036854775807 the signed node kind holds the number; one more would be read
        // back as negative from it.
        if (value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return Node(plist_new_uint(value));
        // The library makes only 8-byte (signed) integer nodes itself; its XML reader makes the 16-byte kind
        // for digits above INT64_MAX, and both writers keep that kind.
        const std::string text = "<plist><integer>" + std::to_string(value) + "</integer></plist>";
        plist_t node = nullptr;
        plist_from_xml(text.data(), static_cast<uint32_t>(text.size()), &node);
        // The result is judged by the node, which is still null if the parse failed.
        if (!node)
            return fail(FoundationErrorCode::PropertyListUnwritable, "unsigned integer the library refused");
        return Node(node);
    }

    Node date(Date date) {
        const double interval = date.timeIntervalSinceReferenceDate();
        if (!std::isfinite(interval))
            return fail(FoundationErrorCode::PropertyListUnwritable, "date that is not finite");
        // Rounding down keeps the fraction positive: -10.25 splits into -11 seconds and 750000
        // microseconds, which add up to the same instant.
        double seconds = std::floor(interval);
        double microseconds = 0;
        if (_format == PropertyListFormat::Binary) {
            microseconds = std::round((interval - seconds) * 1e6);
            // Rounding can reach a full second: 5.9999999 gives 1000000 microseconds, which is
            // carried over to make 6 and 0. This has to happen before the range check, because the
            // carry may leave the range.
            if (microseconds >= 1e6) {
                seconds += 1;
                microseconds = 0;
            }
        }
        // The least 32-bit value is what the library reads for dates it cannot hold, so it is refused too.
        if (seconds <= std::numeric_limits<int32_t>::min() || seconds > std::numeric_limits<int32_t>::max())
            return fail(FoundationErrorCode::PropertyListUnwritable, "date outside 1932-12-13 to 2069-01-19");
        // The casts are defined only because the range was checked first.
        return Node(plist_new_date(static_cast<int32_t>(seconds), static_cast<int32_t>(microseconds)));
    }

    PropertyListFormat _format;
    size_t _maxDepth;
    Error _error;
};

// MARK: Value to XML text

// Writes the XML form directly: through library nodes, a large preferences file took several times as long
// as the text itself. The document is the one the library writes (the same header, tab indentation,
// escaping, number, date and data forms), so both readers see the same values.
class XMLWriter {
public:
    explicit XMLWriter(size_t maxDepth)
        : _maxDepth(maxDepth) {}

    // Appends the whole document to out, which has to live until the call returns. After a failure
    // out holds an unfinished document that the caller has to throw away.
    bool write(const Value& value, std::string& out) {
        _out = &out;
        out.reserve(4096);
        append("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
               "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
               "<plist version=\"1.0\">\n");
        // Depth 0 here is also the number of tabs, so the top value stands unindented inside
        // <plist>.
        if (!element(value, 0))
            return false;
        append("</plist>\n");
        return true;
    }

    // Meaningful only after write() has returned false.
    Error error() const { return _error; }

private:
    bool fail(FoundationErrorCode code, std::string detail) {
        _error = propertyListError(code, std::move(detail));
        return false;
    }

    void append(std::string_view text) { _out->append(text); }
    void indent(size_t depth) { _out->append(depth, '\t'); }

    // Text with the three characters the library escapes; the rest (control characters too) as it is.
    bool text(std::string_view value) {
        if (!isValidUTF8(value))
            return fail(FoundationErrorCode::PropertyListUnwritable, "string with NUL or that is not UTF-8");
        // Start of the stretch not yet copied. For "a&b" the '&' at 1 copies "a", adds "&amp;" and
        // sets run to 2; the "b" follows after the loop.
        size_t run = 0;
        for (size_t i = 0; i < value.size(); ++i) {
            // Eight bytes at a time while none of them needs a look.
            while (i + 8 <= value.size()) {
                // Skipped blocks stay part of the current stretch and are copied later in one
                // piece.
                uint64_t block;
                std::memcpy(&block, value.data() + i, sizeof block);
                if (hasSpecialByte(block))
                    break;
                i += 8;
            }
            if (i == value.size())
                break;
            const auto c = static_cast<unsigned char>(value[i]);
            // Sorts out the ordinary bytes of a block that was stopped by another byte in it, and
            // those of the last few bytes of the text.
            if (!kSpecial[c])
                continue;
            if (c == 0)
                return fail(FoundationErrorCode::PropertyListUnwritable,
                            "string with NUL or that is not UTF-8");
            append(value.substr(run, i - run));
            // Anything that is neither '&' nor '<' is written as '>', so a further byte in
            // kSpecial needs its own case here.
            append(c == '&' ? "&amp;" : c == '<' ? "&lt;" : "&gt;");
            run = i + 1;
        }
        append(value.substr(run));
        return true;
    }

    // Whether a byte of the block is one of the bytes text() looks at.
    static bool hasSpecialByte(uint64_t block) {
        // Multiplying kOnes by a character repeats it in all eight bytes; XOR with that turns each
        // matching byte into zero. So all four tests come down to finding a zero byte.
        constexpr uint64_t kOnes = 0x0101010101010101u;
        constexpr uint64_t kHighs = 0x8080808080808080u;
        // Nonzero exactly when some byte is zero. A zero byte borrows to ff and keeps its top bit
        // under ~value; for 0x47, 0x46 & 0xb8 & 0x80 is 0.
        const auto zeroByte = [](uint64_t value) { return (value - kOnes) & ~value & kHighs; };
        return (zeroByte(block) | zeroByte(block ^ (kOnes * '&')) | zeroByte(block ^ (kOnes * '<')) |
                zeroByte(block ^ (kOnes * '>'))) != 0;
    }

    // The bytes text() looks at: the escaped ones and NUL, which has no place in the library's strings.
    static constexpr auto kSpecial = [] {
        // Has to list the same bytes as hasSpecialByte: one that is missing there would be skipped
        // with its block and written unescaped.
        std::array<bool, 256> special{};
        special['&'] = special['<'] = special['>'] = special[0] = true;
        return special;
    }();

    // Whole tags with their brackets and line end, so that each is appended in one step.
    struct Tag {
        std::string_view open, close;
    };
    static constexpr Tag kString{"<string>", "</string>\n"};
    static constexpr Tag kKey{"<key>", "</key>\n"};

    // The content is written without escaping, so it is for numbers, dates and other text made
    // here. It cannot fail; the result lets callers return it directly.
    bool tagged(std::string_view tag, std::string_view content, size_t depth) {
        indent(depth);
        append("<");
        append(tag);
        append(">");
        append(content);
        append("</");
        append(tag);
        append(">\n");
        return true;
    }

    // For text from outside, which goes through text() and is checked and escaped. On failure the
    // opening tag is already in the output.
    bool string(std::string_view value, Tag tag, size_t depth) {
        indent(depth);
        append(tag.open);
        if (!text(value))
            return false;
        append(tag.close);
        return true;
    }

    // The library's "%.17g" in the C locale, with its own forms for zero, infinities and NaN.
    bool real(double value, size_t depth) {
        // NaN and infinities have to be handled before to_chars, which would spell them in its own
        // way.
        if (std::isnan(value))
            return tagged("real", "nan", depth);
        if (std::isinf(value))
            return tagged("real", value > 0 ? "+infinity" : "-infinity", depth);
        // Negative zero compares equal to 0 too and is written without its sign.
        if (value == 0)
            return tagged("real", "0.0", depth);
        // Seventeen significant digits are enough to read the same double back: 0.1 becomes
        // 0.10000000000000001. With sign, point and exponent that stays far below 64 characters.
        char buffer[64];
        const auto result =
            std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 17);
        return tagged("real", std::string_view(buffer, static_cast<size_t>(result.ptr - buffer)), depth);
    }

    // Whole seconds in UTC, as the library writes them (it keeps no fraction in XML).
    bool date(Date date, size_t depth) {
        const double interval = date.timeIntervalSinceReferenceDate();
        if (!std::isfinite(interval))
            return fail(FoundationErrorCode::PropertyListUnwritable, "date that is not finite");
        // Rounds down, also before the reference date: -0.5 becomes -1, the second in which that
        // instant lies.
        const double seconds = std::floor(interval);
        // The least 32-bit value is what the library reads for dates it cannot hold, so it is refused too.
        if (seconds <= std::numeric_limits<int32_t>::min() || seconds > std::numeric_limits<int32_t>::max())
            return fail(FoundationErrorCode::PropertyListUnwritable, "date outside 1932-12-13 to 2069-01-19");
        // The reference date is 2001-01-01, 11323 days of 86400 seconds after 1970-01-01.
        constexpr int64_t kReferenceDateSince1970 = 978307200;
        const int64_t unix = static_cast<int64_t>(seconds) + kReferenceDateSince1970;
        int64_t days = unix / 86400;
        int64_t second = unix % 86400;
        // Division rounds toward zero, so times before 1970 leave a negative rest. For -1 the day
        // 0 and second -1 become day -1 and second 86399, that is 1969-12-31T23:59:59.
        if (second < 0) {
            second += 86400;
            days -= 1;
        }
        // Days since 1970-01-01 to a civil date (the proleptic Gregorian calendar).
        const int64_t shifted = days + 719468;
        // An era is 400 years or 146097 days, after which the calendar repeats. For the reference
        // date, shifted is 11323 + 719468 = 730791, which gives era 5 and day 306 in it.
        const int64_t era = (shifted >= 0 ? shifted : shifted - 146096) / 146097;
        const int64_t dayOfEra = shifted - era * 146097;
        const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
        // Years start in March here, which puts the leap day at the end of the year, where it does
        // not move the other months.
        const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
        // Month 0 is March. Day 306 gives (1530 + 2) / 153 = 10 and, on the next line, 306 - 306 +
        // 1 = 1.
        const int64_t monthIndex = (5 * dayOfYear + 2) / 153;
        const int64_t day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
        // Index 10 becomes month 1. January and February close a March-based year, so the civil
        // year is one higher: 0 + 5 * 400 + 1 = 2001.
        const int64_t month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
        const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
        // The range check above keeps the year at four digits, so the text takes 20 characters and
        // the NUL.
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02dZ", static_cast<int>(year),
                      static_cast<int>(month), static_cast<int>(day), static_cast<int>(second / 3600),
                      static_cast<int>(second / 60 % 60), static_cast<int>(second % 60));
        return tagged("date", buffer, depth);
    }

    // Base64 in lines that narrow with the depth, as the library breaks them.
    bool data(const Data& bytes, size_t depth) {
        static constexpr char kAlphabet[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        indent(depth);
        append("<data>\n");
        // Capped at 8, because from 10 levels on 76 - 8 * depth would wrap below zero. The tags
        // themselves keep the full indentation.
        const size_t lineIndent = std::min<size_t>(depth, 8);
        // Each tab counts as 8 of 76 columns, and 4 characters carry 3 bytes: 57 bytes a line at
        // depth 0, 51 at depth 1, 9 from depth 8 on. Being a multiple of 3, it leaves padding to
        // the end of the last line.
        const size_t perLine = (76 - 8 * lineIndent) / 4 * 3;
        for (size_t start = 0; start < bytes.size(); start += perLine) {
            indent(lineIndent);
            const size_t end = std::min(bytes.size(), start + perLine);
            for (size_t i = start; i < end; i += 3) {
                // Bytes left on this line. Below 3, which happens only at the end of the data, the
                // missing bytes count as zero bits and are shown as '='.
                const uint32_t left = static_cast<uint32_t>(end - i);
                const uint32_t group = (uint32_t(bytes[i]) << 16) |
                                       (left > 1 ? uint32_t(bytes[i + 1]) << 8 : 0) |
                                       (left > 2 ? uint32_t(bytes[i + 2]) : 0);
                // The single byte 0x4d gives the indexes 19 and 16 and two paddings: "TQ==".
                const char encoded[4] = {kAlphabet[(group >> 18) & 63], kAlphabet[(group >> 12) & 63],
                                         left > 1 ? kAlphabet[(group >> 6) & 63] : '=',
                                         left > 2 ? kAlphabet[group & 63] : '='};
                append(std::string_view(encoded, 4));
            }
            append("\n");
        }
        indent(depth);
        append("</data>\n");
        return true;
    }

    // Writes one value with its indentation and line end, calling itself for contained values.
    // False means that the error is stored and the output is incomplete.
    bool element(const Value& value, size_t depth) {
        // Depth counts from 1 at the top value, as the reader's limit does.
        if (depth + 1 > _maxDepth)
            return fail(FoundationErrorCode::PropertyListLimitExceeded,
                        "value nested deeper than " + std::to_string(_maxDepth));
        switch (value.kind()) {
        case Value::Kind::Null:
            return fail(FoundationErrorCode::PropertyListUnwritable, "null has no property-list form");
        case Value::Kind::Error:
            return fail(FoundationErrorCode::PropertyListUnwritable, "an error has no property-list form");
        case Value::Kind::Boolean:
            indent(depth);
            append(*value.boolean() ? "<true/>\n" : "<false/>\n");
            return true;
        case Value::Kind::Signed:
        case Value::Kind::Unsigned: {
            // The longest integers, signed or unsigned, take 20 characters, so to_chars cannot run
            // out of room.
            char buffer[24];
            const auto result = value.kind() == Value::Kind::Signed
                                    ? std::to_chars(buffer, buffer + sizeof buffer, *value.int64())
                                    : std::to_chars(buffer, buffer + sizeof buffer, *value.uint64());
            return tagged("integer", std::string_view(buffer, static_cast<size_t>(result.ptr - buffer)),
                          depth);
        }
        case Value::Kind::Real:
            return real(*value.real(), depth);
        case Value::Kind::String:
            return string(*value.string(), kString, depth);
        case Value::Kind::URL:
            return string(value.url()->absoluteString(), kString, depth);
        case Value::Kind::Data:
            return data(*value.data(), depth);
        case Value::Kind::Date:
            return date(*value.date(), depth);
        case Value::Kind::Array: {
            const Array& array = *value.array();
            indent(depth);
            if (array.empty()) {
                append("<array/>\n");
                return true;
            }
            append("<array>\n");
            // The loop variable hides the method of the same name, hence this->.
            for (const Value& element : array)
                if (!this->element(element, depth + 1))
                    return false;
            indent(depth);
            append("</array>\n");
            return true;
        }
        case Value::Kind::Dictionary: {
            const Dictionary& dictionary = *value.dictionary();
            indent(depth);
            if (dictionary.empty()) {
                append("<dict/>\n");
                return true;
            }
            append("<dict>\n");
            for (const auto& [key, element] : dictionary) {
                // Key and value are siblings in the XML, so both stand one level deeper than the
                // dictionary.
                if (!string(key, kKey, depth + 1)) {
                    // Replaces the message about a string that text() has stored, so that the
                    // caller learns that a key was at fault.
                    _error = propertyListError(FoundationErrorCode::PropertyListUnwritable,
                                               "dictionary key with NUL or that is not UTF-8");
                    return false;
                }
                if (!this->element(element, depth + 1))
                    return false;
            }
            indent(depth);
            append("</dict>\n");
            return true;
        }
        }
        return fail(FoundationErrorCode::PropertyListUnwritable, "value of an unknown kind");
    }

    size_t _maxDepth;
    std::string* _out = nullptr;
    Error _error;
};

} // namespace

std::optional<Value> PropertyList::read(std::span<const uint8_t> bytes, Error* error,
                                        PropertyListFormat* format, const PropertyListLimits& limits) {
    // Every failure leaves through here. The error is optional for the caller, and one passed in
    // is left alone on success.
    const auto failed = [&](Error problem) -> std::optional<Value> {
        if (error)
            *error = std::move(problem);
        return std::nullopt;
    };
    if (bytes.empty())
        return failed(propertyListError(FoundationErrorCode::PropertyListCorrupt, "no bytes"));
    // The library takes 32-bit lengths, so a larger input is refused even where maxBytes would
    // allow it; the casts below would cut its size.
    if (bytes.size() > limits.maxBytes || bytes.size() > std::numeric_limits<uint32_t>::max())
        return failed(propertyListError(FoundationErrorCode::PropertyListLimitExceeded,
                                        "property list of " + std::to_string(bytes.size()) + " bytes"));

    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Whatever does not start with the magic is treated as XML, and checkXML or the parser then
    // refuses what is not.
    const bool binary = text.starts_with(kBinaryMagic);
    // Set before the contents are checked, so the caller learns the format even if reading fails
    // later. For empty or oversized input it is left as it was.
    if (format)
        *format = binary ? PropertyListFormat::Binary : PropertyListFormat::XML;

    plist_t root = nullptr;
    if (binary) {
        if (auto problem = BinaryCheck(bytes, limits).run())
            return failed(std::move(*problem));
        plist_from_bin(text.data(), static_cast<uint32_t>(text.size()), &root);
    } else {
        if (auto problem = checkXML(text, limits))
            return failed(std::move(*problem));
        const std::string terminated(text); // the library's XML scanner is safest on a C string
        plist_from_xml(terminated.c_str(), static_cast<uint32_t>(terminated.size()), &root);
    }
    // The library's return codes are not used; a root that is still null means that parsing
    // failed.
    if (!root)
        return failed(propertyListError(FoundationErrorCode::PropertyListCorrupt,
                                        binary ? "the binary property list could not be parsed"
                                               : "the XML property list could not be parsed"));
    // Applies the limits again, this time to the tree that the library really built.
    Reader reader(limits);
    // The Value holds copies, so the tree can be freed as soon as this returns.
    auto value = reader.convert(root, 1);
    // A converted tree is known to be within the depth limit, so the library's recursive free is safe
    // (and, unlike releaseTree, linear in the size of long arrays).
    if (value)
        plist_free(root);
    else
        releaseTree(root);
    if (!value)
        return failed(reader.error());
    return value;
}

std::optional<Value> PropertyList::read(std::string_view bytes, Error* error, PropertyListFormat* format,
                                        const PropertyListLimits& limits) {
    // Looks at the same characters as bytes, without copying them, and leaves the work to the
    // other overload.
    return read(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), error, format,
                limits);
}

std::optional<Data> PropertyList::write(const Value& value, PropertyListFormat format, Error* error) {
    if (format == PropertyListFormat::XML) {
        // Writing takes no limits from the caller; the default depth limit applies to both
        // formats.
        XMLWriter writer(PropertyListLimits{}.maxDepth);
        std::string text;
        // On failure the partial text is dropped here, so the caller gets a whole document or
        // nothing.
        if (!writer.write(value, text)) {
            if (error)
                *error = writer.error();
            return std::nullopt;
        }
        return Data(text.begin(), text.end());
    }
    // Builds the complete tree before any byte is written, so a value that cannot be stored fails
    // early.
    Writer writer(format, PropertyListLimits{}.maxDepth);
    Node root = writer.convert(value, 1);
    if (!root) {
        if (error)
            *error = writer.error();
        return std::nullopt;
    }
    char* bytes = nullptr;
    uint32_t length = 0;
    if (format == PropertyListFormat::Binary)
        plist_to_bin(root.get(), &bytes, &length);
    else
        plist_to_xml(root.get(), &bytes, &length);
    // The buffer is the library's allocation; this frees it on both ways out, after the bytes have
    // been copied into the result.
    const Malloced owned(bytes);
    if (!bytes) {
        if (error)
            *error =
                propertyListError(FoundationErrorCode::PropertyListUnwritable, "the library wrote nothing");
        return std::nullopt;
    }
    const auto* begin = reinterpret_cast<const uint8_t*>(bytes);
    return Data(begin, begin + length);
}

} // namespace kl
