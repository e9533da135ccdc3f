// Items that a message places by offset (strings and records behind a fixed
// part or an entry array). An offset is trusted only after it has passed
// every bound; the item is then read through a reader of its own.
#pragma once

#include <cstddef>

#include "netaudio/platform/aud_bytes.h"
#include "netaudio/platform/aud_error.h"
#include "netaudio/platform/aud_log.h"

// Resolves offset inside msg (the reader's whole data; its position does not
// matter) to a reader over [offset, upper). Offset 0 means "absent": NOTFOUND,
// nothing logged. Otherwise the offset must lie in [lower, upper), leave at
// least min_size bytes before upper and be a multiple of alignment (0 or 1:
// any); upper is clipped to the data's size. A failed rule gives INVALIDDATA
// and one line on log (optional) at WARNING under the routine's name:
// "%s: upper bound %u < lower bound %u", "%s: offset %u not in range %u .. %u",
// "%s: max size %u < min size %u", "%s: offset %u mismatched alignment %u (%x)".
aud_error_t dgcp_offset_resolve_sized(aud_log_t *log, const aud_reader_t *msg, size_t offset,
                                      size_t lower, size_t upper, size_t min_size,
                                      size_t alignment, aud_reader_t *item);

// A NUL-terminated text at offset: resolved as above with a minimum size of 1,
// then the NUL must come before upper (else INVALIDDATA). The text is copied
// into out (out_size bytes, always terminated); a longer text gives RANGE.
// On any failure out holds "".
aud_error_t dgcp_offset_resolve_text(aud_log_t *log, const aud_reader_t *msg, size_t offset,
                                     size_t lower, size_t upper, char *out, size_t out_size);
