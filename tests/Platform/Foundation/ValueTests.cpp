#include "Platform/Foundation/Value.h"
#include "Platform/Log/StringFormat.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

using kl::Array;
using kl::Data;
using kl::Date;
using kl::Dictionary;
using kl::Value;
using Kind = kl::Value::Kind;

const kl::URL kShare = *kl::URL::parse("smb://user:pa%20ss@nas.local/Backups");

TEST(Value, LiteralsMakeTheKindTheyLookLike) {
    struct Row {
        const char* name;
        Value value;
        Kind kind;
        std::string description;
    };
    const Row rows[] = {
        {"default", Value(), Kind::Null, "null"},
        {"nullptr", nullptr, Kind::Null, "null"},
        {"null C string", static_cast<const char*>(nullptr), Kind::Null, "null"},
        {"true", true, Kind::Boolean, "true"},
        {"int", 3, Kind::Signed, "3"},
        {"negative long", -5L, Kind::Signed, "-5"},
        {"least int64", std::numeric_limits<int64_t>::min(), Kind::Signed, "-9223372036854775808"},
        {"unsigned", 3u, Kind::Unsigned, "3"},
        {"greatest uint64", std::numeric_limits<uint64_t>::max(), Kind::Unsigned, "18446744073709551615"},
        {"real", 1.5, Kind::Real, "1.5"},
        {"whole real", 3.0, Kind::Real, "3.0"},
        {"float", 0.25f, Kind::Real, "0.25"},
        {"literal", "Backups", Kind::String, "Backups"},
        {"std::string", std::string("a\"b"), Kind::String, "a\"b"},
        {"data", Data{0x0a, 0xff}, Kind::Data, "<0aff>"},
        {"date", Date::fromTimeIntervalSinceReferenceDate(0), Kind::Date, "2001-01-01 00:00:00 +0000"},
        {"array", Array{1, "a", true}, Kind::Array, "[1, \"a\", true]"},
        {"empty array", Array{}, Kind::Array, "[]"},
        {"array in an array", Array{Value(Array{1})}, Kind::Array, "[[1]]"},
        {"dictionary", Dictionary{{"MessageID", 3}, {"Name", "x"}}, Kind::Dictionary,
         "{\"MessageID\": 3, \"Name\": \"x\"}"},
        {"empty dictionary", Dictionary{}, Kind::Dictionary, "{}"},
        {"URL", kShare, Kind::URL, "smb://user:********@nas.local/Backups"},
        {"error", kl::Error("KLTestDomain", 7), Kind::Error, "Error(KLTestDomain, 7, {})"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.value.kind(), row.kind) << row.name;
        EXPECT_EQ(row.value.description(), row.description) << row.name;
    }
}

TEST(Value, TypedQueriesAnswerAbsentForOtherKinds) {
    const Value boolean = true, number = 5, big = std::numeric_limits<uint64_t>::max(), negative = -1,
                real = 2.5, text = "x", bytes = Data{1}, date = Date::fromTimeIntervalSince1970(10),
                list = Array{1}, map = Dictionary{{"a", 1}}, url = kShare, error = kl::Error("D", 1);
    const Value* all[] = {&boolean, &number, &big,  &negative, &real, &text,
                          &bytes,   &date,   &list, &map,      &url,  &error};
    for (const Value* value : all) {
        const auto kind = value->kind();
        const bool integer = kind == Kind::Signed || kind == Kind::Unsigned;
        EXPECT_EQ(value->boolean().has_value(), kind == Kind::Boolean) << value->description();
        EXPECT_EQ(value->real().has_value(), kind == Kind::Real || integer) << value->description();
        EXPECT_EQ(value->date().has_value(), kind == Kind::Date) << value->description();
        EXPECT_EQ(value->string() != nullptr, kind == Kind::String) << value->description();
        EXPECT_EQ(value->data() != nullptr, kind == Kind::Data) << value->description();
        EXPECT_EQ(value->array() != nullptr, kind == Kind::Array) << value->description();
        EXPECT_EQ(value->dictionary() != nullptr, kind == Kind::Dictionary) << value->description();
        EXPECT_EQ(value->url() != nullptr, kind == Kind::URL) << value->description();
        EXPECT_EQ(value->error() != nullptr, kind == Kind::Error) << value->description();
        if (!integer) {
            EXPECT_FALSE(value->int64()) << value->description();
            EXPECT_FALSE(value->uint64()) << value->description();
        }
    }
    // Integers convert between signednesses only where the number fits.
    EXPECT_EQ(number.uint64(), 5u);
    EXPECT_EQ(Value(5u).int64(), 5);
    EXPECT_FALSE(big.int64());
    EXPECT_FALSE(negative.uint64());
    EXPECT_EQ(negative.int64(), -1);
    EXPECT_EQ(number.real(), 5.0);
}

