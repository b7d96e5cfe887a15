#include "Platform/Foundation/PropertyList.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <plist/plist.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using kl::Array;
using kl::Data;
using kl::Date;
using kl::Dictionary;
using kl::FoundationErrorCode;
using kl::PropertyList;
using kl::PropertyListFormat;
using kl::Value;
using Kind = kl::Value::Kind;

constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr uint64_t kUInt64Max = std::numeric_limits<uint64_t>::max();

std::string formatName(PropertyListFormat format) {
    return format == PropertyListFormat::XML ? "XML" : "binary";
}

Value roundTrip(const Value& value, PropertyListFormat format) {
    kl::Error error;
    const auto bytes = PropertyList::write(value, format, &error);
    EXPECT_TRUE(bytes) << formatName(format) << ": " << error.description();
    if (!bytes)
        return {};
    PropertyListFormat detected{};
    const auto read = PropertyList::read(*bytes, &error, &detected);
    EXPECT_TRUE(read) << formatName(format) << ": " << error.description();
    EXPECT_EQ(detected, format);
    return read.value_or(Value());
}

// A binary property list assembled by hand: objects in order, two-byte offsets, one-byte references.
Data binaryPropertyList(const std::vector<Data>& objects, uint8_t top = 0) {
    Data bytes{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    Data offsets;
    for (const auto& object : objects) {
        offsets.push_back(static_cast<uint8_t>(bytes.size() >> 8));
        offsets.push_back(static_cast<uint8_t>(bytes.size()));
        bytes.insert(bytes.end(), object.begin(), object.end());
    }
    const size_t table = bytes.size();
    bytes.insert(bytes.end(), offsets.begin(), offsets.end());
    Data trailer(32, 0);
    trailer[6] = 2;
    trailer[7] = 1;
    trailer[15] = static_cast<uint8_t>(objects.size());
    trailer[23] = top;
    trailer[30] = static_cast<uint8_t>(table >> 8);
    trailer[31] = static_cast<uint8_t>(table);
    bytes.insert(bytes.end(), trailer.begin(), trailer.end());
    return bytes;
}

std::string xmlPropertyList(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body + "</plist>";
}

const PropertyListFormat kFormats[] = {PropertyListFormat::XML, PropertyListFormat::Binary};

TEST(PropertyList, EveryKindRoundTripsInBothFormats) {
    Data allBytes;
    for (int i = 0; i < 256; ++i)
        allBytes.push_back(static_cast<uint8_t>(i));
    const Value document = Dictionary{
        {"Booleans", Array{true, false}},
        {"Integers", Array{0, 1, -5, 255, 65536, kInt64Min, kInt64Max, uint64_t(1) << 63, kUInt64Max}},
        {"Reals", Array{0.1, -2.5, 1e300, 5e-324, std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity(), std::nan("")}},
        {"Strings", Array{"", "plain", "Grüße", "日本語のディスク", "💾 Backups", "<&>\"' ]]> <!-- -->",
                          "tab\tnew\nline"}},
        {"Data", Array{Data{}, allBytes}},
        {"Dates",
         Array{Date::fromTimeIntervalSinceReferenceDate(0), Date::fromTimeIntervalSince1970(1'765'791'660),
               Date::fromTimeIntervalSinceReferenceDate(-86400 * 365)}},
        {"Empty", Dictionary{{"Array", Array{}}, {"Dictionary", Dictionary{}}}},
        {"Nested", Array{Value(Array{Value(Array{Dictionary{{"Deep", Array{1}}}})}), Array{1, Array{}}}},
        {"", "an empty key"},
        {"Ключ", "a unicode key"},
    };
    for (const auto format : kFormats) {
        const Value read = roundTrip(document, format);
        EXPECT_EQ(read, document) << formatName(format) << ": " << read.description();
        EXPECT_EQ(read.dictionary()->keys(), document.dictionary()->keys()) << formatName(format);
    }
}

TEST(PropertyList, IntegersKeepTheirSign) {
    struct Row {
        Value value;
        Kind kind;
    };
    const Row rows[] = {
        {-5, Kind::Signed},        {kInt64Min, Kind::Signed},           {0, Kind::Signed},
        {0u, Kind::Signed}, // an unsigned number that fits reads back signed, equal by value
        {kInt64Max, Kind::Signed}, {uint64_t(1) << 63, Kind::Unsigned}, {kUInt64Max, Kind::Unsigned},
    };
    for (const auto format : kFormats) {
        for (const auto& row : rows) {
            const Value read = roundTrip(Array{row.value}, format)[0];
            EXPECT_EQ(read.kind(), row.kind) << formatName(format) << " " << row.value.description();
            EXPECT_EQ(read, row.value) << formatName(format) << " " << row.value.description();
        }
    }
}

// Lists written elsewhere: the encoding alone decides the sign.
TEST(PropertyList, ForeignIntegersReadBySign) {
    struct Row {
        const char* name;
        Data bytes;
        Value expected;
        Kind kind;
    };
    const auto text = [](const std::string& body) {
        const std::string xml = xmlPropertyList(body);
        return Data(xml.begin(), xml.end());
    };
    const Row rows[] = {
        {"XML negative", text("<integer>-5</integer>"), -5, Kind::Signed},
        {"XML beyond int64", text("<integer>18446744073709551615</integer>"), kUInt64Max, Kind::Unsigned},
        {"binary 8-byte", binaryPropertyList({{0x13, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfb}}), -5,
         Kind::Signed},
        {"binary 16-byte",
         binaryPropertyList({{0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}}),
         kUInt64Max, Kind::Unsigned},
        {"binary 1-byte", binaryPropertyList({{0x10, 0xff}}), 255, Kind::Signed},
    };
    for (const auto& row : rows) {
        kl::Error error;
        const auto value = PropertyList::read(row.bytes, &error);
        ASSERT_TRUE(value) << row.name << ": " << error.description();
        EXPECT_EQ(*value, row.expected) << row.name;
        EXPECT_EQ(value->kind(), row.kind) << row.name;
    }
}

TEST(PropertyList, DatesKeepMicrosecondsInBinaryAndSecondsInXML) {
    struct Row {
        double seconds; // since 2001
        double xml;
    };
    const Row rows[] = {{1.25, 1},
                        {-9.5, -10},
                        {123456789.000001, 123456789},
                        {-2147483647, -2147483647},
                        {2147483647.5, 2147483647}};
    for (const auto& row : rows) {
        const Value date = Date::fromTimeIntervalSinceReferenceDate(row.seconds);
        const auto binary = roundTrip(date, PropertyListFormat::Binary).date();
        ASSERT_TRUE(binary) << row.seconds;
        EXPECT_NEAR(binary->timeIntervalSinceReferenceDate(), row.seconds, 1.5e-6) << row.seconds;
        const auto xml = roundTrip(date, PropertyListFormat::XML).date();
        ASSERT_TRUE(xml) << row.seconds;
        EXPECT_EQ(xml->timeIntervalSinceReferenceDate(), row.xml) << row.seconds;
    }
}

TEST(PropertyList, ValuesWithoutAPropertyListFormAreRefused) {
    struct Row {
        const char* name;
        Value value;
        FoundationErrorCode code;
    };
    Value deep = Array{};
    for (int i = 0; i < 200; ++i)
        deep = Array{deep};
    const Row rows[] = {
        {"null", Dictionary{{"Quota", Value()}}, FoundationErrorCode::PropertyListUnwritable},
        {"error", Array{kl::Error("D", 1)}, FoundationErrorCode::PropertyListUnwritable},
        {"NUL in a string", std::string("a\0b", 3), FoundationErrorCode::PropertyListUnwritable},
        {"NUL in a key", Dictionary{{std::string("a\0b", 3), 1}},
         FoundationErrorCode::PropertyListUnwritable},
        {"invalid UTF-8", "\xff\xfe", FoundationErrorCode::PropertyListUnwritable},
        {"date after 2069", Date::fromTimeIntervalSince1970(4'102'444'800),
         FoundationErrorCode::PropertyListUnwritable},
        {"date before 1932", Date::fromTimeIntervalSince1970(-2'208'988'800),
         FoundationErrorCode::PropertyListUnwritable},
        {"infinite date", Date::fromTimeIntervalSince1970(INFINITY),
         FoundationErrorCode::PropertyListUnwritable},
        {"too deep", deep, FoundationErrorCode::PropertyListLimitExceeded},
    };
    for (const auto format : kFormats) {
        for (const auto& row : rows) {
            kl::Error error;
            EXPECT_FALSE(PropertyList::write(row.value, format, &error)) << row.name;
            EXPECT_TRUE(error.is(kl::kFoundationErrorDomain, row.code))
                << row.name << ": " << error.description();
            EXPECT_TRUE(error.userInfo().value(kl::kDebugDescriptionKey).string()) << row.name;
        }
    }
}

TEST(PropertyList, URLsAreWrittenAsTheirAbsoluteString) {
    const auto url = *kl::URL::parse("smb://user:pa%20ss@nas.local/Backups");
    for (const auto format : kFormats)
        EXPECT_EQ(roundTrip(Dictionary{{"URL", url}}, format)["URL"], url.absoluteString())
            << formatName(format);
}

TEST(PropertyList, LimitsBoundDepthAndCountInBothFormats) {
    kl::PropertyListLimits limits;
    limits.maxDepth = 3;
    limits.maxObjects = 6;
    struct Row {
        const char* name;
        Value value;
        bool readable;
    };
    const Row rows[] = {
        {"three deep", Array{Value(Array{Value(Array{})})}, true},
        {"three deep with a leaf", Array{Value(Array{"leaf"})}, true},
        {"four deep", Array{Value(Array{Value(Array{1})})}, false},
        {"six values", Array{1, 2, 3, 4, 5}, true},
        {"seven values", Array{1, 2, 3, 4, 5, 6}, false},
        {"keys count", Dictionary{{"a", 1}, {"b", 2}, {"c", 3}}, false},
    };
    for (const auto format : kFormats) {
        for (const auto& row : rows) {
            const auto bytes = PropertyList::write(row.value, format);
            ASSERT_TRUE(bytes);
            kl::Error error;
            const auto read = PropertyList::read(*bytes, &error, nullptr, limits);
            EXPECT_EQ(read.has_value(), row.readable) << formatName(format) << " " << row.name;
            if (!row.readable) {
                EXPECT_TRUE(
                    error.is(kl::kFoundationErrorDomain, FoundationErrorCode::PropertyListLimitExceeded))
                    << formatName(format) << " " << row.name << ": " << error.description();
            }
        }
    }
}

Data text(const std::string& string) {
    return Data(string.begin(), string.end());
}

Data nestedXML(int depth) {
    std::string body;
    for (int i = 0; i < depth; ++i)
        body += "<array>";
    for (int i = 0; i < depth; ++i)
        body += "</array>";
    return text(xmlPropertyList(body));
}

// Arrays that each hold the next one twice: few bytes, 2^depth values once expanded.
Data binaryExpansionBomb(int depth) {
    std::vector<Data> objects;
    for (int i = 0; i < depth; ++i)
        objects.push_back({0xa2, static_cast<uint8_t>(i + 1), static_cast<uint8_t>(i + 1)});
    objects.push_back({0x09});
    return binaryPropertyList(objects);
}

Data binaryNesting(int depth) {
    std::vector<Data> objects;
    for (int i = 0; i < depth; ++i)
        objects.push_back({0xa1, static_cast<uint8_t>(i + 1)});
    objects.push_back({0x09});
    return binaryPropertyList(objects);
}

Data fromHex(std::string_view hex) {
    Data bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return bytes;
}

// Found by fuzz/PropertyListFuzz: a dictionary key holding NUL made the library abort.
const Data kFuzzKeyWithNul = fromHex(
    "62706c6973743030d30102030405065d44657374696e616b65796e4944594d6573736167704f4965025774696f6e73570000009d"
    "3132"
    "331003d30708090a0b0c5f100f466f7263654e657753657373696f6e5551756f74615855494f7074696f6e0913000000746a5288"
    "0054"
    "4e6f5549080f1d272f3739405258610f1d272f313840000101000000000000000d00000000000000000000000000000070");

Data withTrailerByte(Data bytes, size_t fromEnd, uint8_t value) {
    bytes[bytes.size() - fromEnd] = value;
    return bytes;
}

TEST(PropertyList, MalformedInputGivesAnErrorNotACrash) {
    const Data valid =
        *PropertyList::write(Dictionary{{"Name", "Backups"}, {"Size", 1}}, PropertyListFormat::Binary);
    const Data truncated(valid.begin(), valid.end() - 10);
    Data wrongMagic = valid;
    wrongMagic[7] = '1';
    Data offsetIntoHeader = binaryPropertyList({{0x09}});
    offsetIntoHeader[10] = 2; // the low byte of the offset table's only entry
    const auto corrupt = FoundationErrorCode::PropertyListCorrupt;
    const auto limit = FoundationErrorCode::PropertyListLimitExceeded;
    struct Row {
        const char* name;
        Data bytes;
        FoundationErrorCode code;
    };
    const Row rows[] = {
        {"empty", Data{}, corrupt},
        {"garbage", text("hello, world"), corrupt},
        {"binary zeros", Data(64, 0), corrupt},
        {"truncated binary", truncated, corrupt},
        {"wrong binary magic", wrongMagic, corrupt},
        {"header only", text("bplist00"), corrupt},
        {"offset size zero", withTrailerByte(valid, 26, 0), corrupt},
        {"reference size nine", withTrailerByte(valid, 25, 9), corrupt},
        {"offset table past the end", withTrailerByte(valid, 1, 0xff), corrupt},
        {"top object missing", withTrailerByte(valid, 9, 0x7f), corrupt},
        {"object offset into the header", offsetIntoHeader, corrupt},
        {"reference to a missing object", binaryPropertyList({{0xa1, 0x05}}), corrupt},
        {"huge declared data length",
         binaryPropertyList({{0x4f, 0x13, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}}), corrupt},
        {"huge declared array count", binaryPropertyList({{0xaf, 0x13, 0x40, 0, 0, 0, 0, 0, 0, 0}}), corrupt},
        {"huge declared string length", binaryPropertyList({{0x6f, 0x12, 0x7f, 0xff, 0xff, 0xff}}), corrupt},
        {"unknown marker", binaryPropertyList({{0x70}}), corrupt},
        {"UID", binaryPropertyList({{0x80, 0x01}}), corrupt},
        {"unpaired high surrogate", binaryPropertyList({{0x61, 0xd8, 0x00}}), corrupt},
        {"unpaired low surrogate", binaryPropertyList({{0x62, 0x00, 0x41, 0xdc, 0x00}}), corrupt},
        {"reversed surrogates", binaryPropertyList({{0x62, 0xdc, 0x00, 0xd8, 0x00}}), corrupt},
        {"fuzzed key holding NUL", kFuzzKeyWithNul, corrupt},
        {"ASCII key holding NUL", binaryPropertyList({{0xd1, 0x01, 0x02}, {0x52, 'a', 0x00}, {0x09}}),
         corrupt},
        {"UTF-16 key holding NUL", binaryPropertyList({{0xd1, 0x01, 0x02}, {0x61, 0x00, 0x00}, {0x09}}),
         corrupt},
        {"key that is no string", binaryPropertyList({{0xd1, 0x01, 0x02}, {0x10, 0x07}, {0x09}}), corrupt},
        {"XML key holding NUL", text(xmlPropertyList(std::string("<dict><key>a\0b</key><true/></dict>", 34))),
         corrupt},
        {"array holding itself", binaryPropertyList({{0xa1, 0x00}}), limit},
        {"deep binary nesting", binaryNesting(200), limit},
        {"binary expansion bomb", binaryExpansionBomb(40), limit},
        {"deep XML nesting", nestedXML(100000), limit},
        {"XML unclosed", text(xmlPropertyList("<array><string>x</string>")), corrupt},
        {"XML truncated", text("<?xml version=\"1.0\"?><plist><dict><key>a</key><str"), corrupt},
        {"XML unknown element", text(xmlPropertyList("<widget/>")), corrupt},
        {"XML closing first", text("</array></array><plist><true/></plist>"), corrupt},
        {"XML unterminated comment", text(xmlPropertyList("<!-- <array>")), corrupt},
        {"XML quoted bracket", text("<plist version=\"1>\"><array a=\"/>\"><true/></array></plist>"),
         corrupt},
        {"XML invalid UTF-8", text(xmlPropertyList("<string>\xff\xfe</string>")), corrupt},
        {"XML date out of range", text(xmlPropertyList("<date>1850-01-01T00:00:00Z</date>")), corrupt},
        {"XML NUL reference", text(xmlPropertyList("<string>&#0;</string>")), corrupt},
    };
    for (const auto& row : rows) {
        kl::Error error;
        EXPECT_FALSE(PropertyList::read(row.bytes, &error)) << row.name;
        EXPECT_TRUE(error.is(kl::kFoundationErrorDomain, row.code))
            << row.name << ": " << error.description();
    }
}

TEST(PropertyList, SizeLimitIsCheckedBeforeParsing) {
    kl::PropertyListLimits limits;
    limits.maxBytes = 100;
    const auto bytes = PropertyList::write(Array{std::string(200, 'x')}, PropertyListFormat::XML);
    kl::Error error;
    EXPECT_FALSE(PropertyList::read(*bytes, &error, nullptr, limits));
    EXPECT_TRUE(error.is(kl::kFoundationErrorDomain, FoundationErrorCode::PropertyListLimitExceeded));
    EXPECT_TRUE(PropertyList::read(*bytes));
}

// Comments, CDATA and declarations are not elements: the depth check must not count or skip them wrongly.
TEST(PropertyList, XMLCommentsAndSectionsAreSkippedLikeTheParserSkipsThem) {
    const std::string xml =
        "<?xml version=\"1.0\"?><!DOCTYPE plist><plist version=\"1.0\"><!-- </array> -->"
        "<array><string><![CDATA[<array></array>]]></string><!-- <array> --></array></plist>";
    kl::PropertyListLimits limits;
    limits.maxDepth = 2;
    kl::Error error;
    const auto value = PropertyList::read(xml, &error, nullptr, limits);
    ASSERT_TRUE(value) << error.description();
    EXPECT_EQ(*value, Array{"<array></array>"});
}

} // namespace

namespace {

// The XML the library itself writes for a value: its tree from our binary form (which keeps every kind the
// XML form has), then its own XML writer.
std::string libraryXML(const Value& value) {
    const auto binary = PropertyList::write(value, PropertyListFormat::Binary);
    if (!binary)
        return "(no binary form)";
    plist_t root = nullptr;
    plist_from_bin(reinterpret_cast<const char*>(binary->data()), static_cast<uint32_t>(binary->size()),
                   &root);
    if (!root)
        return "(the library could not read the binary form)";
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root, &xml, &length);
    plist_free(root);
    std::string text(xml ? xml : "", xml ? length : 0);
    std::free(xml);
    return text;
}

// Values that are easy to get wrong in XML text. Dates are whole seconds: the XML form keeps no fraction.
std::vector<std::pair<std::string, Value>> trickyValues() {
    Data allBytes;
    for (int i = 0; i < 256; ++i)
        allBytes.push_back(static_cast<uint8_t>(i));
    std::string controls;
    for (char c = 1; c < 0x20; ++c)
        controls.push_back(c);
    controls.push_back(0x7f);
    Value deep = Array{Data{1, 2, 3}, Data(allBytes.begin(), allBytes.begin() + 100)};
    for (int i = 0; i < 12; ++i)
        deep = Array{deep, Dictionary{{"level", i}}};
    return {
        {"control characters", Array{controls, "\r\n", "\t"}},
        {"markup", Array{"<&>\"' ]]> <!-- --> &amp; <![CDATA[x]]>", "a>b", "&"}},
        {"non-BMP text", Array{"💾 Backups", "𝄞", "日本語のディスク", "Grüße"}},
        {"integers", Array{0, 1, -1, -5, kInt64Min, kInt64Max, uint64_t(1) << 63, kUInt64Max, 255, 65536}},
        {"reals", Array{0.0, -0.0, 0.1, -2.5, 3.0, 1e300, 1e21, 123456.0, 5e-324, 1e-310, 1.0 / 3,
                        std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                        std::nan("")}},
        {"dates",
         Array{Date::fromTimeIntervalSinceReferenceDate(0), Date::fromTimeIntervalSinceReferenceDate(-1),
               Date::fromTimeIntervalSinceReferenceDate(-86400 * 365 - 1),
               Date::fromTimeIntervalSinceReferenceDate(-2147483647),
               Date::fromTimeIntervalSinceReferenceDate(2147483647),
               Date::fromTimeIntervalSince1970(951782400), // 2000-02-29
               Date::fromTimeIntervalSince1970(1'765'791'660)}},
        {"data", Array{Data{}, Data{0}, Data{0, 1}, allBytes, Data(allBytes.begin(), allBytes.begin() + 57)}},
        {"empty containers", Dictionary{{"a", Array{}}, {"d", Dictionary{}}, {"s", ""}, {"x", Data{}}}},
        {"nested and deep data", Dictionary{{"deep", deep}}},
        {"keys needing escapes",
         Dictionary{
             {"<key> & </key>", 1}, {"", "empty"}, {"tab\tkey", true}, {"Ключ 💾", false}, {"\x01", Array{}}}},
        {"a string alone", "top"},
        {"a date alone", Date::fromTimeIntervalSinceReferenceDate(86400)},
        {"data alone", allBytes},
        {"an empty array alone", Array{}},
    };
}

// What the XML form keeps of a value: dates to the second, -0 as 0.
Value asXMLKeepsIt(const Value& value) {
    if (const auto date = value.date(); date && value.kind() == Kind::Date)
        return Date::fromTimeIntervalSinceReferenceDate(std::floor(date->timeIntervalSinceReferenceDate()));
    if (const Array* array = value.array()) {
        Array out;
        for (const Value& element : *array)
            out.push_back(asXMLKeepsIt(element));
        return out;
    }
    if (const Dictionary* dictionary = value.dictionary()) {
        Dictionary out;
        for (const auto& [key, element] : *dictionary)
            out.set(key, asXMLKeepsIt(element));
        return out;
    }
    return value;
}

} // namespace

// The XML writer is our own; what it writes must be what the library writes and reads back.
TEST(PropertyList, XMLIsTheDocumentTheLibraryWritesAndReadsBack) {
    for (const auto& [name, value] : trickyValues()) {
        kl::Error error;
        const auto written = PropertyList::write(value, PropertyListFormat::XML, &error);
        ASSERT_TRUE(written) << name << ": " << error.description();
        const std::string text(written->begin(), written->end());
        EXPECT_EQ(text, libraryXML(value)) << name;

        plist_t root = nullptr;
        plist_from_xml(text.c_str(), static_cast<uint32_t>(text.size()), &root);
        EXPECT_TRUE(root) << name << ": the library cannot read it";
        plist_free(root);
        const auto read = PropertyList::read(*written, &error);
        ASSERT_TRUE(read) << name << ": " << error.description();
        EXPECT_EQ(*read, asXMLKeepsIt(value)) << name << ": " << read->description();
    }
}

TEST(PropertyList, XMLWriterRefusesWhatTheLibraryCannotHold) {
    const Value tooDeep = [] {
        Value value = Array{};
        for (int i = 0; i < 200; ++i)
            value = Array{value};
        return value;
    }();
    struct Row {
        const char* name;
        Value value;
        FoundationErrorCode code;
    };
    const Row rows[] = {
        {"NUL in a string", Array{std::string("a\0b", 3)}, FoundationErrorCode::PropertyListUnwritable},
        {"NUL in a key", Dictionary{{std::string("k\0", 2), 1}}, FoundationErrorCode::PropertyListUnwritable},
        {"not UTF-8", Array{std::string("\xff\xfe")}, FoundationErrorCode::PropertyListUnwritable},
        {"a lone surrogate", Array{std::string("\xed\xa0\x80")}, FoundationErrorCode::PropertyListUnwritable},
        {"null inside", Dictionary{{"k", Value()}}, FoundationErrorCode::PropertyListUnwritable},
        {"a date before 1932", Date::fromTimeIntervalSinceReferenceDate(-2147483648.0),
         FoundationErrorCode::PropertyListUnwritable},
        {"a date after 2069", Date::fromTimeIntervalSinceReferenceDate(2147483648.0),
         FoundationErrorCode::PropertyListUnwritable},
        {"nested too deep", tooDeep, FoundationErrorCode::PropertyListLimitExceeded},
    };
    for (const auto& row : rows) {
        kl::Error error;
        EXPECT_FALSE(PropertyList::write(row.value, PropertyListFormat::XML, &error)) << row.name;
        EXPECT_EQ(error.domain(), kl::kFoundationErrorDomain) << row.name;
        EXPECT_EQ(error.code(), static_cast<int64_t>(row.code)) << row.name;
    }
}

// Every property list of the demo world, written again by our writer, is what the library writes for it.
TEST(PropertyList, TheDemoWorldsFilesAreWrittenAsTheLibraryWritesThem) {
    namespace fs = std::filesystem;
    const char* binaryDirectory = std::getenv("KL_BINARY_DIR");
    const fs::path program =
        binaryDirectory ? fs::path(binaryDirectory) / "bin" / "keelson-world" : fs::path();
    if (program.empty() || !fs::exists(program))
        GTEST_SKIP() << "keelson-world is not built here";
    const fs::path world = fs::temp_directory_path() / ("kl-plist-demo-" + std::to_string(::getpid()));
    fs::remove_all(world);
    const std::string command = program.string() + " create-demo '" + world.string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(world)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".plist")
            continue;
        ++files;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string original((std::istreambuf_iterator<char>(in)), {});
        kl::Error error;
        const auto value = PropertyList::read(original, &error);
        ASSERT_TRUE(value) << entry.path() << ": " << error.description();
        const auto written = PropertyList::write(*value, PropertyListFormat::XML, &error);
        ASSERT_TRUE(written) << entry.path() << ": " << error.description();
        EXPECT_EQ(std::string(written->begin(), written->end()), libraryXML(*value)) << entry.path();
        const auto read = PropertyList::read(*written, &error);
        ASSERT_TRUE(read) << entry.path() << ": " << error.description();
        EXPECT_EQ(*read, asXMLKeepsIt(*value)) << entry.path();
    }
    fs::remove_all(world);
    EXPECT_GE(files, 5u) << "the demo world has its preferences, disks and servers";
}
