// Words in the input box's text, the way Pango marks word starts and ends
// for GtkEntry: runs of letters, numbers and marks, with extra ends where
// Japanese scripts change. Worked out from the nearest point where no word
// is open, so that a question about the caret's word reads the text around
// the caret instead of the whole text. Needs no display.
#pragma once

#include <cstddef>

#include "ui/input_box/text_model.h"

namespace kada {

struct WordMarks {
    bool start = false, end = false;
};

class WordScanner {
public:
    explicit WordScanner(const Utf8Text& t) : t_(t) {}

    // GtkEntry's backward word: the nearest word start before b (or word
    // end too, with whitespace allowed), else the text's start.
    std::size_t backward(std::size_t b, bool allow_whitespace) const;
    // GtkEntry's forward word: the nearest word end after b (or word start
    // too, with whitespace allowed), else the text's end.
    std::size_t forward(std::size_t b, bool allow_whitespace) const;

    // What a screen reader calls the word at b: from the last word start at
    // or before b (else the text's start) to the next word start after it
    // (else the text's end), so that the words tile the text.
    std::pair<std::size_t, std::size_t> word_at(std::size_t b) const;

private:
    std::size_t open_point(std::size_t b) const;
    template <class F>
    std::size_t walk(std::size_t from, std::size_t to, F&& f) const;

    const Utf8Text& t_;
};

}  // namespace kada