TEST(Value, Equality) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        const char* name;
        Value a, b;
        bool equal;
    };
    const Row rows[] = {
        {"null", Value(), nullptr, true},
        {"null is not false", Value(), false, false},
        {"true is not 1", true, 1, false},
        {"signed and unsigned of one number", 3, 3u, true},
        {"-1 is not the greatest unsigned", -1, std::numeric_limits<uint64_t>::max(), false},
        {"integer is not real", 1, 1.0, false},
        {"NaN equals NaN", nan, nan, true},
        {"zeros", 0.0, -0.0, true},
        {"strings", "a", "b", false},
        {"data", Data{1, 2}, Data{1, 2}, true},
        {"dates", Date::fromTimeIntervalSince1970(1), Date::fromTimeIntervalSince1970(2), false},
        {"arrays keep order", Array{1, 2}, Array{2, 1}, false},
        {"dictionaries ignore order", Dictionary{{"a", 1}, {"b", 2}}, Dictionary{{"b", 2}, {"a", 1}}, true},
        {"dictionary values", Dictionary{{"a", 1}}, Dictionary{{"a", 2}}, false},
        {"dictionary sizes", Dictionary{{"a", 1}}, Dictionary{{"a", 1}, {"b", 1}}, false},
        {"nested", Array{Dictionary{{"a", Array{3u}}}}, Array{Dictionary{{"a", Array{3}}}}, true},
        {"URLs", kShare, *kl::URL::parse("smb://nas.local/Backups"), false},
        {"errors", kl::Error("D", 1, {{"k", 1}}), kl::Error("D", 1, {{"k", 1}}), true},
        {"error user infos", kl::Error("D", 1, {{"k", 1}}), kl::Error("D", 1), false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.a == row.b, row.equal) << row.name;
        EXPECT_EQ(row.b == row.a, row.equal) << row.name << " (reversed)";
    }
}

TEST(Value, CopiesAreDeepAndMovesLeaveNull) {
    Value original = Array{Dictionary{{"a", 1}}};
    Value copy = original;
    (*copy.array())[0].dictionary()->set("a", 2);
    EXPECT_EQ(original[0]["a"], 1);
    EXPECT_EQ(copy[0]["a"], 2);

    Value moved = std::move(original);
    EXPECT_TRUE(original.isNull()); // NOLINT(bugprone-use-after-move): the promise under test
    EXPECT_EQ(original.array(), nullptr);
    EXPECT_EQ(moved[0]["a"], 1);
}

TEST(Value, LookupsThroughContainersGiveNullWhenMissing) {
    const Value event = Dictionary{{"Destination", Dictionary{{"IDs", Array{"A", "B"}}}}};
    EXPECT_EQ(*event["Destination"]["IDs"][1].string(), "B");
    EXPECT_TRUE(event["Destination"]["IDs"][2].isNull());
    EXPECT_TRUE(event["Missing"]["IDs"].isNull());
    EXPECT_TRUE(event[0].isNull());
    EXPECT_TRUE(Value(3)["key"].isNull());
}

TEST(Dictionary, KeepsFirstInsertionOrderAndReplacesValues) {
    Dictionary options{{"ForceNewSession", true}, {"UIOption", "ForceUI"}, {"ForceNewSession", false}};
    options["AuthType"] = "Keelson";
    options.set("UIOption", "NoUI");
    EXPECT_EQ(options.keys(), (std::vector<std::string>{"ForceNewSession", "UIOption", "AuthType"}));
    EXPECT_EQ(options.description(),
              R"({"ForceNewSession": false, "UIOption": "NoUI", "AuthType": "Keelson"})");

    EXPECT_TRUE(options.contains("AuthType"));
    EXPECT_EQ(options.find("Missing"), nullptr);
    EXPECT_TRUE(options.value("Missing").isNull());
    EXPECT_FALSE(options.contains("Missing")); // value() does not add
    EXPECT_TRUE(options.erase("UIOption"));
    EXPECT_FALSE(options.erase("UIOption"));
    EXPECT_EQ(options.keys(), (std::vector<std::string>{"ForceNewSession", "AuthType"}));

    options.merge(Dictionary{{"AuthType", "Guest"}, {"PasswordOnly", true}});
    EXPECT_EQ(options.keys(), (std::vector<std::string>{"ForceNewSession", "AuthType", "PasswordOnly"}));
    EXPECT_EQ(options.value("AuthType"), "Guest");
}

