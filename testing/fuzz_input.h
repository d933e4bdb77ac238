#pragma once
// What the libFuzzer targets share: a property that must hold, and one input split into the
// pieces a target builds its case of.

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"

namespace luau_fuzz {

// A property that fails is a finding: abort, so that libFuzzer keeps the input.
inline void Require(bool condition) {
    if (!condition) std::abort();
}

// `count` pieces of the input, split at bytes 0x01, each read as UTF-8 (ill-formed parts become
// U+FFFD); missing pieces are empty and the last one takes the rest.
inline std::vector<std::wstring> Pieces(std::string_view bytes, std::size_t count) {
    std::vector<std::wstring> pieces;
    while (pieces.size() + 1 < count) {
        const std::size_t split = bytes.find('\x01');
        pieces.push_back(Utf8ToWide(bytes.substr(0, split)));
        bytes = split == std::string_view::npos ? std::string_view() : bytes.substr(split + 1);
    }
    pieces.push_back(Utf8ToWide(bytes));
    return pieces;
}

}  // namespace luau_fuzz
