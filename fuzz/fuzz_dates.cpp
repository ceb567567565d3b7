// Fuzzes the date parsers: getadate on the input as a header value, dtol on it
// as a YYMMDDHHMMSS text. A time dtol accepts must survive ltod and dtol again.
#include "fuzz/fuzz_util.h"
#include "support/dates.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text = fuzz_text(data, size);
    long t = getadate(text.c_str());
    if (t < 0 || t > 0x7fffffffL)
        abort();
    long d = dtol(text.c_str());
    if (d < -1 || d > 0x7fffffffL)
        abort();
    if (d >= 0) {
        char buf[LTOD_SIZE];
        if (dtol(ltod(d, buf)) != d)
            abort();
    }
    month_index(text.c_str());
    zone_offset(text.c_str());
    return 0;
}
