// The input box's text: UTF-8 with cheap conversions between byte and
// character offsets, however long the text is. Needs no display.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <glib.h>

namespace kada {

inline bool utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::size_t count_chars(const char* p, std::size_t n);

// UTF-8 with a sparse index: for every kBlock bytes, how many characters
// start before that byte. An edit drops only the entries after it, and they
// are counted again when asked for, so offsets around the place being
// edited stay cheap however long the text is.
class Utf8Text {
public:
    static constexpr std::size_t kBlock = 4096;

    const std::string& str() const { return s_; }
    const char* data() const { return s_.data(); }
    std::size_t size() const { return s_.size(); }
    std::size_t chars() const { return chars_; }

    void insert(std::size_t at, std::string_view t);
    void erase(std::size_t from, std::size_t to);

    // Character offset of a byte offset on a character boundary. The index
    // fills in as asked, hence const for readers.
    std::size_t char_of(std::size_t byte) const;
    // Byte offset of a character offset; the end for anything past it.
    std::size_t byte_of(std::size_t ch) const;

    std::size_t next(std::size_t b) const {
        if (b >= s_.size()) return s_.size();
        ++b;
        while (b < s_.size() && utf8_continuation(s_[b])) ++b;
        return b;
    }
    std::size_t prev(std::size_t b) const {
        if (b == 0) return 0;
        --b;
        while (b > 0 && utf8_continuation(s_[b])) --b;
        return b;
    }
    // The character boundary at or before b.
    std::size_t floor(std::size_t b) const {
        if (b >= s_.size()) return s_.size();
        while (b > 0 && utf8_continuation(s_[b])) --b;
        return b;
    }
    // Steps n characters back or forward, stopping at the ends.
    std::size_t back(std::size_t b, std::size_t n) const {
        while (n-- && b > 0) b = prev(b);
        return b;
    }
    std::size_t forward(std::size_t b, std::size_t n) const {
        while (n-- && b < s_.size()) b = next(b);
        return b;
    }
    gunichar at(std::size_t b) const { return g_utf8_get_char(s_.data() + b); }

private:
    void forget_after(std::size_t at);
    void extend_to(std::size_t k) const;

    std::string s_;
    std::size_t chars_ = 0;
    mutable std::vector<std::size_t> index_{0};
};

}  // namespace kada
