// The input box's text with cheap byte and character offsets.
#include "ui/input_box/text_model.h"

#include <algorithm>

namespace kada {

// Counts characters as the bytes that are not UTF-8 continuation bytes; for example "aé" is three
// bytes with two lead bytes, so it gives 2.
std::size_t count_chars(const char* p, std::size_t n) {
    std::size_t c = 0;
    for (std::size_t i = 0; i < n; ++i) c += !utf8_continuation(p[i]);
    return c;
}

void Utf8Text::insert(std::size_t at, std::string_view t) {
    s_.insert(at, t.data(), t.size());
    chars_ += count_chars(t.data(), t.size());
    // Only index entries for blocks starting after `at` can have changed, so the earlier ones are
    // kept.
    forget_after(at);
}

void Utf8Text::erase(std::size_t from, std::size_t to) {
    // Counted before the erase, while the removed bytes are still in `s_`.
    chars_ -= count_chars(s_.data() + from, to - from);
    s_.erase(from, to - from);
    forget_after(from);
}

std::size_t Utf8Text::char_of(std::size_t byte) const {
    if (byte >= s_.size()) return chars_;
    std::size_t k = byte / kBlock;
    std::size_t known = (index_.size() - 1) * kBlock;
    // The block is not indexed yet and the end is nearer than the last indexed block, so it counts
    // back from `chars_` instead. With an index of only {0}, a size of 10000 and byte 9000: k=2
    // and 1000 < 9000, so only the 1000 bytes after `byte` are counted.
    if (k >= index_.size() && s_.size() - byte < byte - known)
        return chars_ - count_chars(s_.data() + byte, s_.size() - byte);
    extend_to(k);
    return index_[k] + count_chars(s_.data() + k * kBlock, byte - k * kBlock);
}

std::size_t Utf8Text::byte_of(std::size_t ch) const {
    if (ch >= chars_) return s_.size();
    std::size_t known = index_.back();
    // If the end is nearer in characters than the last indexed entry, it steps back from the end,
    // counting lead bytes.
    if (ch > known && chars_ - ch < ch - known) {
        std::size_t b = s_.size(), c = chars_;
        while (c > ch)
            if (!utf8_continuation(s_[--b])) --c;
        return b;
    }
    while (index_.back() <= ch && index_.size() * kBlock <= s_.size()) extend_to(index_.size());
    // This is the last entry not above `ch`; `index_[0]` is 0, so k is never below 0.
    std::size_t k = static_cast<std::size_t>(std::upper_bound(index_.begin(), index_.end(), ch) - index_.begin()) - 1;
    std::size_t c = index_[k];
    for (std::size_t b = k * kBlock; b < s_.size(); ++b) {
        if (utf8_continuation(s_[b])) continue;
        if (c == ch) return b;
        ++c;
    }
    return s_.size();
}

void Utf8Text::forget_after(std::size_t at) {
    // Entry k counts the characters before byte k*kBlock. For at=5000 it keeps entries 0 and 1
    // (bytes before 0 and 4096), which the edit leaves untouched.
    std::size_t keep = at / kBlock + 1;
    if (index_.size() > keep) index_.resize(keep);
}

void Utf8Text::extend_to(std::size_t k) const {
    while (index_.size() <= k) {
        std::size_t j = index_.size() - 1;
        // Each entry is the one before it plus the characters of its preceding block.
        index_.push_back(index_[j] + count_chars(s_.data() + j * kBlock, kBlock));
    }
}

}  // namespace kada
