// The rule for the names an IDE gives itself when pairing (and for the note of a publish): texts that can
// be shown to an administrator without hiding or reordering anything.
#pragma once

#include <cstddef>
#include <string_view>

namespace kd::manager {

// True for a valid UTF-8 text of 1 to `max_chars` Unicode scalar values, already in NFC, without control
// characters, invisible format characters or bidirectional controls, and neither starting nor ending with
// a space (U+0020). The text is never trimmed or normalised by the caller.
bool is_valid_label_text(std::string_view text, std::size_t max_chars);

}  // namespace kd::manager
