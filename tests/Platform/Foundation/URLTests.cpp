#include "Platform/Foundation/URL.h"
#include "Platform/Foundation/Value.h"
#include "Platform/Log/StringFormat.h"

#include <filesystem>
#include <map>
#include <unordered_set>

#include <gtest/gtest.h>

namespace {

using kl::URL;

URL url(std::string_view string) {
    auto parsed = URL::parse(string);
    EXPECT_TRUE(parsed) << string;
    return parsed.value_or(URL::fileURL("/"));
}

TEST(URL, ComponentsComeBackDecoded) {
    struct Row {
        const char* string;
        std::string scheme;
        std::optional<std::string> user, password, host;
        std::optional<uint16_t> port;
        std::string path, last, extension;
        bool directory, file;
    };
    const auto none = std::nullopt;
    const Row rows[] = {
        {"smb://user:pa%20ss@nas.local/Backups", "smb", "user", "pa ss", "nas.local", none, "/Backups",
         "Backups", "", false, false},
        {"afp://Jo%40home@nas.local:548/Time%20Machine/", "afp", "Jo@home", none, "nas.local", 548,
         "/Time Machine", "Time Machine", "", true, false},
        {"smb://u:@h/x", "smb", "u", "", "h", none, "/x", "x", "", false, false},
        {"http://[fe80::1]:8080/a/b.tar.gz?x=1#top", "http", none, none, "fe80::1", 8080, "/a/b.tar.gz",
         "b.tar.gz", "gz", false, false},
        {"smb://nas.local", "smb", none, none, "nas.local", none, "", "", "", false, false},
        {"file:///", "file", none, none, "", none, "/", "/", "", true, true},
        {"FILE:///Volumes/.hidden", "FILE", none, none, "", none, "/Volumes/.hidden", ".hidden", "", false,
         true},
        {"mailto:help@example.com", "mailto", none, none, none, none, "help@example.com", "help@example.com",
         "com", false, false},
    };
    for (const auto& row : rows) {
        const URL u = url(row.string);
        EXPECT_EQ(u.absoluteString(), row.string);
        EXPECT_EQ(u.scheme(), row.scheme) << row.string;
        EXPECT_EQ(u.user(), row.user) << row.string;
        EXPECT_EQ(u.password(), row.password) << row.string;
        EXPECT_EQ(u.host(), row.host) << row.string;
        EXPECT_EQ(u.port(), row.port) << row.string;
        EXPECT_EQ(u.path(), row.path) << row.string;
        EXPECT_EQ(u.lastPathComponent(), row.last) << row.string;
        EXPECT_EQ(u.pathExtension(), row.extension) << row.string;
        EXPECT_EQ(u.hasDirectoryPath(), row.directory) << row.string;
        EXPECT_EQ(u.isFileURL(), row.file) << row.string;
    }
    const URL web = url("http://[fe80::1]:8080/a/b.tar.gz?x=1#top");
    EXPECT_EQ(web.query(), "x=1");
    EXPECT_EQ(web.fragment(), "top");
    EXPECT_EQ(url("smb://nas.local/x").query(), std::nullopt);
}

TEST(URL, InvalidTextIsAbsent) {
    const char* rows[] = {
        "",
        "relative/path",
        "/absolute/path",
        "http://exa mple.com",
        "http://host/%zz",
        "smb://nas:99999/x",
        "smb://nas/Grüße",
        "smb://nas/\n",
        "://nas",
        "smb://[fe80::1/x",
    };
    for (const char* row : rows)
        EXPECT_FALSE(URL::parse(row)) << row;
    EXPECT_FALSE(URL::parse(std::string_view("smb://nas/a\0b", 13)));
}

TEST(URL, FileURLsEncodeEveryPathAndDecodeItBack) {
    struct Row {
        const char* path;
        const char* absolute;
    };
    const Row rows[] = {
        {"/media/My Backup/Disk #1/a%b.txt", "file:///media/My%20Backup/Disk%20%231/a%25b.txt"},
        {"/Volumes/Grüße?;=&+@:", "file:///Volumes/Gr%C3%BC%C3%9Fe%3F%3B%3D%26%2B%40%3A"},
        {"/", "file:///"},
    };
    for (const auto& row : rows) {
        const URL u = URL::fileURL(row.path);
        EXPECT_EQ(u.absoluteString(), row.absolute);
        EXPECT_EQ(u.path(), row.path);
        EXPECT_TRUE(u.isFileURL());
        EXPECT_EQ(URL::parse(u.absoluteString()), u) << "a file URL is a valid URL";
    }
    EXPECT_EQ(URL::fileURL("/media/My Backup/Disk #1/a%b.txt").lastPathComponent(), "a%b.txt");
    EXPECT_EQ(URL::fileURL("relative dir").path(),
              (std::filesystem::current_path() / "relative dir").string());
}

TEST(URL, DirectoryFlagEndsThePathInASlash) {
    const URL directory = URL::fileURL("/media/Backups", true);
    EXPECT_EQ(directory.absoluteString(), "file:///media/Backups/");
    EXPECT_TRUE(directory.hasDirectoryPath());
    EXPECT_EQ(directory.path(), "/media/Backups");
    EXPECT_EQ(directory.lastPathComponent(), "Backups");
    EXPECT_FALSE(URL::fileURL("/media/Backups").hasDirectoryPath());
    EXPECT_EQ(URL::fileURL("/media/Backups/", true).absoluteString(), "file:///media/Backups/");
}

TEST(URL, PathOperations) {
    struct Row {
        const char* name;
        URL actual;
        std::string expected;
    };
    const URL share = url("smb://user:pw@nas.local/Backups?mode=1#f");
    const Row rows[] = {
        {"append to a file URL", URL::fileURL("/media").appendingPathComponent("My Backup #1"),
         URL::fileURL("/media/My Backup #1").absoluteString()},
        {"append a directory", URL::fileURL("/media").appendingPathComponent("Disk", true),
         "file:///media/Disk/"},
        {"append to a directory", URL::fileURL("/media", true).appendingPathComponent("a"),
         "file:///media/a"},
        {"append several components", URL::fileURL("/").appendingPathComponent("/a b/c%/"),
         "file:///a%20b/c%25/"},
        {"append keeps query and fragment", share.appendingPathComponent("Mac"),
         "smb://user:pw@nas.local/Backups/Mac?mode=1#f"},
        {"append to an empty path", url("smb://nas.local").appendingPathComponent("Backups"),
         "smb://nas.local/Backups"},
        {"extension", url("file:///a/Mac").appendingPathExtension("sparsebundle"),
         "file:///a/Mac.sparsebundle"},
        {"extension of a directory", url("file:///a/Mac/").appendingPathExtension("backupbundle"),
         "file:///a/Mac.backupbundle/"},
        {"extension is encoded", url("file:///a/b").appendingPathExtension("x y/z"), "file:///a/b.x%20y%2Fz"},
        {"no extension for the root", url("file:///").appendingPathExtension("x"), "file:///"},
        {"parent", url("file:///a/b").deletingLastPathComponent(), "file:///a/"},
        {"parent of a directory", url("file:///a/b/").deletingLastPathComponent(), "file:///a/"},
        {"parent keeps query", share.deletingLastPathComponent(), "smb://user:pw@nas.local/?mode=1#f"},
        {"parent of the root", url("file:///").deletingLastPathComponent(), "file:///"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(row.actual.absoluteString(), row.expected) << row.name;
    EXPECT_EQ(url("file:///a/Mac").appendingPathExtension("sparsebundle").pathExtension(), "sparsebundle");
}

TEST(URL, EqualityOrderingAndHashingFollowTheString) {
    const URL a = url("smb://nas.local/A");
    const URL b = url("smb://nas.local/B");
    EXPECT_EQ(a, url("smb://nas.local/A"));
    EXPECT_NE(a, b);
    EXPECT_NE(url("smb://nas.local/A/"), a);
    EXPECT_LT(a, b);

    std::map<URL, int> byURL{{b, 2}, {a, 1}};
    EXPECT_EQ(byURL.begin()->second, 1);
    std::unordered_set<URL> set{a, b, url("smb://nas.local/A")};
    EXPECT_EQ(set.size(), 2u);
    EXPECT_TRUE(set.contains(url("smb://nas.local/").appendingPathComponent("B")));
}

TEST(URL, DescriptionNeverShowsThePassword) {
    const char* rows[] = {
        "smb://user:pa%20ss@nas.local/Backups",
        "smb://user:pa%3Ass@nas.local:445/Backups",
        "afp://:pa%20ss@[fe80::1]/Backups",
        "smb://user:pa%20ss@nas.local",
    };
    for (const char* row : rows) {
        const URL u = url(row);
        const std::string texts[] = {u.description(), kl::stringWithFormat("mountNetworkURL: %@", u),
                                     kl::Value(kl::Dictionary{{"URL", u}}).description()};
        for (const auto& text : texts) {
            EXPECT_EQ(text.find("pa%"), std::string::npos) << text;
            EXPECT_EQ(text.find("pa ss"), std::string::npos) << text;
            EXPECT_NE(text.find(":********@"), std::string::npos) << text;
        }
        EXPECT_EQ(u.absoluteString(), row) << "peers need the password";
    }
    EXPECT_EQ(url("smb://user@nas.local/Backups").description(), "smb://user@nas.local/Backups");
    EXPECT_EQ(url("smb://user:pa%20ss@nas.local/Backups").description(),
              "smb://user:********@nas.local/Backups");
}

} // namespace
