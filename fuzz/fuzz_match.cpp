// Fuzzes the matchers: the input up to its first line feed is the pattern (or
// newsgroup list), the rest the text. Also checks that a text matches itself
// with every byte quoted, which a wrong backslash or class rule breaks.
#include "fuzz/fuzz_util.h"
#include "support/match.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string in = fuzz_text(data, size);
    size_t cut = in.find('\n');
    std::string pattern = in.substr(0, cut);
    std::string text = cut == std::string::npos ? std::string() : in.substr(cut + 1);
    pattern = pattern.c_str();   // the matchers see C strings
    text = text.c_str();

    int w = wildmat(text.c_str(), pattern.c_str());
    int core = wildmat_core(text.c_str(), pattern.c_str());
    if ((w != 0 && w != 1) || (core < -1 || core > 1) || (w == 1) != (core == 1))
        abort();
    int g = ngmatch(text.c_str(), pattern.c_str());
    if (g != 0 && g != 1)
        abort();
    if (pattern.empty() && g != 1)
        abort();   // an empty list matches every group
    int r = restreql(pattern.c_str(), text.c_str());
    if (r != 0 && r != 1)
        abort();

    std::string quoted;
    for (char ch : text) {
        quoted += '\\';
        quoted += ch;
    }
    if (wildmat(text.c_str(), quoted.c_str()) != 1)
        abort();
    if (restreql(text.find('*') == std::string::npos ? text.c_str() : "*", text.c_str()) != 1)
        abort();
    return 0;
}
