// SPDX-License-Identifier: MIT
// ExpendBufSize with any size, needed and preserve value, on a block of
// exactly `size` bytes: a refusal changes nothing; a growth gives a block
// of exactly 2 x needed bytes (its last byte is written, so the sanitizer
// sees a smaller one) holding the old content as far as the mode keeps it;
// nothing is read or written outside either block.
//
// Input: size, needed and preserve as three little-endian 32-bit ints, and
// one byte whose bit 0 passes a variable holding null.
#include <algorithm>
#include <climits>

#include "common.h"

namespace {
// Growths beyond this are not tried (their allocations would only cost
// time); their refusal paths are.
constexpr int kMaxBlock = 1 << 16;
char pattern(int i) { return static_cast<char>('A' + i % 53); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size_in) {
    fuzz::Reader in(data, size_in);
    const int size = static_cast<int>(in.u32());
    const int needed = static_cast<int>(in.u32());
    const int preserve = static_cast<int>(in.u32());
    const bool null_variable = in.byte() & 1;

    const bool bad = size < 1 || needed < 1 || null_variable;
    if (!bad && (size > kMaxBlock || (needed <= INT_MAX / 2 && 2 * needed > kMaxBlock))) return -1;

    const int have = size >= 1 && size <= kMaxBlock ? size : 1;
    char *block = null_variable ? nullptr : static_cast<char *>(std::malloc(static_cast<std::size_t>(have)));
    for (int i = 0; block && i < have; ++i) block[i] = pattern(i);
    char *const old = block;

    const int r = ExpendBufSize(&block, size, needed, preserve);
    if (bad) fuzz::check(r == -1 && block == old, "bad arguments were not refused");
    if (r <= 0) {
        // Refused or out of memory: the same block, its content intact.
        fuzz::check(block == old, "a failed growth changed the variable");
        for (int i = 0; block && i < have; ++i)
            fuzz::check(block[i] == pattern(i), "a failed growth changed the content");
        fuzz::check(r == 0 || r == -1, "an unknown failure value");
        // Twice needed beyond an int is left to the library; it must refuse.
    } else {
        fuzz::check(needed <= INT_MAX / 2 && r == 2 * needed, "a growth to other than twice needed");
        block[r - 1] = 'z';
        const int kept = preserve == 1 ? size : std::min(size, r);
        fuzz::check(preserve != 1 || r >= size, "preserve mode gave a block smaller than the content");
        for (int i = 0; i < kept && i < r - 1; ++i) fuzz::check(block[i] == pattern(i), "the content was not kept");
    }
    std::free(block);
    return 0;
}
