// g++ 12 destroys the temporaries of a co_await inside a condition twice (`while (auto v = co_await ...)`,
// `if (x && co_await ...)`): a double free that only shows at run time, and only sometimes. Every source of
// the tree keeps the rule the runtime documents; this finds a break of it before it ships.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// The cast matters because std::isalnum is undefined for negative values, which a plain char can
// hold for non-ASCII bytes.
bool isWordCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// The text with comments, string and character literals blanked out (lines kept, for the report).
std::string codeOnly(const std::string& text) {
    std::string code = text;
    // One pass with a small state machine. Characters are overwritten in place and none are
    // removed, so offsets and line numbers in the result match the original text.
    enum { plain, lineComment, blockComment, stringLiteral, charLiteral } state = plain;
    for (size_t i = 0; i < code.size(); ++i) {
        const char c = code[i];
        const char next = i + 1 < code.size() ? code[i + 1] : '\0';
        switch (state) {
        case plain:
            if (c == '/' && next == '/')
                state = lineComment;
            else if (c == '/' && next == '*')
                state = blockComment;
            else if (c == 'R' && next == '"' && !(i > 0 && isWordCharacter(code[i - 1]))) {
                // A raw string: R"delimiter( ... )delimiter"
                const size_t open = code.find('(', i + 2);
                // With no opening parenthesis this is no raw string; the R is kept and scanning
                // goes on.
                if (open == std::string::npos)
                    continue;
                // For R"x(abc)x" the delimiter is the one character between the quote and the
                // parenthesis, so the text searched for is )x" and quotes or backslashes inside
                // the literal have no effect.
                const std::string end = ")" + code.substr(i + 2, open - i - 2) + "\"";
                const size_t close = code.find(end, open);
                // An unterminated raw string is blanked to the end of the text.
                const size_t stop = close == std::string::npos ? code.size() : close + end.size();
                for (size_t j = i; j < stop; ++j)
                    if (code[j] != '\n')
                        code[j] = ' ';
                // The loop's own increment then lands on the first character after the literal.
                i = stop - 1;
            } else if (c == '"')
                state = stringLiteral;
            else if (c == '\'' && !(i > 0 && std::isxdigit(static_cast<unsigned char>(code[i - 1]))))
                state = charLiteral; // not a digit separator (1'000)
            // Skips the blanking at the bottom of the loop, so code stays as it is, and so does
            // the quote that opens a literal.
            continue;
        case lineComment:
            if (c == '\n')
                state = plain;
            break;
        case blockComment:
            if (c == '*' && next == '/') {
                // Both characters of the end mark are consumed together; otherwise its slash could
                // pair with a following one and open a new comment.
                code[i] = code[i + 1] = ' ';
                ++i;
                state = plain;
                continue;
            }
            break;
        case stringLiteral:
        case charLiteral:
            // An escape takes the next character with it, so \" does not end the string. An
            // escaped newline is left for the next round, which keeps it for the line count.
            if (c == '\\') {
                code[i] = ' ';
                if (i + 1 < code.size() && code[i + 1] != '\n')
                    code[++i] = ' ';
                continue;
            }
            if (c == (state == stringLiteral ? '"' : '\'')) {
                state = plain;
                continue;
            }
            break;
        }
        if (code[i] != '\n')
            code[i] = ' ';
    }
    return code;
}

