/*
 * Generates bsdiff control series for tests by building a suffix array of the old bytes and
 * walking the new bytes. At each scan position it binary-searches that array for the longest match
 * and decides whether the match improves on the current alignment. For each accepted match it
 * emits a Control with three parts: an add block of byte differences against old, a literal copy
 * block, and a seek to the next match. suffix_array must be built before search, which relies on
 * its sorted order, and match_len gives the exact lengths search compares. A final Control with
 * eof set always ends the series.
 */
#pragma once
// A test-only bsdiff encoder: the classic suffix-array control generation,
// producing the controls that rebuild `next` from `old`. The engine only ever
// applies such series, so tests and fuzz seeds make their own.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "pelto/bsdiff/bsdiff.pb.h"

namespace bsdiff_test {

// Suffix array of s including the empty suffix (which sorts first), by prefix doubling.
inline std::vector<std::int64_t> suffix_array(const std::string& s) {
    const auto n = static_cast<std::int64_t>(s.size());
    std::vector<std::int64_t> sa(n + 1), rank(n + 1), tmp(n + 1);
    std::iota(sa.begin(), sa.end(), 0);
    // Ranks start at byte value plus one, which keeps rank 0 free for the empty suffix at index n
    // so that it sorts first.
    for (std::int64_t i = 0; i < n; ++i) rank[i] = static_cast<unsigned char>(s[i]) + 1;
    rank[n] = 0;
    for (std::int64_t k = 1;; k <<= 1) {
        // The round-k key is the rank by the first k bytes, then the rank of the k bytes after
        // them. The second part is -1 past the end, so a shorter suffix sorts before a longer one
        // with the same prefix.
        auto key = [&](std::int64_t i) { return std::pair(rank[i], i + k <= n ? rank[i + k] : -1); };
        std::sort(sa.begin(), sa.end(), [&](std::int64_t a, std::int64_t b) { return key(a) < key(b); });
        tmp[sa[0]] = 0;
        // Equal keys share a rank and each strictly larger key adds one, so ranks stay dense from
        // 0.
        for (std::int64_t i = 1; i <= n; ++i) tmp[sa[i]] = tmp[sa[i - 1]] + (key(sa[i - 1]) < key(sa[i]) ? 1 : 0);
        rank = tmp;
        // Once the largest rank equals n, all n+1 suffixes have distinct ranks and the order is
        // final.
        if (rank[sa[n]] == n) break;
    }
    return sa;
}

inline std::int64_t match_len(const std::string& a, std::int64_t ai, const std::string& b, std::int64_t bi) {
    std::int64_t i = 0;
    while (ai + i < static_cast<std::int64_t>(a.size()) && bi + i < static_cast<std::int64_t>(b.size()) &&
           a[ai + i] == b[bi + i])
        ++i;
    return i;
}

inline std::int64_t search(const std::vector<std::int64_t>& sa, const std::string& old, const std::string& next,
                           std::int64_t scan, std::int64_t st, std::int64_t en, std::int64_t& pos) {
    // Narrows sa[st..en] around next[scan..] in memcmp order, with c < 0 moving st up and ties
    // moving en down. It ends with two neighbours, and whichever has the longer real match wins
    // and sets pos.
    while (en - st >= 2) {
        const std::int64_t x = st + (en - st) / 2;
        const auto oldn = static_cast<std::int64_t>(old.size()) - sa[x];
        const auto newn = static_cast<std::int64_t>(next.size()) - scan;
        const int c = std::memcmp(old.data() + sa[x], next.data() + scan, static_cast<std::size_t>(std::min(oldn, newn)));
        if (c < 0) st = x; else en = x;
    }
    const std::int64_t x = match_len(old, sa[st], next, scan);
    const std::int64_t y = match_len(old, sa[en], next, scan);
    pos = x > y ? sa[st] : sa[en];
    return std::max(x, y);
}

inline std::vector<pelto::bsdiff::Control> encode(const std::string& old, const std::string& next) {
    std::vector<pelto::bsdiff::Control> out;
    const auto oldsize = static_cast<std::int64_t>(old.size());
    const auto newsize = static_cast<std::int64_t>(next.size());
    const auto sa = suffix_array(old);
    std::int64_t scan = 0, len = 0, pos = 0, lastscan = 0, lastpos = 0, lastoffset = 0;
    while (scan < newsize) {
        std::int64_t oldscore = 0;
        // scsc resumes scoring where the last match ended. oldscore counts bytes in the current
        // window that already match old under lastoffset.
        std::int64_t scsc = scan += len;
        for (; scan < newsize; ++scan) {
            len = search(sa, old, next, scan, 0, oldsize, pos);
            for (; scsc < scan + len; ++scsc)
                if (scsc + lastoffset < oldsize && old[scsc + lastoffset] == next[scsc]) ++oldscore;
            // Accepts a non-empty match that is exactly what the current alignment already gives,
            // or one that beats it by more than 8 bytes.
            if ((len == oldscore && len != 0) || len > oldscore + 8) break;
            // Before scan advances, its own byte leaves the window, so it is taken back out of the
            // score.
            if (scan + lastoffset < oldsize && old[scan + lastoffset] == next[scan]) --oldscore;
        }
        // A match equal to the old alignment emits no control, and the next round starts after it.
        if (len == oldscore && scan != newsize) continue;

        std::int64_t s = 0, sf = 0, lenf = 0;
        // Forward extension: lenf is the length that maximises 2*matches - length, i.e. where more
        // than half the bytes still agree with old.
        for (std::int64_t i = 0; lastscan + i < scan && lastpos + i < oldsize;) {
            if (old[lastpos + i] == next[lastscan + i]) ++s;
            ++i;
            if (s * 2 - i > sf * 2 - lenf) { sf = s; lenf = i; }
        }
        std::int64_t lenb = 0;
        if (scan < newsize) {
            std::int64_t sb = 0;
            s = 0;
            // Backward extension from the new match uses the same score, bounded by lastscan and
            // by the start of old.
            for (std::int64_t i = 1; scan >= lastscan + i && pos >= i; ++i) {
                if (old[pos - i] == next[scan - i]) ++s;
                if (s * 2 - i > sb * 2 - lenb) { sb = s; lenb = i; }
            }
        }
        // When the extensions overlap, lens is the split point that keeps the most agreeing bytes.
        // The forward side keeps lens overlap bytes and the backward side gets the rest.
        if (lastscan + lenf > scan - lenb) {
            const std::int64_t overlap = (lastscan + lenf) - (scan - lenb);
            std::int64_t ss = 0, lens = 0;
            s = 0;
            for (std::int64_t i = 0; i < overlap; ++i) {
                if (next[lastscan + lenf - overlap + i] == old[lastpos + lenf - overlap + i]) ++s;
                if (next[scan - lenb + i] == old[pos - lenb + i]) --s;
                if (s > ss) { ss = s; lens = i + 1; }
            }
            lenf += lens - overlap;
            lenb -= lens;
        }
        pelto::bsdiff::Control c;
        std::string add(static_cast<std::size_t>(lenf), '\0');
        // Each add byte is next minus old, modulo 256, so applying it adds the difference back
        // onto old.
        for (std::int64_t i = 0; i < lenf; ++i) add[i] = static_cast<char>(next[lastscan + i] - old[lastpos + i]);
        c.set_add(add);
        c.set_copy(next.substr(static_cast<std::size_t>(lastscan + lenf),
                               static_cast<std::size_t>((scan - lenb) - (lastscan + lenf))));
        // The seek moves the old offset from the end of this add block to the start of the next
        // one at pos - lenb.
        c.set_seek((pos - lenb) - (lastpos + lenf));
        out.push_back(std::move(c));
        lastscan = scan - lenb;
        lastpos = pos - lenb;
        // lastoffset lets the scoring loop compare next[i] against old[i + lastoffset] under the
        // new alignment.
        lastoffset = pos - scan;
    }
    pelto::bsdiff::Control eof;
    eof.set_eof(true);
    out.push_back(eof);
    return out;
}

}  // namespace bsdiff_test
