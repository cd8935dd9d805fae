/*
 * Helpers around the generated container messages. They provide base-name filtering with a small
 * glob matcher, an Entry view that lets one visitor cover directories, files and links, and checks
 * over a whole container. Validate and EnsureEqual compare paths across the lists.
 * AssertCaseInsensitiveSafe folds every path into one packed key buffer and sorts indices to find
 * clashes. check_safe refuses unsafe paths and entries below links. FixPermissions reads each
 * file's first bytes through the pool by file position and closes the pool afterwards, and the
 * rest prints modes, sizes and paths.
 */
#include "stow/container/container.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "pelto/core/humanize.hpp"
#include "stow/paths.hpp"
#include "stow/pool.hpp"

namespace pelto::container {

// Each pattern is matched against a single base name by glob_match, case-sensitively, so ".git"
// skips ".git" but not ".GIT"; "._*" is the one wildcard entry.
const std::array<std::string_view, 8> baseIgnoredPaths = {
    ".git", ".hg", ".svn", ".DS_Store", "__MACOSX", "._*", "Thumbs.db", ".vosk",
};

bool glob_match(std::string_view pattern, std::string_view name) {
    // Iterative wildcard match with a single backtrack point.
    std::size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = n;
        } else if (p < pattern.size() && pattern[p] == name[n]) {
            ++p;
            ++n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

FilterResult KeepAllFilter(std::string_view) { return FilterResult::keep; }

// Callers pass only the last path element, so a pattern can never match across a slash.
FilterResult PresetFilter(std::string_view base_name) {
    for (auto pattern : baseIgnoredPaths) {
        if (glob_match(pattern, base_name)) return FilterResult::skip;
    }
    return FilterResult::keep;
}

// --- Entry ----------------------------------------------------------------------

std::string Entry::path() const {
    // Each constructor sets exactly one pointer, so the first non-null one is the entry's kind; a
    // default Entry yields an empty path and mode 0.
    if (f_) return f_->path();
    if (d_) return d_->path();
    if (s_) return s_->path();
    return {};
}

void Entry::set_path(std::string p) {
    if (f_) f_->set_path(std::move(p));
    else if (d_) d_->set_path(std::move(p));
    else if (s_) s_->set_path(std::move(p));
}

std::uint32_t Entry::mode() const {
    if (f_) return f_->mode();
    if (d_) return d_->mode();
    if (s_) return s_->mode();
    return 0;
}

void Entry::set_mode(std::uint32_t m) {
    if (f_) f_->set_mode(m);
    else if (d_) d_->set_mode(m);
    else if (s_) s_->set_mode(m);
}

// Only files carry size and offset, and only links a dest; the other kinds report zero or an empty
// string.
std::int64_t Entry::size() const { return f_ ? f_->size() : 0; }
std::int64_t Entry::offset() const { return f_ ? f_->offset() : 0; }
std::string Entry::dest() const { return s_ ? s_->dest() : std::string(); }

std::string Entry::ToString() const {
    if (f_) return container::ToString(*f_);
    if (d_) return container::ToString(*d_);
    if (s_) return container::ToString(*s_);
    return {};
}

// Views point into the container's own lists, so a visitor that changes path or mode edits the
// container in place; Stop ends the whole walk at once.
void ForEachEntry(Container& c, const std::function<ForEachOutcome(Entry&)>& visit) {
    for (auto& d : *c.mutable_dirs()) {
        Entry e(&d);
        if (visit(e) == ForEachOutcome::Stop) return;
    }
    for (auto& f : *c.mutable_files()) {
        Entry e(&f);
        if (visit(e) == ForEachOutcome::Stop) return;
    }
    for (auto& s : *c.mutable_symlinks()) {
        Entry e(&s);
        if (visit(e) == ForEachOutcome::Stop) return;
    }
}

void ForEachEntry(const Container& c, const std::function<ForEachOutcome(const Entry&)>& visit) {
    // The entry view is only read through a const reference here.
    ForEachEntry(const_cast<Container&>(c), [&](Entry& e) { return visit(e); });
}

// --- checks -----------------------------------------------------------------------

Result<> Validate(const Container& c) {
    // Paths are checked across all three kinds together, so a file and a directory with one path
    // clash too. With three entries on one path, the stored text is replaced each time, so the
    // problems read file/link and then link/dir.
    std::unordered_map<std::string, std::string> seen;  // path -> ToString of the entry
    std::vector<std::string> problems;
    auto check = [&](const std::string& path, std::string text) {
        auto it = seen.find(path);
        if (it != seen.end()) {
            problems.push_back("Two entries have the same name:\n" + it->second + "\n" + text);
            it->second = std::move(text);
        } else {
            seen.emplace(path, std::move(text));
        }
    };
    for (const auto& f : c.files()) check(f.path(), ToString(f));
    for (const auto& s : c.symlinks()) check(s.path(), ToString(s));
    for (const auto& d : c.dirs()) check(d.path(), ToString(d));
    // All problems are joined by blank lines into one error instead of stopping at the first.
    if (problems.empty()) return {};
    std::string text = "Invalid container, found the following problems:\n";
    for (std::size_t i = 0; i < problems.size(); ++i) {
        if (i > 0) text += "\n\n";
        text += problems[i];
    }
    return fail(std::move(text));
}

Result<> EnsureEqual(const Container& c1, const Container& c2) {
    auto str = [](auto v) { return std::to_string(v); };
    {
        // Each kind is compared on its own and regardless of list order, as both sides are sorted
        // before a position-by-position pass; the first difference ends the check.
        std::vector<std::string> a, b;
        for (const auto& d : c1.dirs()) a.push_back(d.path());
        for (const auto& d : c2.dirs()) b.push_back(d.path());
        // Counts are compared first, which also keeps the indexed loop inside both vectors.
        if (a.size() != b.size())
            return fail("expected " + str(a.size()) + " dirs, got " + str(b.size()) + " dirs");
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (a[i] != b[i]) return fail("expected dir " + str(i) + " to be " + a[i] + ", was " + b[i]);
        }
    }
    {
        using Link = std::pair<std::string, std::string>;
        std::vector<Link> a, b;
        for (const auto& s : c1.symlinks()) a.emplace_back(s.path(), s.dest());
        for (const auto& s : c2.symlinks()) b.emplace_back(s.path(), s.dest());
        if (a.size() != b.size())
            return fail("expected " + str(a.size()) + " symlinks, got " + str(b.size()) + " symlinks");
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (a[i].first != b[i].first)
                return fail("expected symlink " + str(i) + " to be " + a[i].first + ", was " + b[i].first);
            // The paths agree at this point, so a target mismatch is reported by path rather than
            // by index.
            if (a[i].second != b[i].second)
                return fail("expected symlink " + a[i].first + " to point to " + a[i].second + ", pointed to " +
                            b[i].second);
        }
    }
    {
        using Sized = std::pair<std::string, std::int64_t>;
        std::vector<Sized> a, b;
        for (const auto& f : c1.files()) a.emplace_back(f.path(), f.size());
        for (const auto& f : c2.files()) b.emplace_back(f.path(), f.size());
        if (a.size() != b.size())
            return fail("expected " + str(a.size()) + " files, got " + str(b.size()) + " files");
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (a[i].first != b[i].first)
                return fail("expected file " + str(i) + " to be " + a[i].first + ", was " + b[i].first);
            // Only sizes are compared, not content, mode or offset.
            if (a[i].second != b[i].second)
                return fail("expected file " + a[i].first + " to have size " + str(a[i].second) + ", had size " +
                            str(b[i].second));
        }
    }
    return {};
}