// "file:line: the condition" for each if/while/for/switch whose parenthesised part holds a co_await.
std::vector<std::string> coAwaitsInConditions(const fs::path& file, const std::string& code) {
    std::vector<std::string> found;
    // Each keyword gets its own pass over the text, so the results come grouped by keyword, not
    // sorted by line.
    for (const std::string keyword : {"if", "while", "for", "switch"}) {
        for (size_t at = code.find(keyword); at != std::string::npos; at = code.find(keyword, at + 1)) {
            const size_t after = at + keyword.size();
            // Accepts whole words only: the "if" inside "notify" has a word character before it
            // and is passed over.
            if ((at > 0 && isWordCharacter(code[at - 1])) ||
                (after < code.size() && isWordCharacter(code[after])))
                continue;
            size_t open = after;
            while (open < code.size() && std::isspace(static_cast<unsigned char>(code[open])))
                ++open;
            // `if constexpr (...)` puts a word before the parenthesis, so its 9 letters and the
            // space behind them are stepped over.
            if (keyword == "if" && code.compare(open, 9, "constexpr") == 0) {
                open += 9;
                while (open < code.size() && std::isspace(static_cast<unsigned char>(code[open])))
                    ++open;
            }
            if (open >= code.size() || code[open] != '(')
                continue;
            // Finds the matching parenthesis by counting: for "(f(x))" the depth goes 1, 2, 1, 0
            // and stops at the last one. If none matches, the condition runs to the end of the
            // text.
            int depth = 0;
            size_t close = open;
            for (; close < code.size(); ++close) {
                depth += code[close] == '(' ? 1 : code[close] == ')' ? -1 : 0;
                if (depth == 0)
                    break;
            }
            const std::string condition = code.substr(open, close - open + 1);
            const size_t awaitAt = condition.find("co_await");
            // co_await is 8 letters long, so a word character at offset 8 means a longer name such
            // as `co_awaited`.
            if (awaitAt == std::string::npos ||
                (awaitAt + 8 < condition.size() && isWordCharacter(condition[awaitAt + 8])))
                continue;
            const auto line = 1 + std::count(code.begin(), code.begin() + static_cast<long>(at), '\n');
            found.push_back(file.string() + ":" + std::to_string(line) + ": " + keyword + " " + condition);
        }
    }
    return found;
}

TEST(CoroutineRule, TheScannerFindsACoAwaitInEveryKindOfCondition) {
    const std::string code = codeOnly(R"sample(
        while (auto value = co_await stream.next()) {}
        if (ready && co_await isCancelled()) {}
        if constexpr (X) { for (int i = co_await count(); i < 3; ++i) {} }
        auto fine = co_await stream.next();
        if (!fine) {}
        // while (co_await in a comment) is no code
        const char* text = "if (co_await in a string)";
        if (co_awaited) {}
        auto raw = R"x(while (co_await in a raw string))x";
    )sample");
    const auto found = coAwaitsInConditions("sample.cpp", code);
    // The three are the `while`, the `if` with &&, and the `for` nested under `if constexpr`. The
    // `if` comes first because that keyword is searched first, although the `while` stands a line
    // above it.
    ASSERT_EQ(found.size(), 3u) << ::testing::PrintToString(found);
    EXPECT_EQ(found[0].rfind("sample.cpp:3: if", 0), 0u) << found[0];
}

TEST(CoroutineRule, NoSourceOfTheTreeAwaitsInsideACondition) {
    const char* sourceDirectory = std::getenv("KL_SOURCE_DIR");
    if (!sourceDirectory)
        GTEST_SKIP() << "KL_SOURCE_DIR says where the sources are (ctest sets it)";
    std::vector<std::string> found;
    size_t scanned = 0;
    for (const char* folder :
         {"Platform", "SettingsExtension", "IPC", "Daemon", "Apps", "tests", "bench", "fuzz"}) {
        const fs::path root = fs::path(sourceDirectory) / folder;
        if (!fs::is_directory(root))
            continue;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            const auto extension = entry.path().extension();
            if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h"))
                continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            ++scanned;
            // Blanking literals first also keeps the samples in this test's own raw string from
            // being reported when `tests` is scanned.
            for (auto& place :
                 coAwaitsInConditions(fs::relative(entry.path(), sourceDirectory), codeOnly(text.str())))
                found.push_back(std::move(place));
        }
    }
    // Guards against passing on an empty search, for instance when the variable points at a wrong
    // directory.
    EXPECT_GT(scanned, 100u);
    EXPECT_TRUE(found.empty()) << "write `auto value = co_await ...;` on a line of its own, then test it:\n"
                               << ::testing::PrintToString(found);
}

} // namespace
