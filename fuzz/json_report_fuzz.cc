// Feeds arbitrary bytes, as a server's reply or a file name, to what the --json report
// makes of them: the reply code must be one of 100-599 or -1, and the string must stay
// one JSON string on one line (quoted, with no raw control byte or quote inside).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "frontend/fe_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const int code = json_reply_code(text);
    if (code != -1 && (code < 100 || code > 599)) __builtin_trap();
    const std::string out = json_string(text);
    if (out.size() < 2 || out.front() != '"' || out.back() != '"') __builtin_trap();
    for (std::size_t i = 1; i + 1 < out.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(out[i]);
        if (c < 0x20 || c == 0x7f || c == '"') __builtin_trap();  // a quote would end it early
        if (c == '\\') ++i;  // the escaped character
    }
    return 0;
}