namespace {

// Unicode simple lower-case mapping through the C.UTF-8 locale's tables;
// ASCII only when that locale is missing.
char32_t lower(char32_t cp) {
    // The locale is created once, on the first call, and kept for the process; newlocale gives
    // null when C.UTF-8 is unavailable, and then only A to Z are lowered.
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (loc != static_cast<locale_t>(nullptr)) return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
    if (cp >= 'A' && cp <= 'Z') return cp + ('a' - 'A');
    return cp;
}

// Appends s with each code point lowered, in UTF-8; a byte that is not part of
// valid UTF-8 is written as 0xFF and itself (0xFF never occurs in UTF-8), so two
// names give the same key exactly when they differ only in letter case.
void append_fold_key(std::string& out, std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the sequence length: 0xxxxxxx gives 1, 110xxxxx 2, 1110xxxx 3,
        // 11110xxx 4; a continuation byte or anything else gives 0 and is escaped.
        std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        // A bad or truncated sequence is escaped one byte at a time, so the bytes after it are
        // looked at again as possible lead bytes.
        if (len == 0 || i + len > s.size() || !stow::valid_utf8(s.substr(i, len))) {
            out.push_back('\xFF');
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // The lead byte's payload bits come first, then 6 bits from each continuation byte.
        // Example: "É" is C3 89, so (0x03<<6)|0x09 = 0xC9, which lowers to 0xE9 and is written
        // back as C3 A9.
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        cp = lower(cp);
        // The lowered code point is re-encoded from its own value, since its encoded length may
        // differ from the original's.
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
        i += len;
    }
}

// The path of entry k in the entry walk's order: directories, files, symbolic links.
const std::string& walk_path(const Container& c, std::size_t k) {
    // k runs over one flat index: with 2 dirs and 3 files, k=4 is file 2 and k=5 is symlink 0; k
    // must stay below the total count.
    const auto dirs = static_cast<std::size_t>(c.dirs_size());
    const auto files = static_cast<std::size_t>(c.files_size());
    if (k < dirs) return c.dirs(static_cast<int>(k)).path();
    if (k < dirs + files) return c.files(static_cast<int>(k - dirs)).path();
    return c.symlinks(static_cast<int>(k - dirs - files)).path();
}

}  // namespace

