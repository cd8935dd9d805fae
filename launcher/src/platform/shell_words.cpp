/*
 * Splits text into words in one left-to-right scan. It builds the current word in `word` and moves
 * it into `words` at each separator and at the end. `in_word` records whether a word has begun,
 * which lets an empty quoted pair like '' produce an empty word and keeps a `#` inside a word
 * literal.
 */
#include "platform/shell_words.hpp"

namespace corvantis::platform {

namespace {
bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\n'; }
constexpr std::string_view kMissingQuote = "missing closing quote";
}  // namespace

std::expected<std::vector<std::string>, std::string> split_shell_words(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const char c = text[i];
        // Only a `#` seen before any character of the current word opens a comment; the line feed
        // is left for the separator branch.
        if (!in_word && c == '#') {
            while (i < n && text[i] != '\n') ++i;
            continue;
        }
        if (is_separator(c)) {
            if (in_word) words.push_back(std::move(word));
            word.clear();
            in_word = false;
            ++i;
            continue;
        }
        if (c == '\'') {
            // Everything up to the next single quote is taken verbatim, backslashes and line feeds
            // included.
            const std::size_t close = text.find('\'', i + 1);
            if (close == std::string_view::npos) return std::unexpected(std::string(kMissingQuote));
            word.append(text.substr(i + 1, close - i - 1));
            in_word = true;
            i = close + 1;
            continue;
        }
        if (c == '"') {
            in_word = true;
            for (++i;; ) {
                if (i >= n) return std::unexpected(std::string(kMissingQuote));
                const char q = text[i];
                if (q == '"') {
                    ++i;
                    break;
                }
                // Any other backslash inside double quotes is kept, so "a\b" yields a\b; a
                // backslash that is the last character is also kept, and the loop then runs out
                // and reports the missing quote.
                if (q == '\\' && i + 1 < n) {
                    const char next = text[i + 1];
                    if (next == '"' || next == '$' || next == '`' || next == '\\') {
                        word.push_back(next);
                        i += 2;
                        continue;
                    }
                    if (next == '\n') {
                        i += 2;
                        continue;
                    }
                }
                word.push_back(q);
                ++i;
            }
            continue;
        }
        if (c == '\\') {
            if (i + 1 >= n) {
                word.push_back('\\');
                in_word = true;
                ++i;
            } else if (text[i + 1] == '\n') {
                i += 2;
            } else {
                word.push_back(text[i + 1]);
                in_word = true;
                i += 2;
            }
            continue;
        }
        word.push_back(c);
        in_word = true;
        ++i;
    }
    if (in_word) words.push_back(std::move(word));
    return words;
}

}  // namespace corvantis::platform