// Large dictionaries keep an index; it must follow insertions, replacements and erasures.
TEST(Dictionary, LargeDictionariesFindEveryKeyAfterChanges) {
    Dictionary dictionary;
    for (int i = 0; i < 100; ++i)
        dictionary.set("key" + std::to_string(i), i);
    dictionary.set("key50", "replaced");
    EXPECT_TRUE(dictionary.erase("key10"));
    EXPECT_TRUE(dictionary.erase("key99"));
    dictionary["new"] = 1;

    EXPECT_EQ(dictionary.size(), 99u);
    for (int i = 0; i < 100; ++i) {
        const std::string key = "key" + std::to_string(i);
        if (i == 10 || i == 99)
            EXPECT_FALSE(dictionary.contains(key)) << key;
        else if (i == 50)
            EXPECT_EQ(dictionary.value(key), "replaced");
        else
            EXPECT_EQ(dictionary.value(key), i) << key;
    }
    EXPECT_EQ(dictionary.keys().back(), "new");
    EXPECT_EQ(dictionary.keys()[10], "key11");

    Dictionary copy = dictionary;
    EXPECT_EQ(copy.value("key98"), 98);
    EXPECT_EQ(copy, dictionary);
}

TEST(Value, DescriptionQuotesNestedStringsAndShortensData) {
    const Value value = Array{"line\n\"quoted\"\t\x01", Data(100, 0xab), Value(), 1e300,
                              std::numeric_limits<double>::infinity()};
    std::string firstBytes;
    for (int i = 0; i < 32; ++i)
        firstBytes += "ab";
    EXPECT_EQ(value.description(),
              "[\"line\\n\\\"quoted\\\"\\t\\u0001\", <" + firstBytes + "… (100 bytes)>, null, 1e+300, inf]");
}

TEST(Value, DescriptionHidesPasswordsAtAnyDepth) {
    const Value options = Dictionary{
        {"UserName", "alice"},
        {"Password", "s3cret"},
        {"Accounts", Array{Dictionary{{"Password", Data{1, 2}}}, Dictionary{{"Password", Array{"s3cret"}}}}},
        {"Share", kShare},
        {"Failure", kl::Error("D", 1, {{"Password", "s3cret"}})},
    };
    const std::string texts[] = {options.description(), options.dictionary()->description(),
                                 kl::stringWithFormat("options: %@", options)};
    for (const auto& text : texts) {
        EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
        EXPECT_EQ(text.find("pa%20ss"), std::string::npos) << text;
        EXPECT_NE(text.find("\"UserName\": \"alice\""), std::string::npos) << text;
        EXPECT_NE(text.find("\"Password\": \"********\""), std::string::npos) << text;
    }
    // A disk's encryption secret in a volume's options is hidden too; other keys that merely contain the
    // word are ordinary entries.
    EXPECT_EQ(Value(Dictionary{{"VolumeCryptoPassdata", Data{0x73, 0x33}}}).description(),
              R"({"VolumeCryptoPassdata": "********"})");
    EXPECT_EQ(Value(Dictionary{{"PasswordOnly", true}}).description(), R"({"PasswordOnly": true})");
}

TEST(Dictionary, RedactingPasswordSetsTheEntryEvenWhenAbsent) {
    const Dictionary result{{"UserName", "alice"}, {"Password", "s3cret"}};
    EXPECT_EQ(kl::descriptionRedactingPassword(result), R"({"UserName": "alice", "Password": "********"})");
    EXPECT_EQ(result.value("Password"), "s3cret"); // the caller's dictionary is left alone

    const Dictionary noPassword{{"UserName", "alice"}};
    EXPECT_EQ(kl::redactingPassword(noPassword).value("Password"), "********");
    EXPECT_EQ(kl::descriptionRedactingPassword({}), R"({"Password": "********"})");
}

} // namespace