Result<> AssertCaseInsensitiveSafe(const Container& c) {
    // A patch can name millions of entries, so the folded names are packed into one
    // buffer and sorted by position instead of being kept in a tree of strings.
    const std::size_t n = static_cast<std::size_t>(c.dirs_size()) + static_cast<std::size_t>(c.files_size()) +
                          static_cast<std::size_t>(c.symlinks_size());
    std::size_t bytes = 0;
    // A first pass sums path lengths so the buffer is reserved once; the extra eighth leaves room
    // for escapes and longer lowered letters.
    for (std::size_t k = 0; k < n; ++k) bytes += walk_path(c, k).size();
    std::string keys;
    keys.reserve(bytes + bytes / 8);
    // Key k occupies keys from ends[k-1] (or 0 for k=0) up to ends[k].
    std::vector<std::size_t> ends(n);
    for (std::size_t k = 0; k < n; ++k) {
        append_fold_key(keys, walk_path(c, k));
        ends[k] = keys.size();
    }
    const auto key = [&](std::size_t k) {
        const std::size_t start = k == 0 ? 0 : ends[k - 1];
        return std::string_view(keys).substr(start, ends[k] - start);
    };
    std::vector<std::size_t> order(n);
    for (std::size_t k = 0; k < n; ++k) order[k] = k;
    // Ties are broken by walk index, so a run of equal keys lists its entries in walk order, which
    // the clash search relies on.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const auto ka = key(a), kb = key(b);
        return ka != kb ? ka < kb : a < b;
    });
    // Within a run of equal keys the entries are in walk order. The walk would meet
    // first the clash whose second entry comes earliest, and name the run's first.
    std::optional<std::pair<std::size_t, std::size_t>> clash;
    // Example: walk order A(0), b(1), a(2), B(3) sorts to a(0) a(2) b(1) b(3); the runs give pairs
    // (0,2) and (1,3), and the smaller second index picks A and a.
    for (std::size_t r = 0; r + 1 < n; ++r) {
        if (key(order[r]) != key(order[r + 1])) continue;
        if (!clash || order[r + 1] < clash->second) clash = std::pair{order[r], order[r + 1]};
        while (r + 1 < n && key(order[r]) == key(order[r + 1])) ++r;
    }
    if (clash) {
        return fail("Case conflict betwen (" + walk_path(c, clash->first) + ") and (" + walk_path(c, clash->second) +
                    ")");
    }
    return {};
}

Result<> check_safe(const Container& c) {
    std::set<std::string> links;
    // Links are checked and collected first, so every entry, links included, is then tested
    // against all of them whatever the list order.
    for (const auto& s : c.symlinks()) {
        auto p = stow::checked_rel_path(s.path());
        if (!p) return std::unexpected(p.error());
        if (auto r = stow::check_symlink_dest(*p, s.dest()); !r) return r;
        links.insert(*p);
    }
    std::optional<Error> err;
    // The visitor cannot return an error, so the first one is kept in err and Stop ends the walk.
    ForEachEntry(c, [&](const Entry& e) {
        auto p = stow::checked_rel_path(e.path());
        if (!p) {
            err = p.error();
            return ForEachOutcome::Stop;
        }
        // Each prefix that ends before a slash is looked up, for "a/b/c" that is "a" and "a/b".
        // The entry's full path is never tested, so a link does not refuse itself.
        for (auto slash = p->find('/'); slash != std::string::npos; slash = p->find('/', slash + 1)) {
            if (links.contains(p->substr(0, slash))) {
                err = Error{"refusing path (" + e.path() + "): lies below the symlink " + p->substr(0, slash)};
                return ForEachOutcome::Stop;
            }
        }
        return ForEachOutcome::Continue;
    });
    if (err) return std::unexpected(*err);
    return {};
}

Result<> FixPermissions(Container& c, stow::Pool& pool) {
    // The outcome is gathered in a lambda so the pool is closed on every path, success or failure;
    // a failure from Close itself is dropped.
    auto result = [&]() -> Result<> {
        for (int i = 0; i < c.files_size(); ++i) {
            auto* f = c.mutable_files(i);
            // Files under four bytes are skipped, even one holding only "#!".
            if (f->size() < 4) continue;
            // Readers are fetched by file index, which is the file's position in the list.
            auto r = pool.GetReader(i);
            if (!r) return std::unexpected(r.error());
            std::array<std::uint8_t, 4> head{};
            if (auto rr = stow::read_full(**r, head); !rr) return rr;
            static constexpr std::array<std::array<std::uint8_t, 4>, 4> magics = {{
                {0xCE, 0xFA, 0xED, 0xFE},
                {0xCF, 0xFA, 0xED, 0xFE},
                {0xCA, 0xFE, 0xBA, 0xBE},
                {0x7F, 0x45, 0x4C, 0x46},
            }};
            // A file counts as executable when it starts with "#!" or its first four bytes equal
            // one of the listed signatures; 0111 then adds execute for owner, group and others,
            // and no bit is ever cleared.
            bool exec = head[0] == '#' && head[1] == '!';
            for (const auto& m : magics) exec = exec || head == m;
            if (exec) f->set_mode(f->mode() | 0111);
        }
        return {};
    }();
    (void)pool.Close();
    return result;
}

// --- printed forms ------------------------------------------------------------------

std::string Stats(const Container& c) {
    return std::to_string(c.files_size()) + " files, " + std::to_string(c.dirs_size()) + " dirs, " +
           std::to_string(c.symlinks_size()) + " symlinks";
}

// format_bytes is applied to the container's recorded total size, followed by the counts.
std::string Format(const Container& c) { return format_bytes(c.size()) + " (" + Stats(c) + ")"; }

void Print(const Container& c, const WriteLine& output) {
    // Entries print as directories, links, then files, whereas ForEachEntry visits files before
    // links.
    for (const auto& d : c.dirs()) output(ToString(d));
    for (const auto& s : c.symlinks()) output(ToString(s));
    for (const auto& f : c.files()) output(ToString(f));
}

std::string mode_string(std::uint32_t mode) {
    // Example: kModeDir|0755 gives "drwxr-xr-x". Bit 0400 down to bit 0001 fills positions 1 to 9,
    // and i%3 picks 'r', 'w' or 'x'. A mode with both type flags shows 'd'.
    std::string out(10, '-');
    if (mode & kModeDir) out[0] = 'd';
    else if (mode & kModeSymlink) out[0] = 'L';
    static constexpr char rwx[] = "rwx";
    for (int i = 0; i < 9; ++i) {
        if (mode & (1u << (8 - i))) out[static_cast<std::size_t>(1 + i)] = rwx[i % 3];
    }
    return out;
}

namespace {
// Right-aligns to width 10; a longer text is left as it is.
std::string pad10(const std::string& s) { return s.size() >= 10 ? s : std::string(10 - s.size(), ' ') + s; }
}  // namespace

std::string ToString(const File& f) { return mode_string(f.mode()) + " " + pad10(format_bytes(f.size())) + " " + f.path(); }
// Directories end with "/" and links show "-> dest"; both put "-" in the size column.
std::string ToString(const Dir& d) { return mode_string(d.mode()) + " " + pad10("-") + " " + d.path() + "/"; }
std::string ToString(const Symlink& s) {
    return mode_string(s.mode()) + " " + pad10("-") + " " + s.path() + " -> " + s.dest();
}

bool IsSingleFile(const Container& c) { return c.files_size() == 1 && c.dirs_size() == 0 && c.symlinks_size() == 0; }

Container Clone(const Container& c) { return c; }

}  // namespace pelto::container
